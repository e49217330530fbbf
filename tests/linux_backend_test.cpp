// vn-speech on the real backend, against a private sound server of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "child_process.h"
#include "cpu_share.h"
#include "models.h"
#include "platform/audio_hardware.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_hardware.h"
#include "sanitizers.h"
#include "sound_server.h"
#include "words.h"

namespace {
using nlohmann::json;
using test::ChildProcess;
using test::SoundServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Starts the listener and reads its first two lines.
std::unique_ptr<ChildProcess> startListener(std::vector<std::string> args) {
  args.insert(args.begin(), VN_SPEECH);
  auto child = std::make_unique<ChildProcess>(args);
  EXPECT_EQ(child->readLine(), R"({"audio":"ok"})");
  EXPECT_EQ(child->readLine(), R"({"ready":true})");
  return child;
}

// Every test here runs against each kind of server, private to the test.
class ServerTest : public ::testing::Test {
 protected:
  void startServer(test::ServerKind kind) {
    if (auto why = test::unavailable(kind); !why.empty()) GTEST_SKIP() << why;
    server.emplace(kind);
  }
  // Starts the listener and reads its first two lines.
  std::unique_ptr<ChildProcess> listen(std::vector<std::string> args) {
    return startListener(std::move(args));
  }
  // Plays the test sentence into `feed` and expects it back as the next final.
  void expectHeard(ChildProcess& child, const std::string& feed) {
    server->play(feed, test::goForward);
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(child, seen, isFinal)) << ::testing::PrintToString(seen);
    EXPECT_TRUE(test::isGoForward(json::parse(seen.back())["text"]))
        << ::testing::PrintToString(seen);
  }
  std::optional<SoundServer> server;
};

class RealBackend : public ServerTest, public ::testing::WithParamInterface<test::ServerKind> {
 protected:
  void SetUp() override { startServer(GetParam()); }
};

TEST_P(RealBackend, ListShowsEveryInputWithItsUIDNameAndDefault) {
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
  EXPECT_EQ(mics["mic_mute"], Entry("Mute Microphone", false));
  EXPECT_EQ(mics.size(), 4u);  // four microphones; no monitor, no sink
}

// What each server says about its sources decides which are real microphones:
// the fixture's, a monitor, and a remap source with nothing said about it.
TEST_P(RealBackend, TransportFollowsWhatTheServerSaysOfEachSource) {
  ASSERT_EQ(server->pactl({"load-module", "module-remap-source", "source_name=plain_remap",
                           "master=feed_usb.monitor"}),
            0);
  namespace t = platform::transport;
  const std::map<std::string, std::uint32_t> want{{"mic_builtin", t::builtIn},
                                                  {"mic_usb", t::usb},
                                                  {"mic_bt", t::bluetooth},
                                                  {"mic_mute", t::usb},
                                                  {"feed_usb.monitor", t::virtualDevice},
                                                  {"plain_remap", t::aggregate}};
  linuxbackend::Pulse pulse(false);
  for (const auto& [name, transport] : want) {
    std::optional<linuxbackend::PulseDevice> source;
    for (auto until = Clock::now() + 5s; !source && Clock::now() < until;) {
      source = pulse.sourceByName(name);
      if (!source) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(source) << name;
    EXPECT_EQ(source->transport, transport) << name;
    EXPECT_EQ(source->monitor, name == "feed_usb.monitor") << name;
  }
}

// With no sink at all, PipeWire shows a dummy one, auto_null, whose monitor must
// never pass for a real microphone.
TEST_P(RealBackend, DummyMonitorOfAServerWithoutSinksIsVirtual) {
  for (const char* mic : {"mic_builtin", "mic_usb", "mic_bt"}) {
    ASSERT_EQ(server->unplug(mic), 0);  // they record the sinks' monitors
  }
  std::string modules;
  server->pactl({"list", "short", "modules"}, &modules);
  std::istringstream lines(modules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("module-null-sink") != std::string::npos) {
      server->pactl({"unload-module", line.substr(0, line.find('\t'))});
    }
  }
  std::string sinks;
  server->pactl({"list", "short", "sinks"}, &sinks);
  linuxbackend::Pulse pulse(false);
  if (auto dummy = pulse.sourceByName("auto_null.monitor")) {
    EXPECT_EQ(dummy->transport, platform::transport::virtualDevice);
  } else if (GetParam() == test::ServerKind::pipewire) {
    ADD_FAILURE() << "PipeWire shows no dummy sink: " << sinks;
  }
}

