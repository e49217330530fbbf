// Whole processes against a private sound server: the listing against pactl,
// start-up, "stop" to exit, recognition (pocketsphinx_continuous, the recogniser
// before, beside it), idle cost.
// Prints one markdown row per figure. Medians of repeated runs; compared commands
// run in turn within one run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sherpa-onnx/c-api/c-api.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "allocation_counter.h"
#include "child_process.h"
#include "cpu_share.h"
#include "platform/linux/echo/echo_canceller.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_hardware.h"
#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/resampler.h"
#include "platform/linux/speech/sherpa_recognizer.h"
#include "platform/linux/speech/sherpa_speech.h"
#include "sound_server.h"
#include "words.h"

namespace {
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using test::ChildProcess;

const std::string data = "/usr/share/pocketsphinx/test/data";
// The model these figures are of: Moonshine's, by its own tag (en-US is the
// multilingual model's, which models_offline and spoken_bench.py measure), or
// the tag VN_BENCH_LANGUAGE names.
const char* const lightEnglish = std::getenv("VN_BENCH_LANGUAGE") != nullptr
                                     ? std::getenv("VN_BENCH_LANGUAGE")
                                     : "en-x-moonshine";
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

// As said, without the markers of a reference or of pocketsphinx's output.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string s; in >> s;) {
    if (s.front() != '<' && s.front() != '(') kept += s + " ";
  }
  return test::wordsOf(kept);
}

