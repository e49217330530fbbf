// vn-speech on the real backend, against a private sound server of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "sound_server.h"

namespace {
using nlohmann::json;
using test::ChildProcess;
using test::SoundServer;

// Reads lines until one satisfies `want`; all lines read are kept in `seen`.
bool readUntil(ChildProcess& child, std::vector<std::string>& seen,
               const std::function<bool(const json&)>& want) {
  while (auto line = child.readLine()) {
    seen.push_back(*line);
    if (want(json::parse(*line))) return true;
  }
  return false;
}

bool isFinal(const json& m) { return m.contains("final") && m["final"] == true; }
auto audioIs(const std::string& state) {
  return [state](const json& m) { return m.contains("audio") && m["audio"] == state; };
}

std::string moduleOf(SoundServer& server, const std::string& sourceName) {
  std::string list;
  server.pactl({"list", "short", "modules"}, &list);
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.find("source_name=" + sourceName + " ") != std::string::npos) {
      return line.substr(0, line.find('\t'));
    }
  }
  return "";
}

class RealBackend : public ::testing::Test {
 protected:
  // Starts the listener and reads its first two lines.
  std::unique_ptr<ChildProcess> listen(std::vector<std::string> args) {
    args.insert(args.begin(), VN_SPEECH);
    auto child = std::make_unique<ChildProcess>(args);
    EXPECT_EQ(child->readLine(), R"({"audio":"ok"})");
    EXPECT_EQ(child->readLine(), R"({"ready":true})");
    return child;
  }
  SoundServer server;
};

TEST_F(RealBackend, ListShowsEveryInputWithItsUIDNameAndDefault) {
  ChildProcess child({VN_SPEECH, "--list"});
  auto line = child.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
  std::map<std::string, std::pair<std::string, bool>> mics;
  const json list = json::parse(*line);
  for (auto& m : list["mics"]) {
    mics[m["uid"].get<std::string>()] = {m["name"].get<std::string>(), m["default"].get<bool>()};
  }
  using Entry = std::pair<std::string, bool>;
  EXPECT_EQ(mics["mic_builtin"], Entry("Built-in Microphone", true));
  EXPECT_EQ(mics["mic_usb"], Entry("USB Microphone", false));
  EXPECT_EQ(mics["mic_bt"], Entry("Headset Microphone", false));
  EXPECT_EQ(mics["feed_usb.monitor"], Entry("Monitor of feed-usb", false));
  EXPECT_EQ(mics["mic_mute"], Entry("Mute Microphone", false));
  EXPECT_EQ(mics.size(), 7u);  // four microphones, three monitors; no sink
}