TEST_P(RealBackend, VirtualDefaultCapturesTheBuiltInMicrophoneAndTranscribes) {
  server->setDefaultSource("feed_usb.monitor");  // virtual: a real microphone is used
  auto child = listen({test::lightEnglish});
  // The model loads behind the ready line: heard once whole, then as it streams.
  expectHeard(*child, "feed_builtin");
  server->play("feed_builtin", test::goForward);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  auto final = json::parse(seen.back());
  EXPECT_TRUE(test::isGoForward(final["text"])) << ::testing::PrintToString(seen);
  std::size_t partials = 0;
  for (auto& l : seen) partials += json::parse(l).contains("final") && !isFinal(json::parse(l));
  EXPECT_GE(partials, 2u);
  child->write("stop\n");
  EXPECT_EQ(child->readRest(), "");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

TEST_P(RealBackend, SilenceTurnsSilent) {
  auto child = listen({test::lightEnglish});
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("silent")));
  EXPECT_EQ(seen, std::vector<std::string>{R"({"audio":"silent"})"});
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

TEST_P(RealBackend, UnloadingTheMicrophoneInUseMovesToAnother) {
  auto child = listen({test::lightEnglish, "mic_usb"});
  ASSERT_EQ(server->unplug("mic_usb"), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  expectHeard(*child, "feed_builtin");  // now heard on the default, built-in
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST_P(RealBackend, ServerThatStaysDownEndsWithAudioCapture) {
  auto child = listen({test::lightEnglish});
  server->kill();
  EXPECT_EQ(child->readRest(), "{\"audio\":\"lost\"}\n{\"error\":\"audio-capture\"}\n");
  EXPECT_EQ(child->wait(), 4);
  EXPECT_EQ(child->errors(), "");
}

TEST_P(RealBackend, SwitchingTheDefaultMovesACaptureThatFollowsIt) {
  auto child = listen({test::lightEnglish});
  server->setDefaultSource("mic_usb");
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  expectHeard(*child, "feed_usb");
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

TEST_P(RealBackend, ServerRestartedWithinASecondBringsCaptureBack) {
  auto child = listen({test::lightEnglish});
  server->restart();
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.front(), R"({"audio":"lost"})");
  for (auto& line : seen) EXPECT_EQ(json::parse(line).count("error"), 0u);
  expectHeard(*child, "feed_builtin");
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

// Restarted every ~1.75 s for as long as it runs, and never called "ok": only a
// buffer says capture is back.
TEST_P(RealBackend, MicrophoneThatDeliversNothingIsRestartedForeverAndStaysLost) {
  if (GetParam() == test::ServerKind::pipewire) {
    GTEST_SKIP() << "PipeWire has no source that opens and then delivers nothing: it drives "
                    "every source it opens, its pipe source plays silence while nobody writes, "
                    "and a source whose client is stopped wedges its PulseAudio server";
  }
  auto child = listen({test::lightEnglish, "mic_mute"});
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("lost"))) << child->errors();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // three restarts and more
  child->write("stop\n");
  EXPECT_EQ(child->readRest(), "") << "told ok, or ended, while nothing came";
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})"}));
}

TEST_P(RealBackend, UnpluggedMidUtteranceKeepsTheTextSoFar) {
  auto child = listen({test::lightEnglish, "mic_usb"});
  expectHeard(*child, "feed_usb");  // the model has loaded: partials come as it is said
  std::thread speaker([this] { server->play("feed_usb", test::goForward); });
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, [](const json& m) {  // "go forward", and the rest to come
    if (!m.contains("text")) return false;
    const auto words = test::wordsOf(m["text"]);
    return std::find(words.begin(), words.end(), "forward") != words.end();
  }));
  ASSERT_EQ(server->unplug("mic_usb"), 0);
  speaker.join();
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  // The words heard before the microphone went away reach the host as a final.
  const auto heard = test::wordsOf(json::parse(seen.back())["text"]);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), "go") << ::testing::PrintToString(seen);
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

// A server stopped with SIGSTOP answers nothing and fails nothing. Whatever
// capture is doing about it, "stop" ends the process within about one of the
// backend's 1 s deadlines: written as soon as capture is reported lost (a restart
// against the stopped server has just begun) and at later moments.
class StoppedServer : public ServerTest,
                      public ::testing::WithParamInterface<std::tuple<test::ServerKind, int>> {
 protected:
  void SetUp() override { startServer(std::get<0>(GetParam())); }
};

TEST_P(StoppedServer, StopEndsTheProcessWithinOneDeadline) {
  auto child = listen({test::lightEnglish});
  server->pause();
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("lost"))) << ::testing::PrintToString(seen);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::get<1>(GetParam())));
  auto start = Clock::now();
  child->write("stop\n");
  int code = child->waitBlocking();
  auto took = Clock::now() - start;
  server->resume();
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 1500ms) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(child->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(AfterCaptureWasLost, StoppedServer,
                         ::testing::Combine(::testing::ValuesIn(test::serverKinds),
                                            ::testing::Values(0, 700, 1400, 2100)),
                         [](const auto& info) {
                           return test::nameOf(std::get<0>(info.param)) + "After" +
                                  std::to_string(std::get<1>(info.param)) + "ms";
                         });

TEST_P(RealBackend, StoppedServerThatGoesOnBringsCaptureBack) {
  auto child = listen({test::lightEnglish, "mic_usb"});
  server->pause();
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("lost")));
  std::this_thread::sleep_for(1200ms);  // restarts fail against the stopped server meanwhile
  server->resume();
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  for (auto& line : seen) EXPECT_EQ(json::parse(line).count("error"), 0u) << line;
  expectHeard(*child, "feed_usb");
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