// Reads lines until `quietMs` pass without one; returns the finals' text, joined.
std::string finalsUntilQuiet(ChildProcess& child, int quietMs, int* count = nullptr) {
  std::string text;
  while (auto line = child.readLine(quietMs)) {
    auto m = json::parse(*line);
    if (m.contains("final") && m["final"] == true) {
      if (count != nullptr) ++*count;
      if (std::getenv("VN_BENCH_VERBOSE") != nullptr) std::printf("    final: %s\n", line->c_str());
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
// model load, which now goes on after ready, on its own.
void startup() {
  std::vector<double> ready, list, check, load;
  for (int i = 0; i < 7; ++i) {
    auto start = Clock::now();
    auto child = listen({lightEnglish});
    ready.push_back(ms(Clock::now() - start));
    child->write("stop\n");
    child->waitBlocking();
    list.push_back(timeCommand({VN_SPEECH, "--list"}));
    linuxbackend::SherpaSpeech speech({std::filesystem::path(VN_SPEECH).parent_path() / "models"});
    auto t = Clock::now();
    auto rec = speech.recognizerFor(lightEnglish);
    check.push_back(ms(Clock::now() - t));
    if (auto* sherpa = dynamic_cast<linuxbackend::SherpaRecognizer*>(rec.get()))
      sherpa->waitLoaded();
    load.push_back(ms(Clock::now() - t));
  }
  double ratio = median(ready) / median(list);
  row(std::string("start to `{\"ready\":true}`, ") + lightEnglish, fmt("%.0f ms", median(ready)),
      "report", "");
  row("start to ready against the same process's `--list` run",
      fmt("%.0f ms against ", median(ready)) + fmt("%.1f ms: ", median(list)) + fmt("%.2f×", ratio),
      "under 3×", ratio < 3 ? "yes" : "no");
  row("creating the recogniser (its model check)", fmt("%.2f ms", median(check)), "report", "");
  row("model load, on the decoder's thread after ready", fmt("%.0f ms", median(load)), "report",
      "");
}

// One pass over the longest reading, in this process on one thread, as the
// listener's decoder makes a final: the engine as the listener sets it up.
void onePass() {
  const auto dir = std::filesystem::path(VN_SPEECH).parent_path() / "models" / lightEnglish;
  const auto model = linuxbackend::readManifest(dir);
  const auto* engine = model ? linuxbackend::createEngine(*model) : nullptr;
  if (engine == nullptr) {
    row("one pass over a 7.1 s reading, one core", "no model in " + dir.string(), "", "no");
    return;
  }
  std::ifstream in(data + "/librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                   std::ios::binary);
  in.seekg(44);
  std::vector<float> audio;
  for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) audio.push_back(v / 32768.0f);
  std::vector<double> took;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    linuxbackend::decodeOnce(engine, audio);
    took.push_back(ms(Clock::now() - start) / 1000);
  }
  SherpaOnnxDestroyOfflineRecognizer(engine);
  const double seconds = static_cast<double>(audio.size()) / 16000, rtf = median(took) / seconds;
  row(fmt("one pass over a %.1f s reading, one core", seconds),
      fmt("%.2f s", median(took)) + fmt(" (%.3f× real time)", rtf), "at most 0.1×",
      rtf <= 0.1 ? "yes" : "no");
}

void stopToExit(test::SoundServer& server, bool speaking) {
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    auto child = listen({lightEnglish});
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
    auto child = listen({lightEnglish});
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

// From the start of speech to its first sound in the tap, on a microphone at 8 kHz
// (a headset on a narrowband link) against one at 44.1 kHz: the capture engine on
// its own, so that only how audio is handed over counts, not the recogniser.
void firstSoundByRate(test::SoundServer& server) {
  linuxbackend::Pulse pulse(false);
  linuxbackend::PulseHardware hardware(pulse);
  std::map<int, std::vector<double>> times;
  for (int rate : {8000, 44100}) {
    std::string r = std::to_string(rate);
    server.pactl({"load-module", "module-null-sink", "sink_name=feed_" + r, "rate=" + r});
    server.pactl({"load-module", "module-remap-source", "source_name=mic_" + r,
                  "master=feed_" + r + ".monitor", "rate=" + r,
                  "source_properties=\"device.description='Microphone " + r +
                      "' device.class=sound device.bus=usb\""});
  }
  for (int i = 0; i < 9; ++i) {
    for (int rate : {8000, 44100}) {
      linuxbackend::PulseEngine engine(hardware);
      platform::InputNode& node = engine.inputNode();
      auto mic = pulse.sourceByName("mic_" + std::to_string(rate));
      if (!mic) return;
      node.audioUnit()->setCurrentDevice(linuxbackend::sourceID(mic->index));
      auto format = node.inputFormat(0);
      std::atomic<bool> playing{false}, heard{false};
      std::atomic<Clock::rep> at{0};
      node.installTap(0, 1024, {format.sampleRate, format.channelCount},
                      [&](const platform::AudioBuffer& b) {
                        if (!playing.load() || heard.load()) return;
                        for (std::uint32_t f = 0; f < b.frameLength; ++f) {
                          if (b.channels[0][f] != 0.0f) {
                            at.store(Clock::now().time_since_epoch().count());
                            heard.store(true);
                            return;
                          }
                        }
                      });
      if (engine.start()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // first audio has come
      auto start = Clock::now();
      playing.store(true);
      server.play("feed_" + std::to_string(rate), test::goForward);
      engine.stop();
      if (heard.load()) {
        times[rate].push_back(ms(Clock::time_point(Clock::duration(at.load())) - start));
      }
    }
  }
  double narrow = median(times[8000]), wide = median(times[44100]);
  row("speech to its first sound in the tap, 8 kHz microphone against 44.1 kHz",
      fmt("%.0f ms against ", narrow) + fmt("%.0f ms", wide),
      "within one 8 kHz tap buffer (128 ms) of 44.1 kHz", narrow <= wide + 128 ? "yes" : "no");
}
double lastWer = 0;  // the option-less run's, to compare with

// The listener's decoding thread once its model has loaded: the load goes on
// there after ready, and is not decoding.
std::pair<double, double> loadedCpu(int pid) {
  auto last = threadCpu(pid);
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = threadCpu(pid);
    if (now.second - last.second < 0.01) return now;  // the voice model on silence: about 3 %
    last = now;
  }
  return last;
}

void recognition(test::SoundServer& server, const std::vector<std::string>& options = {}) {
  std::ifstream ids(data + "/librivox/fileids"), refs(data + "/librivox/transcription");
  std::vector<std::string> files, references;
  for (std::string s; std::getline(ids, s);) files.push_back(s);
  for (std::string s; std::getline(refs, s);) references.push_back(s);
  std::size_t refWords = 0, ourErrors = 0, theirErrors = 0;
  double audioSeconds = 0, theirCpu = 0;
  long theirPeak = 0;
  std::vector<std::string> args{lightEnglish, ""};
  args.insert(args.end(), options.begin(), options.end());
  auto child = listen(args);
  auto before = loadedCpu(child->pid());
  const std::string hypFile = server.dir() + "/pocketsphinx.txt";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string wav = data + "/librivox/" + files[i] + ".wav";
    std::ifstream f(wav, std::ios::binary | std::ios::ate);
    audioSeconds += (static_cast<double>(f.tellg()) - 44) / 32000.0;
    auto ref = words(references[i]);
    refWords += ref.size();
    server.play("feed_builtin", wav);
    ourErrors += test::wordErrors(ref, words(finalsUntilQuiet(*child, 3000)));

    // The engine on its own, on the same file.
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(hypFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    theirCpu += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec / 1e6;
    theirPeak = std::max(theirPeak, usage.ru_maxrss);
    std::ifstream hyp(hypFile);
    std::string all((std::istreambuf_iterator<char>(hyp)), {});
    theirErrors += test::wordErrors(ref, words(all));
  }
  auto after = threadCpu(child->pid());
  long ourPeak = statusKiB(child->pid(), "VmHWM:");
  child->write("stop\n");
  child->waitBlocking();
  double ourWer = 100.0 * ourErrors / refWords, theirWer = 100.0 * theirErrors / refWords;
  if (!options.empty()) {
    row("word error rate with " + options.front() + " (nothing playing)",
        fmt("%.1f %%", ourWer) + fmt(" against %.1f %% without", lastWer), "within 2 points",
        ourWer - lastWer <= 2 ? "yes" : "no");
    return;
  }
  lastWer = ourWer;
  double ourRtf = (after.second - before.second) / audioSeconds, theirRtf = theirCpu / audioSeconds;
  row("word error rate, librivox recordings through a virtual microphone (pocketsphinx, before)",
      fmt("%.1f %%", ourWer) + fmt(" against %.1f %%", theirWer), "at most 6 %",
      ourWer <= 6 ? "yes" : "no");
  row("decoding CPU / audio, every partial pass included, the model's load not (pocketsphinx's: "
      "its start included)",
      fmt("%.3f", ourRtf) + fmt(" against %.3f", theirRtf), "about half a core at most",
      ourRtf <= 0.55 ? "yes" : "no");
  row("peak memory (pocketsphinx, before)",
      fmt("%.0f MiB", ourPeak / 1024.0) + fmt(" against %.0f MiB", theirPeak / 1024.0),
      "at most 350 MiB", ourPeak <= 350 * 1024 ? "yes" : "no");
}

// Two readings played back to back make one utterance of 10 s, with a short
// pause 3 s in. On a share of a core the passes slow down as on a slower machine;
// a pass that outlasts the host's wait for a change lets the host cut the
// utterance in two. Finals per run and the word error rate, three runs a share.
void longUtterance(test::SoundServer& server) {
  const std::string both = server.dir() + "/long.raw";
  {
    std::ofstream out(both, std::ios::binary);
    for (const char* id : {"0880", "0870"}) {
      std::ifstream in(data + "/librivox/sense_and_sensibility_01_austen_64kb-" + id + ".wav",
                       std::ios::binary);
      in.seekg(44);  // the header: the rest is the 16 kHz samples
      out << in.rdbuf();
    }
  }
  const auto ref = words(
      "he was not an ill disposed young man and mister john dashwood had then leisure to "
      "consider how much there might be prudently in his power to do for them");
  for (int percent : {100, 50, 40}) {
    std::string counts;
    std::size_t errors = 0, refWords = 0;
    for (int run = 0; run < 3; ++run) {
      std::optional<test::CpuShare> share;
      if (percent < 100) {
        share.emplace(percent);
        if (!share->ok()) {
          row("a 10 s utterance on a share of a core", "no cpu control group", "", "no");
          std::remove(both.c_str());
          return;
        }
      }
      auto child = listen({lightEnglish});
      if (share) share->add(child->pid());
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the model loads
      server.play("feed_builtin", both);
      int count = 0;
      errors += test::wordErrors(ref, words(finalsUntilQuiet(*child, 4000, &count)));
      refWords += ref.size();
      counts += (counts.empty() ? "" : ", ") + std::to_string(count);
      child->write("stop\n");
      child->waitBlocking();
    }
    row(fmt("a 10 s utterance with a pause 3 s in, %d %% of a core: finals in three runs", percent),
        counts + fmt("; %.1f %% of words wrong", 100.0 * errors / refWords), "1 each", "");
  }
  std::remove(both.c_str());
}

// Where speech starts and ends in a 16 kHz 16-bit recording (after `skip` bytes
// of header): the first and last 10 ms louder than `over` dBFS, in seconds.
std::pair<double, double> speechSpan(const std::string& file, std::size_t skip, double over = -40) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(skip));
  std::vector<std::int16_t> pcm;
  for (std::int16_t v; in.read(reinterpret_cast<char*>(&v), 2);) pcm.push_back(v);
  double first = -1, last = -1;
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    double energy = 0;
    for (std::size_t i = at; i < at + 160; ++i) energy += double(pcm[i]) * pcm[i];
    if (10 * std::log10(energy / 160 / (32768.0 * 32768.0) + 1e-12) > over) {
      if (first < 0) first = at / 16000.0;
      last = (at + 160) / 16000.0;
    }
  }
  return {first, last};
}