TEST_F(RealBackend, VirtualDefaultCapturesTheBuiltInMicrophoneAndTranscribes) {
  server.setDefaultSource("feed_usb.monitor");  // virtual: a real microphone is used
  auto child = listen({"en-US"});
  server.play("feed_builtin", test::goForward);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  auto final = json::parse(seen.back());
  EXPECT_EQ(final["text"], "go forward ten meters");
  std::size_t partials = 0;
  for (auto& l : seen) partials += json::parse(l).contains("final") && !isFinal(json::parse(l));
  EXPECT_GE(partials, 2u);
  child->write("stop\n");
  EXPECT_EQ(child->readRest(), "");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

TEST_F(RealBackend, SilenceTurnsSilent) {
  auto child = listen({"en-US"});
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("silent")));
  EXPECT_EQ(seen, std::vector<std::string>{R"({"audio":"silent"})"});
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(RealBackend, UnloadingTheMicrophoneInUseMovesToAnother) {
  auto child = listen({"en-US", "mic_usb"});
  std::string module = moduleOf(server, "mic_usb");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(server.pactl({"unload-module", module}), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  server.play("feed_builtin", test::goForward);  // now heard on the default, built-in
  seen.clear();
  ASSERT_TRUE(readUntil(*child, seen, isFinal));
  EXPECT_EQ(json::parse(seen.back())["text"], "go forward ten meters");
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(RealBackend, ServerThatStaysDownEndsWithAudioCapture) {
  auto child = listen({"en-US"});
  server.kill();
  EXPECT_EQ(child->readRest(), "{\"audio\":\"lost\"}\n{\"error\":\"audio-capture\"}\n");
  EXPECT_EQ(child->wait(), 4);
  EXPECT_EQ(child->errors(), "");
}

TEST_F(RealBackend, SwitchingTheDefaultMovesACaptureThatFollowsIt) {
  auto child = listen({"en-US"});
  server.setDefaultSource("mic_usb");
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  server.play("feed_usb", test::goForward);
  seen.clear();
  ASSERT_TRUE(readUntil(*child, seen, isFinal));
  EXPECT_EQ(json::parse(seen.back())["text"], "go forward ten meters");
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(RealBackend, ServerRestartedWithinASecondBringsCaptureBack) {
  auto child = listen({"en-US"});
  server.restart();
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.front(), R"({"audio":"lost"})");
  for (auto& line : seen) EXPECT_EQ(json::parse(line).count("error"), 0u);
  server.play("feed_builtin", test::goForward);
  seen.clear();
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  EXPECT_EQ(json::parse(seen.back())["text"], "go forward ten meters");
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

TEST_F(RealBackend, MicrophoneThatDeliversNothingIsRestartedForever) {
  auto child = listen({"en-US", "mic_mute"});
  std::vector<std::string> seen;
  for (int cycle = 0; cycle < 3; ++cycle) {
    ASSERT_TRUE(readUntil(*child, seen, audioIs("ok")))
        << ::testing::PrintToString(seen) << child->errors();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})",
                                            R"({"audio":"lost"})", R"({"audio":"ok"})",
                                            R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  child->write("stop\n");
  EXPECT_EQ(child->readRest(), "");
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(RealBackend, UnpluggedMidUtteranceKeepsTheTextSoFar) {
  auto child = listen({"en-US", "mic_usb"});
  std::thread speaker([this] { server.play("feed_usb", test::goForward); });
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, [](const json& m) {
    return m.contains("text") && m["text"].get<std::string>().size() >= 6;  // "go for..."
  }));
  std::string module = moduleOf(server, "mic_usb");
  ASSERT_EQ(server.pactl({"unload-module", module}), 0);
  speaker.join();
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  // The words heard before the microphone went away reach the host as a final.
  EXPECT_FALSE(json::parse(seen.back())["text"].get<std::string>().empty());
  EXPECT_EQ(json::parse(seen.back())["text"].get<std::string>().rfind("go", 0), 0u);
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

// Spoken the moment the ready line is read, while the model may still be loading:
// nothing said after ready is lost.
TEST_F(RealBackend, SpeechRightAfterReadyIsTranscribed) {
  ChildProcess child({VN_SPEECH, "en-US"});
  EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
  ASSERT_EQ(child.readLine(), R"({"ready":true})");
  server.play("feed_builtin", test::goForward);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(child, seen, isFinal)) << ::testing::PrintToString(seen);
  EXPECT_EQ(json::parse(seen.back())["text"], "go forward ten meters");
  child.write("stop\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}

// A process's share of the processor, capped through a control group of its own,
// so that its decoder falls behind the audio as on a loaded machine.
class CpuShare {
 public:
  explicit CpuShare(int percent) {
    dir_ = "/sys/fs/cgroup/cpu/vn-speech-test-" + std::to_string(getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_, ec)) return;
    std::ofstream(dir_ + "/cpu.cfs_period_us") << 100000;
    std::ofstream(dir_ + "/cpu.cfs_quota_us") << percent * 1000;
    ok_ = true;
  }
  ~CpuShare() {
    if (!ok_) return;
    for (int i = 0; i < 100 && rmdir(dir_.c_str()) != 0; ++i) {  // empty once the child is reaped
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool ok() const { return ok_; }
  void add(int pid) { std::ofstream(dir_ + "/cgroup.procs") << pid; }

 private:
  std::string dir_;
  bool ok_ = false;
};

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The finals' words while two sentences are played, one after the other.
std::vector<std::string> heardWords(SoundServer& server, CpuShare* share) {
  ChildProcess child({VN_SPEECH, "en-US"});
  if (share != nullptr) share->add(child.pid());
  EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
  EXPECT_EQ(child.readLine(), R"({"ready":true})");
  const std::string dir = "/usr/share/pocketsphinx/test/data/librivox/";
  server.play("feed_builtin", dir + "sense_and_sensibility_01_austen_64kb-0880.wav");
  server.play("feed_builtin", dir + "sense_and_sensibility_01_austen_64kb-0870.wav");
  std::vector<std::string> words;
  while (auto line = child.readLine(6000)) {  // until the decoder has caught up and is quiet
    auto m = json::parse(*line);
    if (isFinal(m)) {
      for (auto& w : wordsOf(m["text"])) words.push_back(w);
    }
  }
  child.write("stop\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
  return words;
}

// The words of `want` that `got` lacks, in order (a longest common subsequence).
std::size_t missing(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::size_t> row(want.size() + 1, 0);
  for (const auto& g : got) {
    std::size_t diagonal = 0;
    for (std::size_t j = 1; j <= want.size(); ++j) {
      std::size_t up = row[j];
      row[j] = g == want[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = up;
    }
  }
  return want.size() - row[want.size()];
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

// Recognition itself varies from run to run, so both runs are measured against
// what was said; the slowed one may not miss more. A request cut while the
// decoder is behind used to lose the rest of its sentence.
TEST_F(RealBackend, DecoderFarBehindLosesNoWord) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitizer slows the decoder past what its ring holds";
#endif
#endif
  CpuShare share(20);
  if (!share.ok()) GTEST_SKIP() << "no cpu control group to slow the decoder with";
  const auto said = wordsOf(
      "he was not an ill disposed young man and mister john dashwood had then leisure to "
      "consider how much there might be prudently in his power to do for them");
  const auto reference = heardWords(server, nullptr);
  const auto slowed = heardWords(server, &share);
  EXPECT_LE(missing(slowed, said), missing(reference, said) + 2)
      << joined(slowed) << "\nagainst " << joined(reference);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizedForAddresses = true;
#else
constexpr bool sanitizedForAddresses = false;
#endif
#else
constexpr bool sanitizedForAddresses = false;
#endif

long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Speech and silence looped through a microphone: VN_SOAK_SECONDS long (60 by
// default; the long run is 1800).
TEST_F(RealBackend, SoakKeepsMemoryFlatAndEveryUtterance) {
  const char* env = std::getenv("VN_SOAK_SECONDS");
  const auto length = std::chrono::seconds(env ? std::atol(env) : 60);
  auto child = listen({"en-US"});
  std::vector<std::string> lines;
  std::atomic<int> plays{0};
  std::atomic<bool> done{false};
  std::thread speaker([&] {
    auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      server.play("feed_builtin", test::goForward);
      ++plays;
      std::this_thread::sleep_for(std::chrono::seconds(3));  // silence between utterances
    }
    done = true;
  });
  long warm = -1;
  int finals = 0;
  while (!done || finals < plays) {
    auto line = child->readLine();
    if (!line) break;
    lines.push_back(*line);
    ASSERT_TRUE(json::accept(*line)) << *line;  // never cut, never interleaved
    auto m = json::parse(*line);
    if (isFinal(m)) {
      ++finals;
      EXPECT_NE(m["text"].get<std::string>().find("forward"), std::string::npos) << *line;
      if (finals == 2) warm = residentKiB(child->pid());
    }
  }
  speaker.join();
  long end = residentKiB(child->pid());
  EXPECT_EQ(finals, plays.load());
  EXPECT_GT(warm, 0);
  // AddressSanitizer holds freed memory in quarantine, so there resident memory
  // grows by design and says nothing about the listener.
  if (!sanitizedForAddresses) {
    EXPECT_LT(end - warm, 4096) << "resident memory grew from " << warm << " KiB to " << end;
  }
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

TEST(NoSoundServer, ListIsEmpty) {
  setenv("PULSE_SERVER", "unix:/nonexistent/vn-speech-test", 1);
  ChildProcess child({VN_SPEECH, "--list"});
  EXPECT_EQ(child.readRest(), "{\"mics\":[]}\n");
  EXPECT_EQ(child.wait(), 0);
  unsetenv("PULSE_SERVER");
}

}  // namespace