TEST_P(RealBackend, ServerThatStaysStoppedEndsWithAudioCapture) {
  auto child = listen({test::lightEnglish});
  server->pause();
  EXPECT_EQ(child->readRest(), "{\"audio\":\"lost\"}\n{\"error\":\"audio-capture\"}\n");
  EXPECT_EQ(child->wait(), 4);
  EXPECT_EQ(child->errors(), "");
  server->resume();
}

// Only the server's word that the bound source is gone moves capture to the
// default; a lookup that went unanswered leaves it bound. Counted as heard: tap
// buffers with sound while the recording plays into the bound source's feed.
TEST_P(RealBackend, BoundSourceOutlivesALookupTheServerDidNotAnswer) {
  linuxbackend::Pulse pulse(false);
  linuxbackend::PulseHardware hardware(pulse);
  linuxbackend::PulseEngine engine(hardware);
  platform::InputNode& node = engine.inputNode();
  auto usb = pulse.sourceByName("mic_usb");
  ASSERT_TRUE(usb);
  ASSERT_EQ(node.audioUnit()->setCurrentDevice(linuxbackend::sourceID(usb->index)),
            platform::noErr);
  ASSERT_GT(node.inputFormat(0).channelCount, 0u);  // connected, bound

  server->pause();
  EXPECT_EQ(node.inputFormat(0).channelCount, 0u);
  server->resume();

  platform::InputFormat format;
  for (auto until = Clock::now() + 10s; format.channelCount == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    format = node.inputFormat(0);
  }
  ASSERT_GT(format.channelCount, 0u);
  std::atomic<int> heard{0};
  node.installTap(0, 1024, {format.sampleRate, format.channelCount},
                  [&heard](const platform::AudioBuffer& b) {
                    for (std::uint32_t i = 0; i < b.frameLength; ++i) {
                      if (b.channels[0][i] != 0.0f) {
                        heard.fetch_add(1, std::memory_order_relaxed);
                        return;
                      }
                    }
                  });
  ASSERT_FALSE(engine.start());
  server->play("feed_usb", test::goForward);
  engine.stop();
  EXPECT_GT(heard.load(), 0);
}