// Speech onset to the first partial, and speech end to the final, each recording
// played alone with a quiet listener between; medians.
void latency(test::SoundServer& server) {
  std::ifstream ids(data + "/librivox/fileids");
  std::vector<std::pair<std::string, std::size_t>> files{{test::goForward, 0}};
  for (std::string s; std::getline(ids, s);)
    files.push_back({data + "/librivox/" + s + ".wav", 44});
  auto child = listen({lightEnglish});
  std::vector<double> onset, end;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [file, skip] : files) {
      const auto [from, to] = speechSpan(file, skip);
      const auto start = Clock::now();
      std::thread speaker([&, f = file] { server.play("feed_builtin", f); });
      double partial = -1, final = -1;
      while (auto line = child->readLine(3000)) {
        auto m = json::parse(*line);
        if (!m.contains("text")) continue;
        const double at = ms(Clock::now() - start);
        if (partial < 0) partial = at - from * 1000;
        if (m["final"] == true) final = at - to * 1000;
      }
      speaker.join();
      if (partial >= 0) onset.push_back(partial);
      if (final >= 0) end.push_back(final);
    }
  }
  child->write("stop\n");
  child->waitBlocking();
  const double o = median(onset), e = median(end);
  row("speech onset to first partial (six recordings, twice)", fmt("%.0f ms", o), "under 500 ms",
      o < 500 ? "yes" : "no");
  row("speech end to final (six recordings, twice)", fmt("%.0f ms", e), "under 500 ms",
      e < 500 ? "yes" : "no");
}

