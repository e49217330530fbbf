// Whole processes against a private sound server: the listing against pactl,
// start-up, "stop" to exit, recognition against pocketsphinx_continuous, idle cost.
// Prints one markdown row per figure. Medians of repeated runs; compared commands
// run in turn within one run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "platform/linux/sphinx_speech.h"
#include "sound_server.h"

namespace {
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::ChildProcess;

const std::string data = "/usr/share/pocketsphinx/test/data";
const std::string model = "/usr/share/pocketsphinx/model/en-us";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double timeCommand(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  ChildProcess child(argv);
  child.closeInput();
  child.readRest();
  child.waitBlocking();
  return ms(Clock::now() - start);
}

void row(const std::string& what, const std::string& value, const std::string& bar,
         const std::string& met) {
  std::printf("| %s | %s | %s | %s |\n", what.c_str(), value.c_str(), bar.c_str(), met.c_str());
  std::fflush(stdout);
}

template <typename... Values>
std::string fmt(const char* f, Values... v) {
  char b[128];
  std::snprintf(b, sizeof b, f, v...);
  return b;
}

// CPU seconds of a process's threads, split by whether the thread is the decoder;
// from schedstat, which counts nanoseconds rather than clock ticks.
std::pair<double, double> threadCpu(int pid) {
  double own = 0, decoder = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {0, 0};
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::ifstream(dir + "/" + e->d_name + "/comm") >> name;
    double ns = 0;
    std::ifstream(dir + "/" + e->d_name + "/schedstat") >> ns;
    (name == "vn-decoder" ? decoder : own) += ns / 1e9;
  }
  closedir(d);
  return {own, decoder};
}

long statusKiB(int pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) {
    if (s.front() == '<' || s.front() == '(') continue;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    w.push_back(s);
  }
  return w;
}

std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Reads lines until `quietMs` pass without one; returns the finals' text, joined.
std::string finalsUntilQuiet(ChildProcess& child, int quietMs) {
  std::string text;
  while (auto line = child.readLine(quietMs)) {
    auto m = json::parse(*line);
    if (m.contains("final") && m["final"] == true) {
      text.push_back(' ');
      text.append(m["text"].get<std::string>());
    }
  }
  return text;
}

std::unique_ptr<ChildProcess> listen(std::vector<std::string> args) {
  args.insert(args.begin(), VN_SPEECH);
  auto child = std::make_unique<ChildProcess>(args);
  while (auto line = child->readLine()) {
    if (*line == R"({"ready":true})") break;
  }
  return child;
}

void listing(test::SoundServer& server) {
  for (int i = 0; i < 4; ++i) {
    server.pactl({"load-module", "module-null-source", "source_name=extra_" + std::to_string(i),
                  "source_properties=device.description=Extra"});
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < 40; ++i) {
    ours.push_back(timeCommand({VN_SPEECH, "--list"}));
    theirs.push_back(timeCommand({"/usr/bin/pactl", "list", "short", "sources"}));
  }
  double ratio = median(ours) / median(theirs);
  row("`--list`, 8 microphones, against `pactl list short sources`",
      fmt("%.2f ms against %.2f ms: ", median(ours), median(theirs)) + fmt("%.2f×", ratio),
      "ratio under 1.0", ratio < 1.0 ? "yes" : "no");
}

// Start to the ready line against a `--list` run of the same executable (both
// start a process and connect to the server); the recogniser's check and the
// model load, which now goes on after ready, on its own. Returns the load in seconds.
double startup() {
  std::vector<double> ready, list, check, load;
  for (int i = 0; i < 7; ++i) {
    auto start = Clock::now();
    auto child = listen({"en-US"});
    ready.push_back(ms(Clock::now() - start));
    child->write("stop\n");
    child->waitBlocking();
    list.push_back(timeCommand({VN_SPEECH, "--list"}));
    linuxbackend::SphinxSpeech speech;
    auto t = Clock::now();
    auto rec = speech.recognizerFor("en-US");
    check.push_back(ms(Clock::now() - t));
    if (auto* sphinx = dynamic_cast<linuxbackend::SphinxRecognizer*>(rec.get()))
      sphinx->waitLoaded();
    load.push_back(ms(Clock::now() - t));
  }
  double ratio = median(ready) / median(list);
  row("start to `{\"ready\":true}`, en-US", fmt("%.0f ms", median(ready)), "report", "");
  row("start to ready against the same process's `--list` run",
      fmt("%.0f ms against ", median(ready)) + fmt("%.1f ms: ", median(list)) + fmt("%.2f×", ratio),
      "under 3×", ratio < 3 ? "yes" : "no");
  row("creating the recogniser (its model check)", fmt("%.2f ms", median(check)), "report", "");
  row("model load, on the decoder's thread after ready", fmt("%.0f ms", median(load)), "report",
      "");
  return median(load) / 1000;
}

void stopToExit(test::SoundServer& server, bool speaking) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    auto child = listen({"en-US"});
    std::thread speaker;
    if (speaking) {
      speaker = std::thread([&] { server.play("feed_builtin", test::goForward); });
      while (auto line = child->readLine()) {
        if (line->find("\"text\"") != std::string::npos) break;  // speech is being recognised
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto start = Clock::now();
    child->write("stop\n");
    child->waitBlocking();
    times.push_back(ms(Clock::now() - start));
    if (speaker.joinable()) speaker.join();
  }
  double m = median(times);
  if (speaking) {
    row("\"stop\" to exit, during speech", fmt("%.2f ms", m), "under 10 ms", m < 10 ? "yes" : "no");
  } else {
    row("\"stop\" to exit, in silence", fmt("%.2f ms", m), "report", "");
  }
}

