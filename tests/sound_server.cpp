#include "sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// No device of the machine for the private WirePlumber: read after its own
// settings (50-*) and before they take effect (90-enable-all).
const char* noDevices =
    "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
const char* noBluetooth = "bluez_monitor.enabled = false\n";

bool waitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ready();
}

std::string moduleLine(const std::string& mic) {
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (line.find("source_name=" + mic + " ") != std::string::npos) return line;
  }
  throw std::runtime_error("no microphone " + mic);
}

}  // namespace

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string nameOf(ServerKind kind) {
  return kind == ServerKind::pipewire ? "PipeWire" : "PulseAudio";
}

std::string unavailable(ServerKind kind) {
  std::vector<std::string> programs{"pactl", "parec", "paplay"};
  if (kind == ServerKind::pulseaudio) programs.push_back("pulseaudio");
  if (kind == ServerKind::pipewire) {
    programs.insert(programs.end(), {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"});
  }
  for (const auto& p : programs) {
    if (!onPath(p)) return nameOf(kind) + " cannot be started here: " + p + " is not installed";
  }
  return "";
}

SoundServer::SoundServer(ServerKind kind, bool lowLatencyRecorders, bool sharedMemory)
    : kind_(kind), recorders_on_(lowLatencyRecorders), sharedMemory_(sharedMemory) {
  if (auto why = unavailable(kind); !why.empty()) throw std::runtime_error(why);
  char templ[] = "/tmp/vn-pulse-XXXXXX";
  dir_ = mkdtemp(templ);  // 0700: a runtime folder no one else may use
  std::ofstream(dir_ + "/server.pa") << replaceAll(script, "%DIR%", dir_);
  for (const char* d : {"/config/wireplumber/main.lua.d", "/config/wireplumber/bluetooth.lua.d",
                        "/state", "/home"}) {
    std::filesystem::create_directories(dir_ + d);
  }
  if (kind == ServerKind::pipewire) {
    std::ofstream(dir_ + "/config/wireplumber/main.lua.d/51-private.lua") << noDevices;
    std::ofstream(dir_ + "/config/wireplumber/bluetooth.lua.d/51-private.lua") << noBluetooth;
  }
  start();
}

void SoundServer::restart() {
  recorders_.clear();
  kill();
  start();
}

// A child with the private server's environment, its output in the runtime folder.
int SoundServer::spawn(const std::vector<std::string>& argv, const std::string& log) {
  int pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies leaves no server behind
  // A group of its own: in the test's group, a server paused with SIGSTOP is sent
  // SIGCONT by the kernel whenever that group is orphaned (a test run whose shell
  // has gone, as in the background), and "paused" goes on answering.
  setpgid(0, 0);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
  setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("PULSE_SERVER");
  int null = open("/dev/null", O_RDONLY);
  int out = open((dir_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(null, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void SoundServer::start() {
  if (kind_ == ServerKind::pipewire) {
    startPipeWire();
  } else {
    pid_ = spawn(
        {"pulseaudio", "-n", "-F", dir_ + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
         "--use-pid-file=no", sharedMemory_ ? "--disable-shm=no" : "--disable-shm=yes",
         "--log-target=stderr", "--log-level=error"},
        "pulseaudio.log");
  }
  setenv("PULSE_SERVER", ("unix:" + socket()).c_str(), 1);
  // Until the server answers; a server that never does fails the test.
  if (!waitFor([this] { return pactl({"info"}) == 0; })) {
    throw std::runtime_error("the private " + nameOf(kind_) + " server did not start");
  }
  if (kind_ == ServerKind::pipewire) loadModules();
  if (recorders_on_) startRecorders();
}

void SoundServer::startPipeWire() {
  if (bus_ <= 0) {  // one session bus for the server's whole life, as on a desktop
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                  "--address=unix:path=" + dir_ + "/bus"},
                 "dbus.log");
    waitFor([this] { return std::filesystem::exists(dir_ + "/bus"); });
  }
  // A killed server leaves its sockets behind; gone, they tell when the new one listens.
  std::filesystem::remove(dir_ + "/pipewire-0");
  std::filesystem::remove(dir_ + "/native");
  daemons_.push_back(spawn({"pipewire"}, "pipewire.log"));
  if (!waitFor([this] { return std::filesystem::exists(dir_ + "/pipewire-0"); })) {
    throw std::runtime_error("the private PipeWire did not start");
  }
  daemons_.push_back(spawn({"wireplumber"}, "wireplumber.log"));
  daemons_.push_back(spawn({"pipewire-pulse"}, "pipewire-pulse.log"));
  pid_ = daemons_.back();
}

// PulseAudio reads the microphones from its script at every start; PipeWire's
// PulseAudio server is told them again after each start, and modules it loads
// that way do not outlive it.
void SoundServer::loadModules() {
  std::istringstream in(replaceAll(script, "%DIR%", dir_));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string command, module;
    words >> command >> module;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "set-default-source") setDefaultSource(module);
    if (command != "load-module" || module == "module-native-protocol-unix") continue;
    if (pactl({"load-module", module, rest}) != 0) {
      throw std::runtime_error("PipeWire did not load " + line);
    }
  }
}

void SoundServer::setDefaultSource(const std::string& name) {
  if (pactl({"set-default-source", name}) != 0) {
    throw std::runtime_error(nameOf(kind_) + " did not take " + name + " as its default");
  }
  auto isDefault = [&] {
    std::string now;
    return pactl({"get-default-source"}, &now) == 0 && now == name + "\n";
  };
  if (!waitFor(isDefault)) {
    throw std::runtime_error(nameOf(kind_) + " did not make " + name + " its default");
  }
}

SoundServer::~SoundServer() {
  recorders_.clear();
  kill();
  if (bus_ > 0) {
    ::kill(bus_, SIGKILL);
    waitpid(bus_, nullptr, 0);
  }
  unsetenv("PULSE_SERVER");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SoundServer::startRecorders() {
  // A new client gets its first audio almost 2 s late unless something already
  // records each monitor with low latency.
  auto recording = [this] {
    std::string outputs;
    pactl({"list", "short", "source-outputs"}, &outputs);
    return std::count(outputs.begin(), outputs.end(), '\n');
  };
  const auto before = recording();  // PipeWire's remap sources record their feeds
  for (const char* feed : {"feed_builtin", "feed_usb", "feed_bt"}) {
    recorders_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/parec", "--latency-msec=10", "-d", std::string(feed) + ".monitor",
        "--file-format=raw", "/dev/null"}));
  }
  // Until all three record: a test that starts before them gets the late audio
  // that they are there to prevent.
  waitFor([&] { return recording() >= before + 3; });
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
  std::vector<int> pids = daemons_;
  if (pids.empty()) pids.push_back(pid_);
  for (int pid : pids) ::kill(pid, SIGKILL);
  for (int pid : pids) waitpid(pid, nullptr, 0);
  daemons_.clear();
  pid_ = -1;
}

void SoundServer::pause() {
  if (pid_ <= 0) return;
  if (daemons_.empty()) ::kill(pid_, SIGSTOP);
  for (int pid : daemons_) ::kill(pid, SIGSTOP);
}

void SoundServer::resume() {
  if (pid_ <= 0) return;
  if (daemons_.empty()) ::kill(pid_, SIGCONT);
  for (int pid : daemons_) ::kill(pid, SIGCONT);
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

std::string SoundServer::moduleOf(const std::string& mic) {
  std::string list;
  pactl({"list", "short", "modules"}, &list);
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.find("source_name=" + mic + " ") != std::string::npos) {
      return line.substr(0, line.find('\t'));
    }
  }
  return "";
}

int SoundServer::unplug(const std::string& mic) {
  std::string module = moduleOf(mic);
  return module.empty() ? -1 : pactl({"unload-module", module});
}

int SoundServer::replug(const std::string& mic) {
  std::istringstream words(replaceAll(moduleLine(mic), "%DIR%", dir_));
  std::string command, module, rest;
  words >> command >> module;
  std::getline(words >> std::ws, rest);
  return pactl({"load-module", module, rest});
}

}  // namespace test