// A synthesiser's WAV file (mono 16-bit, any rate) as the raw 16 kHz audio the
// rig plays; false if it is not such a file.
bool toRaw16k(const std::string& wav, const std::string& raw) {
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF") return false;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0, bits = 0;
  std::size_t at = 12, data = 0, size = 0;
  while (at + 8 <= bytes.size()) {  // chunks: "fmt " then "data"
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, 4);
    const std::string id(bytes.data() + at, 4);
    if (id == "fmt " && at + 24 <= bytes.size()) {
      std::memcpy(&channels, bytes.data() + at + 10, 2);
      std::memcpy(&rate, bytes.data() + at + 12, 4);
      std::memcpy(&bits, bytes.data() + at + 22, 2);
    } else if (id == "data") {
      data = at + 8;
      size = std::min<std::size_t>(length, bytes.size() - data);
      break;
    }
    at += 8 + length + (length & 1);
  }
  if (data == 0 || channels != 1 || bits != 16 || rate == 0) return false;
  std::vector<std::int16_t> pcm(size / 2);
  std::memcpy(pcm.data(), bytes.data() + data, pcm.size() * 2);
  std::vector<float> out;
  linuxbackend::Resampler resampler;
  resampler.process(pcm.data(), pcm.size(), rate, out);
  std::ofstream o(raw, std::ios::binary);
  for (float f : out) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(f, -1.0f, 1.0f) * 32767));
    o.write(reinterpret_cast<const char*>(&v), 2);
  }
  return true;
}

// Ten sentences that synthetic voices speak (other voices than the readings'),
// through the virtual microphone: espeak-ng's, and two of flite's.
void synthetic(test::SoundServer& server) {
  const std::vector<std::string> sentences = {"please turn on the lights in the kitchen",
                                              "what is the weather going to be like tomorrow",
                                              "send a message to my sister saying i will be late",
                                              "set a timer for twenty minutes",
                                              "how far is it from here to the airport",
                                              "remind me to call the doctor on monday morning",
                                              "play some quiet music while i work",
                                              "the meeting has been moved to three o'clock",
                                              "can you read me the first chapter again",
                                              "book a table for four people at seven"};
  const std::vector<std::pair<std::string, std::string>> voices = {
      {"espeak-ng", "espeak-ng -v en-us -s 150 -w %WAV% \"%TEXT%\""},
      {"flite slt (female)", "flite -voice slt -t \"%TEXT%\" -o %WAV%"},
      {"flite rms (male)", "flite -voice rms -t \"%TEXT%\" -o %WAV%"}};
  const std::string wav = server.dir() + "/voice.wav", raw = server.dir() + "/voice.raw";
  for (const auto& [voice, command] : voices) {
    auto child = listen({lightEnglish});
    std::size_t refWords = 0, errors = 0;
    bool spoken = true;
    for (const auto& sentence : sentences) {
      const std::string cmd =
          test::replaceAll(test::replaceAll(command, "%WAV%", wav), "%TEXT%", sentence) +
          " >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0 || !toRaw16k(wav, raw)) {
        spoken = false;
        break;
      }
      server.play("feed_builtin", raw);
      const auto ref = words(sentence);
      refWords += ref.size();
      const std::string heard = finalsUntilQuiet(*child, 2500);
      errors += test::wordErrors(ref, words(heard));
      if (std::getenv("VN_BENCH_VERBOSE") != nullptr)
        std::printf("%s: %s\n", voice.c_str(), heard.c_str());
    }
    child->write("stop\n");
    child->waitBlocking();
    if (!spoken) continue;
    row("word error rate, ten sentences by " + voice + " through a virtual microphone",
        fmt("%.1f %%", 100.0 * errors / refWords), "report", "");
  }
  std::remove(wav.c_str());
  std::remove(raw.c_str());
}

// PulseAudio's daemon unless VN_BENCH_SERVER=pipewire.
test::ServerKind serverKind() {
  const char* v = std::getenv("VN_BENCH_SERVER");
  return v != nullptr && std::string(v) == "pipewire" ? test::ServerKind::pipewire
                                                      : test::ServerKind::pulseaudio;
}

// The echo rig: the default output ("speaker") heard by the built-in microphone
// through a loopback, 40 ms late and 9 dB down.
void echoRig(test::SoundServer& server) {
  server.pactl({"load-module", "module-null-sink", "sink_name=speaker"});
  server.pactl({"set-default-sink", "speaker"});
  server.pactl({"load-module", "module-loopback", "source=speaker.monitor", "sink=feed_builtin",
                "latency_msec=40"});
  std::string inputs;
  server.pactl({"list", "short", "sink-inputs"}, &inputs);
  std::istringstream in(inputs);
  for (std::string line; std::getline(in, line);) {
    if (line.find("module-loopback") != std::string::npos) {
      server.pactl({"set-sink-input-volume", line.substr(0, line.find('\t')), "-9dB"});
    }
  }
}

