#include "sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace test {
namespace {

const char* script = R"(
load-module module-native-protocol-unix auth-anonymous=1 socket=%DIR%/native
load-module module-null-sink sink_name=feed_builtin sink_properties=device.description=feed-builtin
load-module module-null-sink sink_name=feed_usb sink_properties=device.description=feed-usb
load-module module-null-sink sink_name=feed_bt sink_properties=device.description=feed-bt
load-module module-remap-source source_name=mic_builtin master=feed_builtin.monitor source_properties="device.description='Built-in Microphone' device.class=sound device.bus=pci device.form_factor=internal"
load-module module-remap-source source_name=mic_usb master=feed_usb.monitor source_properties="device.description='USB Microphone' device.class=sound device.bus=usb"
load-module module-remap-source source_name=mic_bt master=feed_bt.monitor source_properties="device.description='Headset Microphone' device.class=sound device.bus=bluetooth"
load-module module-pipe-source source_name=mic_mute file=%DIR%/mute.pipe source_properties="device.description='Mute Microphone' device.class=sound device.bus=usb"
set-default-source mic_builtin
)";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string nameOf(ServerKind kind) {
  return kind == ServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

std::string unavailable(ServerKind kind) {
  if (kind == ServerKind::pipewire) return "the PipeWire fixture is not built yet";
  return "";
}

SoundServer::SoundServer(ServerKind kind, bool lowLatencyRecorders, bool sharedMemory)
    : kind_(kind), recorders_on_(lowLatencyRecorders), sharedMemory_(sharedMemory) {
  if (!unavailable(kind).empty()) throw std::runtime_error(unavailable(kind));
  char templ[] = "/tmp/vn-pulse-XXXXXX";
  dir_ = mkdtemp(templ);
  std::ofstream(dir_ + "/server.pa") << replaceAll(script, "%DIR%", dir_);
  start();
}

void SoundServer::restart() {
  recorders_.clear();
  kill();
  start();
}

void SoundServer::start() {
  pid_ = fork();
  if (pid_ == 0) {
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string file = dir_ + "/server.pa";
    execlp("pulseaudio", "pulseaudio", "-n", "-F", file.c_str(), "--daemonize=no",
           "--exit-idle-time=-1", "--use-pid-file=no",
           sharedMemory_ ? "--disable-shm=no" : "--disable-shm=yes", "--log-target=stderr",
           "--log-level=error", static_cast<char*>(nullptr));
    _exit(127);
  }
  setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
  // Until the server answers; a server that never does fails the test.
  for (int i = 0; i < 200 && pactl({"info"}) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (pactl({"info"}) != 0) throw std::runtime_error("the private sound server did not start");
  if (recorders_on_) startRecorders();
}

SoundServer::~SoundServer() {
  recorders_.clear();
  kill();
  unsetenv("PULSE_SERVER");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SoundServer::startRecorders() {
  // A new client gets its first audio almost 2 s late unless something already
  // records each monitor with low latency.
  for (const char* feed : {"feed_builtin", "feed_usb", "feed_bt"}) {
    recorders_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/parec", "--latency-msec=10", "-d", std::string(feed) + ".monitor",
        "--file-format=raw", "/dev/null"}));
  }
  // Until all three record: a test that starts before them gets the late audio
  // that they are there to prevent.
  for (int i = 0; i < 200; ++i) {
    std::string outputs;
    pactl({"list", "short", "source-outputs"}, &outputs);
    if (std::count(outputs.begin(), outputs.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The first stream ever to record a remapped microphone gets its first audio
  // about 1.8 s late (the remap still runs at the latency it was loaded with);
  // every later one at once. Each is recorded once, until its first byte, so that
  // the listener's first start sees a microphone as it is from then on.
  std::vector<std::unique_ptr<ChildProcess>> warmers;
  for (const char* mic : {"mic_builtin", "mic_usb", "mic_bt"}) {
    warmers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        std::string("/usr/bin/parec --latency-msec=20 --raw -d ") + mic + " | head -c 1"}));
  }
  for (auto& w : warmers) {
    w->closeInput();
    w->readRest();
    w->wait();
  }
}

void SoundServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void SoundServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SoundServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

int SoundServer::pactl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv);
  child.closeInput();
  std::string text = child.readRest();
  if (out != nullptr) *out = text;
  return child.wait();
}

void SoundServer::play(const std::string& feed, const std::string& rawFile) {
  ChildProcess player({"/usr/bin/paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                       "-d", feed, rawFile});
  player.closeInput();
  player.wait();
}

}  // namespace test