// "stop" written as soon as capture is reported lost to a server stopped with
// SIGSTOP: a restart against the stopped server has just begun.
void stopWithServerStopped(test::SoundServer& server) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    auto child = listen({"en-US"});
    server.pause();
    while (auto line = child->readLine()) {
      if (*line == R"({"audio":"lost"})") break;
    }
    auto start = Clock::now();
    child->write("stop\n");
    child->waitBlocking();
    times.push_back(ms(Clock::now() - start));
    server.resume();
  }
  double m = median(times);
  double worst = *std::max_element(times.begin(), times.end());
  row("\"stop\" to exit, sound server stopped (SIGSTOP) as a restart begins",
      fmt("%.0f ms", m) + fmt(" (worst %.0f ms)", worst), "about one query deadline (1 s)",
      worst < 1500 ? "yes" : "no");
}

// `modelLoad` is taken off the engine's own CPU time, which includes its start.
void recognition(test::SoundServer& server, double modelLoad = 0) {
  std::ifstream ids(data + "/librivox/fileids"), refs(data + "/librivox/transcription");
  std::vector<std::string> files, references;
  for (std::string s; std::getline(ids, s);) files.push_back(s);
  for (std::string s; std::getline(refs, s);) references.push_back(s);
  std::size_t refWords = 0, ourErrors = 0, theirErrors = 0;
  double audioSeconds = 0, theirCpu = 0;
  long theirPeak = 0;
  auto child = listen({"en-US"});
  auto before = threadCpu(child->pid());
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string wav = data + "/librivox/" + files[i] + ".wav";
    std::ifstream f(wav, std::ios::binary | std::ios::ate);
    audioSeconds += (static_cast<double>(f.tellg()) - 44) / 32000.0;
    auto ref = words(references[i]);
    refWords += ref.size();
    server.play("feed_builtin", wav);
    ourErrors += editDistance(ref, words(finalsUntilQuiet(*child, 3000)));

    // The engine on its own, on the same file.
    pid_t pid = fork();
    if (pid == 0) {
      int out = open("/tmp/vn-bench-hyp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl("/usr/bin/pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", wav.c_str(),
            "-hmm", (model + "/en-us").c_str(), "-lm", (model + "/en-us.lm.bin").c_str(), "-dict",
            (model + "/cmudict-en-us.dict").c_str(), "-logfn", "/dev/null",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    theirCpu += -modelLoad + usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    theirPeak = std::max(theirPeak, usage.ru_maxrss);
    std::ifstream hyp("/tmp/vn-bench-hyp");
    std::string all((std::istreambuf_iterator<char>(hyp)), {});
    theirErrors += editDistance(ref, words(all));
  }
  auto after = threadCpu(child->pid());
  long ourPeak = statusKiB(child->pid(), "VmHWM:");
  child->write("stop\n");
  child->waitBlocking();
  std::remove("/tmp/vn-bench-hyp");
  double ourWer = 100.0 * ourErrors / refWords, theirWer = 100.0 * theirErrors / refWords;
  double ourRtf = (after.second - before.second) / audioSeconds, theirRtf = theirCpu / audioSeconds;
  row("word error rate, librivox recordings through a virtual microphone",
      fmt("%.1f %%", ourWer) + fmt(" against %.1f %%", theirWer), "within 2 points",
      ourWer - theirWer <= 2 ? "yes" : "no");
  row("real-time factor (decoding CPU / audio; theirs less the model load)",
      fmt("%.3f", ourRtf) + fmt(" against %.3f", theirRtf), "under 1.1× its own",
      ourRtf < 1.1 * theirRtf ? "yes" : "no");
  row("peak memory",
      fmt("%.0f MiB", ourPeak / 1024.0) + fmt(" against %.0f MiB", theirPeak / 1024.0),
      "under 1.1× its own", ourPeak < 1.1 * theirPeak ? "yes" : "no");
}

// PulseAudio's daemon unless VN_BENCH_SERVER=pipewire.
test::ServerKind serverKind() {
  const char* v = std::getenv("VN_BENCH_SERVER");
  return v != nullptr && std::string(v) == "pipewire" ? test::ServerKind::pipewire
                                                      : test::ServerKind::pulseaudio;
}

// On a server of its own without the rig's 10 ms readers, which would make every
// source deliver (and wake the capture) every 10 ms, and with shared memory, as on
// a desktop.
void idle(int seconds) {
  test::SoundServer quiet(serverKind(), false, true);
  auto child = listen({"en-US"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto before = threadCpu(child->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = threadCpu(child->pid());
  child->write("stop\n");
  child->waitBlocking();
  double percent = 100.0 * (after.first - before.first) / seconds;
  double decoder = 100.0 * (after.second - before.second) / seconds;
  row(fmt("idle: %d s of silence, the listener's own threads", seconds),
      fmt("%.3f %% of one core", percent) + fmt(" (decoder: %.2f %%)", decoder), "under 0.2 %",
      percent < 0.2 ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string only = argc > 2 ? argv[2] : "";
  auto server = std::make_unique<test::SoundServer>(serverKind());
  if (!only.empty()) {
    if (only == "idle") {
      idle(idleSeconds);
      return 0;
    }
    if (only == "stop") stopToExit(*server, false), stopToExit(*server, true);
    if (only == "list") listing(*server);
    if (only == "stuck") stopWithServerStopped(*server);
    if (only == "recognition") recognition(*server);
    if (only == "startup") startup();
    return 0;
  }
  listing(*server);
  double modelLoad = startup();
  stopToExit(*server, false);
  stopToExit(*server, true);
  stopWithServerStopped(*server);
  recognition(*server, modelLoad);
  server.reset();
  idle(idleSeconds);
}