// The agent's five recordings, and their words in order.
std::pair<std::vector<std::string>, std::vector<std::string>> agentReadings() {
  std::ifstream ids(data + "/librivox/fileids"), refs(data + "/librivox/transcription");
  std::vector<std::string> files, agentWords;
  for (std::string s; std::getline(ids, s);) files.push_back(s);
  for (std::string s; std::getline(refs, s);) {
    for (auto& w : words(s)) agentWords.push_back(w);
  }
  return {files, agentWords};
}

// When sound first reaches a microphone of the server: its first 10 ms over
// -40 dBFS once armed, stamped by a capture of its own in this process, so that
// what playing a file takes before the server hears it is left out.
class SourceOnset {
 public:
  explicit SourceOnset(const std::string& source) : hardware_(pulse_), engine_(hardware_) {
    auto mic = pulse_.sourceByName(source);
    if (!mic) return;
    platform::InputNode& node = engine_.inputNode();
    node.audioUnit()->setCurrentDevice(linuxbackend::sourceID(mic->index));
    const auto format = node.inputFormat(0);
    node.installTap(0, 1024, {format.sampleRate, format.channelCount},
                    [this](const platform::AudioBuffer& b) { tap(b); });
    engine_.setPromptDelivery(true);  // as the listener's, or this stamp comes a fragment late
    ok_ = !engine_.start();
  }
  ~SourceOnset() { engine_.stop(); }
  bool ok() const { return ok_; }
  void arm() {
    at_ = 0;
    armed_ = true;
  }
  // The stamp once heard, else none.
  std::optional<Clock::time_point> heard() const {
    if (armed_ || at_ == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at_.load()));
  }

 private:
  void tap(const platform::AudioBuffer& b) {
    const auto perFrame = static_cast<std::uint32_t>(b.sampleRate / 100);
    for (std::uint32_t i = 0; i < b.frameLength; ++i) {
      sum_ += double(b.channels[0][i]) * b.channels[0][i];
      if (++count_ < perFrame) continue;
      const bool loud = 10 * std::log10(sum_ / count_ + 1e-12) > -40;
      sum_ = 0;
      count_ = 0;
      if (loud && armed_) {
        at_ = Clock::now().time_since_epoch().count();
        armed_ = false;
      }
    }
  }
  linuxbackend::Pulse pulse_{false};
  linuxbackend::PulseHardware hardware_;
  linuxbackend::PulseEngine engine_;
  bool ok_ = false;
  std::atomic<bool> armed_{false};
  std::atomic<Clock::rep> at_{0};
  double sum_ = 0;  // the tap's
  std::uint32_t count_ = 0;
};

// --speech-events. Onset: from the start of speech in each recording (its first
// 10 ms over -40 dBFS, as for the first partial) to {"speech":"started"}, and to the first partial
// beside it, six recordings twice; every utterance's lines checked for their order.
void bargeInOnset(test::SoundServer& server) {
  // The recordings without their headers, which would play as a click before the
  // speech, over a room's noise at -45 dBFS, which the level takes as its floor:
  // on a silent virtual microphone the recordings' own noise (up to -41 dBFS
  // before the speech) would start it. A breath before the first word may still
  // be 10 dB over that room, and start speech before the speech's mark.
  char dirTemplate[] = "/tmp/vn-bench-barge-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::ifstream ids(data + "/librivox/fileids");
  std::vector<std::pair<std::string, std::size_t>> files{{test::goForward, 0}};
  for (std::string s; std::getline(ids, s);) {
    std::ifstream in(data + "/librivox/" + s + ".wav", std::ios::binary);
    in.seekg(44);
    std::ofstream(dir + "/" + s + ".raw", std::ios::binary) << in.rdbuf();
    files.push_back({dir + "/" + s + ".raw", 0});
  }
  double seconds = 10;
  for (const auto& f : files) {
    seconds += 2 * (static_cast<double>(std::filesystem::file_size(f.first)) / 32000 + 3.5);
  }
  const std::string noise = dir + "/noise.raw";
  {
    std::ofstream out(noise, std::ios::binary);
    unsigned seed = 1;
    for (long i = 0; i < static_cast<long>(seconds * 16000); ++i) {
      seed = seed * 1103515245u + 12345u;
      const auto v = static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 637) - 318);
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  std::thread room([&] { server.play("feed_builtin", noise); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  SourceOnset source("mic_builtin");
  std::vector<double> fromSource;
  auto child = listen({lightEnglish, "", "--speech-events"});
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the model loads
  std::vector<double> started, partial;
  int outOfOrder = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [file, skip] : files) {
      const double from = speechSpan(file, skip).first * 1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      source.arm();
      const auto start = Clock::now();
      std::thread speaker([&, f = file] { server.play("feed_builtin", f); });
      std::optional<double> s;
      double p = -1;
      bool speaking = false;
      while (auto line = child->readLine(3000)) {
        auto m = json::parse(*line);
        const double at = ms(Clock::now() - start) - from;
        if (m.contains("speech")) {
          speaking = m["speech"] == "started";
          if (speaking && !s) {
            s = at;
            if (auto heard = source.heard()) fromSource.push_back(ms(Clock::now() - *heard));
          }
        } else if (m.contains("text")) {
          if (p < 0) p = at;
          // Text only while speaking; a final only once it has ended.
          if (speaking == (m["final"] == true)) ++outOfOrder;
        }
      }
      speaker.join();
      if (s) started.push_back(*s);
      if (p >= 0) partial.push_back(p);
      if (std::getenv("VN_BENCH_VERBOSE") != nullptr)
        std::printf("    %s: started %+.0f ms, first partial %+.0f ms\n", file.c_str(),
                    s.value_or(-1), p);
    }
  }
  child->write("stop\n");
  child->waitBlocking();
  room.join();
  std::filesystem::remove_all(dir);
  row("--speech-events: sound over -40 dBFS reaching the microphone (its own capture in this "
      "process) to {\"speech\":\"started\"}, the same runs",
      source.ok()
          ? fmt("median %.0f ms", median(fromSource)) +
                fmt(", latest %.0f ms",
                    fromSource.empty() ? 0.0
                                       : *std::max_element(fromSource.begin(), fromSource.end())) +
                fmt(" (%zu runs)", fromSource.size())
          : std::string("no capture"),
      "under 150 ms",
      source.ok() && !fromSource.empty() && median(fromSource) < 150 ? "yes" : "no");
  const double o = median(started);
  const double latest = started.empty() ? 0 : *std::max_element(started.begin(), started.end());
  const auto early = std::count_if(started.begin(), started.end(), [](double t) { return t < 0; });
  row("--speech-events: speech onset to {\"speech\":\"started\"} (first partial beside it), six "
      "recordings twice over a room's noise at -45 dBFS",
      fmt("median %.0f ms", o) + fmt(" (%.0f ms),", median(partial)) +
          fmt(" latest %.0f ms;", latest) + fmt(" %zu of ", static_cast<std::size_t>(early)) +
          fmt("%zu before the mark", started.size()) + fmt("; %d lines out of order", outOfOrder),
      "median under 150 ms, none out of order", o < 150 && outOfOrder == 0 ? "yes" : "no");
}