// libpulse logs an error for a client configuration line it does not know, and
// PULSE_LOG=4 asks it for everything down to debug messages.
TEST_P(RealBackend, LibpulseNeverWritesToStandardError) {
  std::string config = server->socket() + ".client.conf";
  std::ofstream(config) << "no-such-setting = 1\n";
  setenv("PULSE_CLIENTCONFIG", config.c_str(), 1);
  setenv("PULSE_LOG", "4", 1);
  struct Unset {
    ~Unset() {
      unsetenv("PULSE_CLIENTCONFIG");
      unsetenv("PULSE_LOG");
    }
  } unset;
  ChildProcess list({VN_SPEECH, "--list"});
  EXPECT_NE(list.readRest(), "");
  EXPECT_EQ(list.wait(), 0);
  EXPECT_EQ(list.errors(), "");
  auto child = listen({test::lightEnglish});
  server->restart();  // lost, and back: reconnections
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

// An installation of the listener in a scratch folder beside the build's (hard
// links, so the executable finds it through /proc/self/exe), with a copy of the
// model in which `broken` is replaced by what `breakIt` writes.
class ScratchInstall {
 public:
  ScratchInstall(const std::string& broken,
                 const std::function<std::string(std::string)>& breakIt) {
    namespace fs = std::filesystem;
    const fs::path build = fs::path(VN_SPEECH).parent_path();
    root_ = build / ("scratch-install-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "models" / test::lightEnglish);
    for (const char* file :
         {"vn-speech", "vn-speech-listen.so", "libsherpa-onnx-c-api.so", "libonnxruntime.so"}) {
      fs::create_hard_link(build / file, root_ / file);
    }
    const fs::path model = fs::canonical(build / "models" / test::lightEnglish);
    for (const auto& e : fs::directory_iterator(model)) {
      const auto name = e.path().filename().string();
      if (name != broken) {
        fs::create_symlink(e.path(), root_ / "models" / test::lightEnglish / name);
      } else if (breakIt) {
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::ofstream(root_ / "models" / test::lightEnglish / name, std::ios::binary)
            << breakIt(bytes.str());
      }
    }
  }
  ~ScratchInstall() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string exe() const { return (root_ / "vn-speech").string(); }

 private:
  std::filesystem::path root_;
};

// Whatever the engine and its runtime would print of a model that does not load
// (a line each, at any log setting), and a tokens file that would end the
// process inside the engine, nothing reaches standard error, and the host sees
// the outcome the manifest allows: not supported at once, or no transcript.
TEST_P(RealBackend, EngineNeverWritesToStandardError) {
  auto scramble = [](std::string bytes) {
    for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = '#';
    return bytes;
  };
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(std::string)> breakIt;  // none: the file is missing
    enum { heard, deaf, unsupported } outcome;
  } cases[] = {
      {"healthy", "", nullptr, Case::heard},
      {"encoder scrambled", "encoder.onnx", scramble, Case::deaf},
      {"tokens not base64", "tokens.txt", scramble, Case::deaf},
      {"decoder missing", "decoder.int8.onnx", nullptr, Case::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchInstall install(c.file, c.breakIt);
    ChildProcess child({install.exe(), test::lightEnglish});
    if (c.outcome == Case::unsupported) {
      EXPECT_EQ(child.readRest(), "{\"error\":\"language-not-supported\"}\n");
      EXPECT_EQ(child.wait(), 2);
      EXPECT_EQ(child.errors(), "");
      continue;
    }
    ASSERT_EQ(child.readLine(), R"({"audio":"ok"})");
    ASSERT_EQ(child.readLine(), R"({"ready":true})");
    server->play("feed_builtin", test::goForward);
    std::vector<std::string> seen;
    if (c.outcome == Case::heard) {
      ASSERT_TRUE(readUntil(child, seen, isFinal)) << ::testing::PrintToString(seen);
      EXPECT_TRUE(test::isGoForward(json::parse(seen.back())["text"]));
    } else {
      // The recording is 3 s long: no transcript comes of it, partial or final.
      while (auto line = child.readLine(5000)) seen.push_back(*line);
      for (const auto& l : seen) EXPECT_FALSE(json::parse(l).contains("text")) << l;
    }
    child.write("stop\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.errors(), "");
  }
}

// Fires missed while the main thread was busy are skipped: the next fire keeps to
// the period's grid instead of running the missed ones back to back.
TEST(MainLoop, RepeatingTimerSkipsFiresMissedWhileBusy) {
  struct Done {};
  constexpr auto interval = 100ms;
  linuxbackend::AsioLoop loop;
  std::vector<Clock::time_point> fires;
  loop.repeatEvery(interval, [&fires, interval] {
    fires.push_back(Clock::now());
    if (fires.size() == 2) std::this_thread::sleep_for(interval * 7 / 2);
    if (fires.size() == 5) throw Done{};
  });
  EXPECT_THROW(loop.run(), Done);
  ASSERT_EQ(fires.size(), 5u);
  EXPECT_GE(fires[2] - fires[1], interval * 7 / 2);
  for (std::size_t i = 3; i < fires.size(); ++i) {
    EXPECT_GT(fires[i] - fires[i - 1], interval / 4) << "fire " << i << " ran back to back";
  }
}

// Spoken the moment the ready line is read, while the model may still be loading:
// nothing said after ready is lost.
TEST_P(RealBackend, SpeechRightAfterReadyIsTranscribed) {
  ChildProcess child({VN_SPEECH, test::lightEnglish});
  EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
  ASSERT_EQ(child.readLine(), R"({"ready":true})");
  expectHeard(child, "feed_builtin");
  child.write("stop\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}

using test::CpuShare;
using test::wordsOf;

// The finals' words while two sentences are played, one after the other.
std::vector<std::string> heardWords(SoundServer& server, CpuShare* share) {
  ChildProcess child({VN_SPEECH, test::lightEnglish});
  if (share != nullptr) share->add(child.pid());
  EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
  EXPECT_EQ(child.readLine(), R"({"ready":true})");
  const std::string dir = "/usr/share/pocketsphinx/test/data/librivox/";
  server.play("feed_builtin", dir + "sense_and_sensibility_01_austen_64kb-0880.wav");
  server.play("feed_builtin", dir + "sense_and_sensibility_01_austen_64kb-0870.wav");
  std::vector<std::string> words;
  // Until the decoder has caught up and is quiet. At a fifth of a core it may work
  // through a backlog for many seconds before its next line; once a final ends on
  // the reading's last word, a moment's quiet is enough.
  const int quietMs = share != nullptr ? 20000 : 6000;
  bool ended = false;
  while (auto line = child.readLine(ended ? 1000 : quietMs)) {
    auto m = json::parse(*line);
    if (isFinal(m)) {
      for (auto& w : wordsOf(m["text"])) words.push_back(w);
      ended = !words.empty() && words.back() == "them";
    }
  }
  child.write("stop\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
  return words;
}

// The words of `want` that `got` lacks, in order (a longest common subsequence).
std::size_t missing(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  return want.size() - test::wordsInOrder(got, want);
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

// The test sentence twice: with --speech-events each utterance's text comes
// between its started and its ended, its final after the ended; without the
// option no speech line at all.
TEST_P(RealBackend, SpeechEventsComeAroundEachUtteranceAndOnlyWithTheOption) {
  for (const bool option : {true, false}) {
    std::vector<std::string> args{VN_SPEECH, test::lightEnglish, ""};
    if (option) args.push_back("--speech-events");
    ChildProcess child(args);
    EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
    ASSERT_EQ(child.readLine(), R"({"ready":true})");
    std::vector<std::string> seen;
    int finals = 0, starts = 0;
    bool speaking = false, endedSinceFinal = false;
    for (int i = 0; i < 2; ++i) {
      server->play("feed_builtin", test::goForward);
      while (auto line = child.readLine(i == 0 ? 12000 : 4000)) {
        seen.push_back(*line);
        const json m = json::parse(*line);
        if (m.contains("speech")) {
          EXPECT_TRUE(option) << *line;
          EXPECT_EQ(m["speech"], speaking ? "ended" : "started") << joined(seen);
          speaking = m["speech"] == "started";
          starts += speaking ? 1 : 0;
          endedSinceFinal = endedSinceFinal || !speaking;
        } else if (m.contains("text") && option) {
          if (isFinal(m)) {
            EXPECT_TRUE(!speaking && endedSinceFinal) << joined(seen);
            endedSinceFinal = false;
          } else {
            EXPECT_TRUE(speaking || m["text"] == "") << joined(seen);
          }
        }
        if (isFinal(m)) {
          ++finals;
          EXPECT_TRUE(test::isGoForward(m["text"])) << joined(seen);
          break;
        }
      }
    }
    EXPECT_EQ(finals, 2) << joined(seen);
    if (option) {
      EXPECT_GE(starts, 2) << joined(seen);
    }
    child.write("stop\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.errors(), "");
  }
}

// Recognition itself varies from run to run, so both runs are measured against
// what was said; the slowed one may not miss more than a few words more (the
// decoder's timing changes what it hears: 12 against 9 seen on PipeWire, every
// word there but heard differently). A request cut while the decoder is behind
// used to lose the rest of its sentence.
TEST_P(RealBackend, DecoderFarBehindLosesNoWord) {
  if (test::sanitized) GTEST_SKIP() << "a sanitizer slows the decoder past what its ring holds";
  CpuShare share(20);
  if (!share.ok()) GTEST_SKIP() << "no cpu control group to slow the decoder with";
  const auto said = wordsOf(
      "he was not an ill disposed young man and mister john dashwood had then leisure to "
      "consider how much there might be prudently in his power to do for them");
  const auto reference = heardWords(*server, nullptr);
  const auto slowed = heardWords(*server, &share);
  EXPECT_LE(missing(slowed, said), missing(reference, said) + 4)
      << joined(slowed) << "\nagainst " << joined(reference);
}

// Words said twice in a row where they were said once.
std::size_t doubled(const std::vector<std::string>& got, const std::vector<std::string>& said) {
  auto count = [](const std::vector<std::string>& words) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < words.size(); ++i) n += words[i] == words[i - 1];
    return n;
  };
  const std::size_t inSaid = count(said), inGot = count(got);
  return inGot > inSaid ? inGot - inSaid : 0;
}

// The finals' words while four readings are played one after the other, the
// listener stopped for 1.3 s every 4 s meanwhile, as a machine that takes its
// processor away does (under the stall bound of 1.5 s).
std::vector<std::string> frozenHearing(SoundServer& server) {
  ChildProcess child({VN_SPEECH, test::lightEnglish});
  EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
  EXPECT_EQ(child.readLine(), R"({"ready":true})");
  std::atomic<bool> playing{true};
  std::thread freezer([&] {
    while (playing) {
      std::this_thread::sleep_for(2700ms);
      if (!playing) break;
      ::kill(child.pid(), SIGSTOP);
      std::this_thread::sleep_for(1300ms);
      ::kill(child.pid(), SIGCONT);
    }
  });
  const std::string dir = "/usr/share/pocketsphinx/test/data/librivox/";
  for (const char* reading : {"0880", "0870", "0890", "0920"}) {
    server.play("feed_builtin", dir + "sense_and_sensibility_01_austen_64kb-" + reading + ".wav");
  }
  playing = false;
  freezer.join();
  std::vector<std::string> words;
  while (auto line = child.readLine(6000)) {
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

// Frozen for moments shorter than the stall bound, the listener hears what it
// hears unfrozen: the audio waits in the server, the utterances go on across the
// host's cuts, and no word comes back doubled or garbled at a cut or a part's seam.
TEST_P(RealBackend, FrozenListenerHearsAsUnfrozen) {
  if (test::sanitized) GTEST_SKIP() << "a sanitizer slows the decoder past what it is frozen for";
  const auto said = wordsOf(
      "he was not an ill disposed young man and mister john dashwood had then leisure to "
      "consider how much there might be prudently in his power to do for them unless to be "
      "rather cold hearted and rather selfish is to be ill disposed had he married a more a "
      "amiable woman he might have been made still more respectable than he was");
  // Unfrozen, a word or none is heard wrong ("old disposed"); frozen, before a
  // request cut mid-word ended on whole words, 4 to 9 were, 2 or more of them
  // doubled. Before passes that heard the first words each their own way were
  // told, the text stood still and the host ended the sentence there, to hear
  // it again in full ("How do you marry", then "Had he married", 1 run in 6).
  // The model's own loop where a pass ends mid-word may still double one
  // ("young young man", 1 run in 6).
  const auto frozen = frozenHearing(*server);
  EXPECT_LE(test::wordErrors(frozen, said), 3u) << joined(frozen);
  EXPECT_LE(doubled(frozen, said), 1u) << joined(frozen);
}

long residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Speech and silence looped through a microphone: VN_SOAK_SECONDS long (60 by
// default; the long run is 1800).
TEST_P(RealBackend, SoakKeepsMemoryFlatAndEveryUtterance) {
  const char* env = std::getenv("VN_SOAK_SECONDS");
  const auto length = std::chrono::seconds(env ? std::atol(env) : 60);
  auto child = listen({test::lightEnglish});
  std::vector<std::string> lines;
  std::atomic<int> plays{0};
  std::atomic<bool> done{false};
  std::thread speaker([&] {
    auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      server->play("feed_builtin", test::goForward);
      ++plays;
      std::this_thread::sleep_for(std::chrono::seconds(3));  // silence between utterances
    }
    done = true;
  });
  // Memory warms up over the first utterances, and longer on a busy machine (the
  // passes come later and longer): growth is judged over the second half.
  const auto half = std::chrono::steady_clock::now() + length / 2;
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
      if (warm < 0 && finals >= 2 && std::chrono::steady_clock::now() >= half) {
        warm = residentKiB(child->pid());
      }
    }
  }
  speaker.join();
  long end = residentKiB(child->pid());
  EXPECT_EQ(finals, plays.load());
  EXPECT_GT(warm, 0);
  // AddressSanitizer holds freed memory in quarantine, so there resident memory
  // grows by design and says nothing about the listener.
  if (!test::addressSanitizer) {
    EXPECT_LT(end - warm, 4096) << "resident memory grew from " << warm << " KiB to " << end;
  }
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

// Speech from espeak-ng as a raw 16 kHz recording in a folder of its own, removed
// with it.
class Spoken {
 public:
  Spoken(const std::string& voice, const std::string& text) {
    char templ[] = "/tmp/vn-spoken-XXXXXX";
    dir_ = mkdtemp(templ);
    const std::string wav = dir_ + "/said.wav";
    path = dir_ + "/said.raw";
    ChildProcess speak({"/usr/bin/espeak-ng", "-v", voice, "-w", wav, text});
    speak.wait();
    ChildProcess convert(
        {"/usr/bin/sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", path});
    convert.wait();
  }
  ~Spoken() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path;

 private:
  std::string dir_;
};

const std::filesystem::path multilingual =
    std::filesystem::path(VN_SPEECH).parent_path() / "models" / "parakeet-tdt-0.6b-v3";

// The multilingual model serves the default language, a named Spanish tag and a
// language it lists that is not Spanish, which --report-choices tells; what is
// said in it comes back as a final.
TEST_P(RealBackend, MultilingualModelServesTheLanguagesItLists) {
  if (!std::filesystem::exists(multilingual / "manifest")) {
    GTEST_SKIP() << "no multilingual model in " << multilingual;
  }
  struct Case {
    std::vector<std::string> args;
    const char* language;  // told with --report-choices; none without
    const char* voice;
    const char* said;
  } cases[] = {
      {{}, nullptr, "es-419", "por favor envíame el informe antes del viernes"},
      {{"es-MX", "", "--report-choices"},
       "es-MX",
       "es-419",
       "mañana vamos a visitar a mis abuelos en el campo"},
      {{"de-DE", "", "--report-choices"},
       "de-DE",
       "de",
       "ich möchte gerne ein glas wasser trinken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const Spoken spoken(c.voice, c.said);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), VN_SPEECH);
    ChildProcess child(args);
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(child, seen, [](const json& m) { return m.contains("ready"); }))
        << ::testing::PrintToString(seen);
    if (c.language != nullptr) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), json{{"language", c.language}}.dump()),
                seen.end())
          << ::testing::PrintToString(seen);
    }
    // Said right after ready, while the model loads: the audio waits for it.
    server->play("feed_builtin", spoken.path);
    seen.clear();
    ASSERT_TRUE(readUntil(child, seen, isFinal)) << ::testing::PrintToString(seen);
    const auto want = wordsOf(c.said, c.voice);  // in the voice's language
    const auto got = wordsOf(json::parse(seen.back())["text"], c.voice);
    EXPECT_GE(test::wordsInOrder(got, want) + 1, want.size()) << ::testing::PrintToString(seen);
    child.write("stop\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.errors(), "");
  }
}

// A private server of each kind for the test.
class EachServer : public ::testing::TestWithParam<test::ServerKind> {
 protected:
  void SetUp() override {
    if (auto why = test::unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    server = std::make_unique<SoundServer>(GetParam());
  }
  std::unique_ptr<SoundServer> server;
};

std::string serverName(const ::testing::TestParamInfo<test::ServerKind>& info) {
  return test::nameOf(info.param);
}

// A host that has stopped reading, its pipe full, says "stop" while speech plays:
// the process ends with 0 though its lines can never be written.
TEST_P(EachServer, StopEndsTheProcessWhoseOutputIsFull) {
  ChildProcess child({VN_SPEECH, test::lightEnglish}, false, ChildProcess::OutputPipe::full);
  std::thread speaker([this] { server->play("feed_builtin", test::goForward); });
  for (int i = 0; i < 2000 && !child.blockedWritingOutput(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(child.blockedWritingOutput());
  child.write("stop\n");
  EXPECT_EQ(child.wait(), 0);  // a hung process fails after the safety limit
  speaker.join();
  std::istringstream rest(child.readRest());
  for (std::string line; std::getline(rest, line);) {
    EXPECT_TRUE(line.empty() || json::accept(line)) << line;
  }
  EXPECT_EQ(child.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, EachServer, ::testing::ValuesIn(test::serverKinds), serverName);

INSTANTIATE_TEST_SUITE_P(EachServer, RealBackend, ::testing::ValuesIn(test::serverKinds),
                         test::ServerName());

TEST(NoSoundServer, ListIsEmpty) {
  setenv("PULSE_SERVER", "unix:/nonexistent/vn-speech-test", 1);
  ChildProcess child({VN_SPEECH, "--list"});
  EXPECT_EQ(child.readRest(), "{\"mics\":[]}\n");
  EXPECT_EQ(child.wait(), 0);
  unsetenv("PULSE_SERVER");
}

// Microphones unplugged and plugged back, as their modules unloaded and loaded.
class Replug : public ::testing::TestWithParam<test::ServerKind> {
 protected:
  void SetUp() override {
    if (auto why = test::unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    server.emplace(GetParam());
  }
  // "stop" ends the listener with 0 and nothing on standard error.
  void expectStopped(ChildProcess& child) {
    child.write("stop\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.errors(), "");
  }
  struct Module {
    std::string name, args;
  };
  // Unloads the module of a source; returns what loads it again.
  Module unplug(const std::string& source) {
    std::string list;
    server->pactl({"list", "short", "modules"}, &list);
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
      if (line.find("source_name=" + source + " ") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string index;
      Module m;
      std::getline(fields, index, '\t');
      std::getline(fields, m.name, '\t');
      std::getline(fields, m.args, '\t');
      EXPECT_EQ(server->pactl({"unload-module", index}), 0) << source;
      return m;
    }
    ADD_FAILURE() << "no module for " << source;
    return {};
  }
  // Loads a module back; returns how long until capture records from `source`.
  std::chrono::duration<double> plugBack(const Module& m, const std::string& source) {
    EXPECT_EQ(server->pactl({"load-module", m.name, m.args}), 0) << m.name << " " << m.args;
    return untilCaptureOn(source);
  }
  // How long from now until capture records from `source`.
  std::chrono::duration<double> untilCaptureOn(const std::string& source) {
    auto loaded = Clock::now();
    while (Clock::now() - loaded < 10s) {
      std::string sources, outputs;
      server->pactl({"list", "short", "sources"}, &sources);
      server->pactl({"list", "short", "source-outputs"}, &outputs);
      std::string index;
      std::istringstream in(sources);
      for (std::string line; std::getline(in, line);) {
        if (line.find("\t" + source + "\t") != std::string::npos)
          index = line.substr(0, line.find('\t'));
      }
      std::istringstream out(outputs);
      for (std::string line; std::getline(out, line);) {
        std::istringstream fields(line);
        std::string output, from;
        std::getline(fields, output, '\t');
        std::getline(fields, from, '\t');
        if (!index.empty() && from == index) return Clock::now() - loaded;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "capture never recorded from " << source;
    return 10s;
  }
  // Reads up to and with the next "ok", expecting "lost" before it and nothing
  // else; then expects the test sentence heard.
  void expectBackAndHeard(ChildProcess& child, const std::string& feed) {
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
    expectHeard(child, feed, seen);
  }
  // Plays the test sentence into `feed` and expects it as the next final, with no
  // error on the way.
  void expectHeard(ChildProcess& child, const std::string& feed, std::vector<std::string>& seen) {
    server->play(feed, test::goForward);
    ASSERT_TRUE(readUntil(child, seen, isFinal)) << ::testing::PrintToString(seen);
    EXPECT_TRUE(test::isGoForward(json::parse(seen.back())["text"]))
        << ::testing::PrintToString(seen);
    for (auto& line : seen) EXPECT_EQ(json::parse(line).count("error"), 0u) << line;
  }
  // How long capture took to reach the microphone, kept with the test's results.
  void report(const char* key, std::chrono::duration<double> took) {
    std::printf("%s on %s: %.3f s\n", key, test::nameOf(GetParam()).c_str(), took.count());
    RecordProperty(key, std::to_string(took.count()));
  }
  std::optional<SoundServer> server;
};

TEST_P(Replug, TheNamedMicrophoneReturnsAndCaptureGoesBackToIt) {
  auto child = startListener({test::lightEnglish, "mic_usb"});
  Module usb = unplug("mic_usb");
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  std::this_thread::sleep_for(2s);
  report("secondsToMicUsbAfterReplug", plugBack(usb, "mic_usb"));
  expectBackAndHeard(*child, "feed_usb");
  expectStopped(*child);
}

// With the only microphone gone, the server makes a monitor the default: what
// the machine plays is never recorded for it, capture waits, lost, until a
// microphone is back.
TEST_P(Replug, TheOnlyMicrophoneIsLostUntilPluggedBack) {
  for (const char* mic : {"mic_usb", "mic_bt", "mic_mute"}) unplug(mic);
  auto child = startListener({test::lightEnglish});
  Module builtIn = unplug("mic_builtin");
  EXPECT_EQ(child->readLine(), R"({"audio":"lost"})");
  server->play("feed_usb", test::goForward);  // what the machine plays goes unheard
  EXPECT_EQ(child->readLine(2000), std::nullopt);
  EXPECT_TRUE(child->running());
  report("secondsToMicBuiltinAfterReplug", plugBack(builtIn, "mic_builtin"));
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"ok"})"}));
  expectHeard(*child, "feed_builtin", seen);
  expectStopped(*child);
}

TEST_P(Replug, NoMicrophoneAtAllEndsWithAudioCapture) {
  for (const char* mic : {"mic_builtin", "mic_usb", "mic_bt", "mic_mute"}) unplug(mic);
  ChildProcess child({VN_SPEECH, test::lightEnglish});
  EXPECT_EQ(child.readRest(), "{\"error\":\"audio-capture\"}\n");
  EXPECT_EQ(child.wait(), 4);
  EXPECT_EQ(child.errors(), "");
}

// Named by the host, a monitor is captured: its microphone gone, what plays into
// its sink is heard.
TEST_P(Replug, ANamedMonitorIsCaptured) {
  unplug("mic_usb");
  auto child = startListener({test::lightEnglish, "feed_usb.monitor"});
  std::vector<std::string> seen;
  expectHeard(*child, "feed_usb", seen);
  expectStopped(*child);
}

// Stopped right after the last word, before any pause could end the sentence,
// the listener still writes its final before it exits.
TEST_P(Replug, FinalOnStopWritesTheLastSentence) {
  const std::string cut = server->dir() + "/goforward-cut.raw";
  {
    std::ifstream in(test::goForward, std::ios::binary);
    std::vector<char> speech(73600);  // 2.3 s: the words, no pause after them
    in.read(speech.data(), static_cast<std::streamsize>(speech.size()));
    std::ofstream(cut, std::ios::binary).write(speech.data(), in.gcount());
  }
  auto child = startListener({test::lightEnglish, "", "--final-on-stop"});
  // A first sentence heard whole: the model has loaded behind the ready line.
  server->play("feed_builtin", test::goForward);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  seen.clear();
  server->play("feed_builtin", cut);
  child->write("stop\n");
  const auto stopped = Clock::now();
  while (auto line = child->readLine()) seen.push_back(*line);
  EXPECT_EQ(child->wait(), 0);
  const std::chrono::duration<double> took = Clock::now() - stopped;
  std::printf("exit after stop on %s: %.3f s\n", test::nameOf(GetParam()).c_str(), took.count());
  EXPECT_LT(took, 1500ms);
  ASSERT_FALSE(seen.empty());
  auto last = json::parse(seen.back());
  EXPECT_TRUE(isFinal(last)) << ::testing::PrintToString(seen);
  EXPECT_GE(test::wordsInOrder(test::wordsOf(last.value("text", "")), {"go", "forward", "ten"}), 2u)
      << ::testing::PrintToString(seen);
  EXPECT_EQ(child->errors(), "");
  std::filesystem::remove(cut);
}

// A restarted server takes its socket before its microphones, so a listener
// may be back before the one it was asked for: capture ends on it all the same.
TEST_P(Replug, AfterAServerRestartCaptureIsOnTheNamedMicrophone) {
  auto child = startListener({test::lightEnglish, "mic_usb"});
  server->restart();
  untilCaptureOn("mic_usb");
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  expectHeard(*child, "feed_usb", seen);
  expectStopped(*child);
}

INSTANTIATE_TEST_SUITE_P(Servers, Replug, ::testing::ValuesIn(test::serverKinds),
                         [](const ::testing::TestParamInfo<test::ServerKind>& info) {
                           return test::nameOf(info.param);
                         });

}  // namespace