// On the echo rig: the agent reads its five recordings alone, with --echo-cancel
// and without (every "started" is a false start); then the user says the test
// sentence three times over the agent, each heard when a "started" comes within
// 1.5 s of it.
void bargeInEcho(test::SoundServer& server, bool without = true) {
  const auto files = agentReadings().first;
  const double onset = speechSpan(test::goForward, 0).first * 1000;
  for (const std::string name : {"--echo-cancel", "none"}) {
    if (name == "none" && !without) break;
    std::vector<std::string> args{lightEnglish, "", "--speech-events"};
    if (name != "none") args.push_back(name);
    auto child = listen(args);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the model loads
    for (const auto& f : files) server.play("speaker", data + "/librivox/" + f + ".wav");
    int falseStarts = 0;
    while (auto line = child->readLine(3000)) {
      if (*line == R"({"speech":"started"})") ++falseStarts;
    }
    std::thread agent([&] {
      for (const auto& f : files) server.play("speaker", data + "/librivox/" + f + ".wav");
    });
    int heard = 0;
    std::vector<double> onsets;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      std::thread user([&] { server.play("feed_builtin", test::goForward); });
      std::optional<double> at;
      for (double left = 3000; left > 0; left = 3000 - ms(Clock::now() - start)) {
        auto line = child->readLine(static_cast<int>(left));
        if (!line) break;
        const double t = ms(Clock::now() - start) - onset;
        if (*line == R"({"speech":"started"})" && !at && t > -onset && t < 1500) at = t;
      }
      user.join();
      if (at) onsets.push_back(*at), ++heard;
    }
    agent.join();
    child->write("stop\n");
    child->waitBlocking();
    row(name + ": --speech-events, the agent alone (five recordings): false starts",
        fmt("%d", falseStarts), name == "none" ? "report" : "none",
        name == "none" ? "" : (falseStarts == 0 ? "yes" : "no"));
    row(name + ": --speech-events, the user over the agent: sentences that started speech",
        fmt("%d of 3", heard) +
            (onsets.empty() ? "" : fmt(", onset to started %.0f ms", median(onsets))),
        name == "none" ? "report" : "3 of 3", name == "none" ? "" : (heard == 3 ? "yes" : "no"));
  }
}

// Leak: the agent reads the five recordings alone. Double talk: the user says
// the test sentence three times while the agent reads.
void echo(test::SoundServer& server) {
  const auto readings = agentReadings();
  const auto &files = readings.first, &agentWords = readings.second;
  std::size_t leak[2] = {0, 0}, recalled[2] = {0, 0}, userWords = 0;
  for (int on = 0; on < 2; ++on) {
    std::vector<std::string> args{lightEnglish, ""};
    if (on) args.push_back("--echo-cancel");
    auto child = listen(args);
    for (const auto& f : files) server.play("speaker", data + "/librivox/" + f + ".wav");
    leak[on] = test::wordsInOrder(words(finalsUntilQuiet(*child, 3000)), agentWords);
    std::thread agent([&] {
      for (const auto& f : files) server.play("speaker", data + "/librivox/" + f + ".wav");
    });
    std::vector<std::string> said;
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      server.play("feed_builtin", test::goForward);
      for (auto& w : words("go forward ten meters")) said.push_back(w);
    }
    agent.join();
    userWords = said.size();
    recalled[on] = test::wordsInOrder(words(finalsUntilQuiet(*child, 3000)), said);
    child->write("stop\n");
    child->waitBlocking();
  }
  row("echo leak: the agent's words transcribed (five recordings alone on the output)",
      fmt("%zu", leak[1]) + fmt(" of %zu with --echo-cancel", agentWords.size()) +
          fmt(", %zu without", leak[0]),
      "at most a few", leak[1] <= 5 ? "yes" : "no");
  row("double talk: the user's words heard over the agent (three sentences)",
      fmt("%zu", recalled[1]) + fmt(" of %zu with --echo-cancel", userWords) +
          fmt(", %zu without", recalled[0]),
      "most", 2 * recalled[1] > userWords ? "yes" : "no");
}

// From the start of the test sentence's speech (0.64 s into the file) to the
// first partial, with the option and without; medians of five.
void onsetDelay(test::SoundServer& server) {
  double median[2] = {0, 0};
  for (int on = 0; on < 2; ++on) {
    std::vector<std::string> args{lightEnglish, ""};
    if (on) args.push_back("--echo-cancel");
    auto child = listen(args);
    std::vector<double> delays;
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      std::thread speaker([&] { server.play("feed_builtin", test::goForward); });
      double first = -1;
      while (auto line = child->readLine(3000)) {
        auto m = json::parse(*line);
        if (first < 0 && m.contains("text")) first = ms(Clock::now() - start) - 640;
      }
      speaker.join();
      if (first >= 0) delays.push_back(first);
    }
    median[on] = ::median(delays);
    child->write("stop\n");
    child->waitBlocking();
  }
  row("speech onset to first partial, added by --echo-cancel",
      fmt("%+.0f ms", median[1] - median[0]) + fmt(" (%.0f against", median[1]) +
          fmt(" %.0f ms)", median[0]),
      "under 30 ms", median[1] - median[0] < 30 ? "yes" : "no");
}

// The canceller alone on 60 s of a noise reference and its echo, 48 kHz mono: CPU
// per second of audio, and allocations once it runs (operator new only: AEC3's
// Rust code is checked by its own test).
void cancellerCost(const std::string& name = "") {
  constexpr int rate = 48000, block = rate / 100, seconds = 60;
  std::unique_ptr<linuxbackend::EchoCanceller> aec(name == "aec3" ? vnCreateAec3Canceller(rate, 1)
                                                                  : vnCreateEchoCanceller(rate, 1));
  if (!aec) return;
  std::vector<float> history(rate, 0.0f), reference(block), capture(block);
  float* planes[] = {capture.data()};
  unsigned seed = 1;
  auto step = [&] {
    for (int i = 0; i < block; ++i) {
      seed = seed * 1103515245u + 12345u;
      reference[i] = static_cast<float>(static_cast<int>((seed >> 16) % 2000) - 1000) / 4000.0f;
      history[i] = history[i + block];
    }
    std::rotate(history.begin(), history.begin() + block, history.end());
    std::copy(reference.begin(), reference.end(), history.end() - block);
    for (int i = 0; i < block; ++i) capture[i] = 0.35f * history[history.size() - block - 1920 + i];
    aec->process(reference.data(), planes, 0);
  };
  for (int i = 0; i < 100; ++i) step();  // past the first second
  timespec a{}, b{};
  test::resetAllocationCount();
  test::countAllocationsOnThisThread(true);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < seconds * 100; ++i) step();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  test::countAllocationsOnThisThread(false);
  double cpu = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  const std::string label = name.empty() ? "" : " (" + name + ")";
  row("echo canceller" + label + ": CPU per second of audio (48 kHz mono, one thread)",
      fmt("%.1f ms", cpu / seconds) + fmt(" (%.1f %% of one core)", cpu / seconds / 10),
      "under 5 %", cpu / seconds / 10 < 5 ? "yes" : "no");
  row("echo canceller" + label + ": allocations per second of audio once running",
      fmt("%.2f", static_cast<double>(test::allocationsCounted()) / seconds), "none",
      test::allocationsCounted() == 0 ? "yes" : "no");
}

// The rig without the canceller and with it, in one run: the agent alone (words
// leaked), the user over the agent and alone after it, the listener's CPU while
// the agent speaks.
void withAndWithout(test::SoundServer& server) {
  const auto readings = agentReadings();
  const auto &files = readings.first, &agentWords = readings.second;
  const auto user = words("go forward ten meters");
  for (const std::string name : {"none", "--echo-cancel"}) {
    std::vector<std::string> args{lightEnglish, ""};
    if (name != "none") args.push_back("--echo-cancel");
    auto child = listen(args);
    auto before = threadCpu(child->pid());
    const auto start = Clock::now();
    for (const auto& f : files) server.play("speaker", data + "/librivox/" + f + ".wav");
    const double seconds = ms(Clock::now() - start) / 1000;
    auto after = threadCpu(child->pid());
    const std::size_t leak = test::wordsInOrder(words(finalsUntilQuiet(*child, 3000)), agentWords);
    std::thread agent([&] {
      for (const auto& f : files) server.play("speaker", data + "/librivox/" + f + ".wav");
    });
    // Each sentence is judged on the finals that come in the 3 s after it.
    auto finalsFor = [&](int ms) {
      const auto end = Clock::now() + std::chrono::milliseconds(ms);
      std::string text;
      for (auto left = ms; left > 0; left = static_cast<int>(::ms(end - Clock::now()))) {
        auto line = child->readLine(left);
        if (!line) break;
        auto m = json::parse(*line);
        if (m.contains("final") && m["final"] == true)
          text.append(" ").append(m["text"].get<std::string>());
      }
      return text;
    };
    finalsFor(3000);
    std::vector<std::size_t> over;
    std::string heard;
    for (int i = 0; i < 3; ++i) {
      server.play("feed_builtin", test::goForward);
      const std::string text = finalsFor(3000);
      over.push_back(test::wordsInOrder(words(text), user));
      heard += text + " /";
    }
    agent.join();
    finalsUntilQuiet(*child, 3000);
    std::vector<std::size_t> alone;
    heard += "/";
    for (int i = 0; i < 3; ++i) {
      server.play("feed_builtin", test::goForward);
      const std::string text = finalsFor(3000);
      alone.push_back(test::wordsInOrder(words(text), user));
      heard += text + " /";
    }
    child->write("stop\n");
    child->waitBlocking();
    auto sentences = [&](const std::vector<std::size_t>& heard) {
      std::size_t all = 0, whole = 0;
      for (auto n : heard) all += n, whole += n >= 3 ? 1 : 0;
      return fmt("%zu of 3 sentences", whole) + fmt(" (%zu of 12 words)", all);
    };
    row(name + ": agent alone, its words transcribed",
        fmt("%zu", leak) + fmt(" of %zu", agentWords.size()) +
            fmt(", listener CPU %.1f %%", 100.0 * (after.first - before.first) / seconds),
        "at most 7", leak <= 7 ? "yes" : "no");
    row(name + ": user over the agent (3 of 4 words or more)", sentences(over), "at least 2", "");
    row(name + ": user alone", sentences(alone), "3", "");
    std::printf("%s heard, over the agent then alone: %s\n", name.c_str(), heard.c_str());
  }
}

// On a server of its own without the rig's 10 ms readers, which would make every
// source deliver (and wake the capture) every 10 ms, and with shared memory, as on
// a desktop.
void idle(int seconds, const std::string& option = "") {
  test::SoundServer quiet(serverKind(), false, true);
  auto child = listen(option.empty() ? std::vector<std::string>{lightEnglish}
                                     : std::vector<std::string>{lightEnglish, "", option});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto before = threadCpu(child->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = threadCpu(child->pid());
  child->write("stop\n");
  child->waitBlocking();
  double percent = 100.0 * (after.first - before.first) / seconds;
  double decoder = 100.0 * (after.second - before.second) / seconds;
  row(fmt("idle: %d s of silence, the listener's own threads", seconds) +
          (option.empty() ? "" : ", with " + option),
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
    if (only == "latency") latency(*server);
    if (only == "long") longUtterance(*server);
    if (only == "synthetic") synthetic(*server);
    if (only == "startup") startup();
    if (only == "barge-in") {
      bargeInOnset(*server);
      echoRig(*server);
      bargeInEcho(*server);
      server.reset();
      idle(idleSeconds);
      idle(idleSeconds, "--speech-events");
    }
    if (only == "barge-echo") echoRig(*server), bargeInEcho(*server, false);  // for repeats
    if (only == "pass") onePass();
    if (only == "rates") firstSoundByRate(*server);
    if (only == "cancellers") {
      cancellerCost("aec1");
      cancellerCost("aec3");
      echoRig(*server);
      withAndWithout(*server);
      onsetDelay(*server);
    }
    if (only == "echo") {
      cancellerCost();
      echoRig(*server);
      recognition(*server);
      recognition(*server, {"--echo-cancel"});
      echo(*server);
      onsetDelay(*server);
    }
    return 0;
  }
  listing(*server);
  startup();
  onePass();
  stopToExit(*server, false);
  stopToExit(*server, true);
  stopWithServerStopped(*server);
  firstSoundByRate(*server);
  recognition(*server);
  latency(*server);
  longUtterance(*server);
  synthetic(*server);
  cancellerCost();
  echoRig(*server);
  recognition(*server, {"--echo-cancel"});
  echo(*server);
  onsetDelay(*server);
  bargeInEcho(*server);
  bargeInOnset(*server);
  server.reset();
  idle(idleSeconds);
  idle(idleSeconds, "--speech-events");
}
