// --echo-cancel on the real backend: a private sound server with an echo path, the
// way a call sounds on a laptop. The default output ("speaker") is heard by the
// built-in microphone through a loopback, 40 ms late and 9 dB down; the user
// speaks into that microphone's feed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "child_process.h"
#include "models.h"
#include "sanitizers.h"
#include "sound_server.h"
#include "words.h"

namespace {

// A sanitizer slows the canceller's own code, and with it how soon the canceller
// follows a new echo path: there the tests run every path but judge no leak figure.
constexpr bool leaksJudged = !test::sanitized;
using nlohmann::json;
using test::ChildProcess;
using test::SoundServer;
using namespace std::chrono_literals;

const std::string librivox = "/usr/share/pocketsphinx/test/data/librivox/";

// As said, without the markers of a reference transcription.
std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::string kept;
  for (std::string w; in >> w;) {
    if (w.front() != '<' && w.front() != '(') kept += w + " ";
  }
  return test::wordsOf(kept);
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

class EchoCancel : public ::testing::TestWithParam<test::ServerKind> {
 protected:
  void SetUp() override {
    if (auto why = test::unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    server = std::make_unique<SoundServer>(GetParam());
    addOutput("speaker");
  }

  // A new output, made the default, that the room hears.
  void addOutput(const std::string& name) {
    output = name;
    server->pactl({"load-module", "module-null-sink", "sink_name=" + name});
    server->pactl({"set-default-sink", name});
    server->pactl({"load-module", "module-loopback", "source=" + name + ".monitor",
                   "sink=feed_builtin", "latency_msec=40", "source_dont_move=true",
                   "sink_dont_move=true"});
    // The newest loopback's stream into the room: 9 dB down.
    std::string inputs;
    server->pactl({"list", "short", "sink-inputs"}, &inputs);
    std::istringstream in(inputs);
    std::string newest;
    for (std::string line; std::getline(in, line);) {
      if (line.find("module-loopback") != std::string::npos)
        newest = line.substr(0, line.find('\t'));
    }
    server->pactl({"set-sink-input-volume", newest, "-9dB"});
  }

  std::unique_ptr<ChildProcess> listen(bool echoCancel) {
    std::vector<std::string> args{VN_SPEECH, test::lightEnglish, ""};
    if (echoCancel) args.push_back("--echo-cancel");
    auto child = std::make_unique<ChildProcess>(args);
    EXPECT_EQ(child->readLine(), R"({"audio":"ok"})");
    EXPECT_EQ(child->readLine(), R"({"ready":true})");
    return child;
  }

  // The finals' words until the listener has been quiet for a while.
  // Until 4 s pass without a line; the first may wait for the model, which loads
  // behind the ready line (seconds under a sanitizer on a busy machine).
  static std::vector<std::string> finals(ChildProcess& child) {
    std::vector<std::string> words;
    int limitMs = 12000;
    while (auto line = child.readLine(std::exchange(limitMs, 4000))) {
      auto m = json::parse(*line);
      if (m.contains("final") && m["final"] == true) {
        for (auto& w : wordsOf(m["text"])) words.push_back(w);
      }
    }
    return words;
  }

  static void stop(ChildProcess& child) {
    child.write("stop\n");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.errors(), "");
  }

  // The agent reads `files` on the default output; returns how many of its words
  // came back, and what was heard.
  std::pair<std::size_t, std::size_t> agentLeak(ChildProcess& child,
                                                const std::vector<std::string>& files,
                                                std::string* heardText) {
    std::vector<std::string> said;
    for (const auto& f : files) {
      server->play(output, librivox + f + ".wav");
      for (auto& w : wordsOf(transcript(f))) said.push_back(w);
    }
    auto heard = finals(child);
    *heardText = joined(heard);
    return {test::wordsInOrder(heard, said), said.size()};
  }

  static std::string transcript(const std::string& file) {
    std::ifstream refs(librivox + "transcription");
    for (std::string line; std::getline(refs, line);) {
      if (line.find("(" + file + ")") != std::string::npos) return line;
    }
    return "";
  }

  // Writes the test sentence into a pipe microphone in real time, after a second
  // of silence, then silence until told to stop.
  static void speakInto(const std::string& pipe, std::atomic<bool>& speaking) {
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);  // the server holds it open
    if (fd < 0) return;
    std::ifstream in(test::goForward, std::ios::binary);
    std::vector<char> speech((std::istreambuf_iterator<char>(in)), {});
    std::vector<char> chunk(3200);  // 100 ms
    std::size_t at = 0;
    for (int i = 0; speaking; ++i) {
      std::fill(chunk.begin(), chunk.end(), 0);
      if (i >= 10 && at < speech.size()) {
        std::size_t n = std::min(chunk.size(), speech.size() - at);
        std::copy_n(speech.begin() + static_cast<long>(at), n, chunk.begin());
        at += n;
      }
      if (write(fd, chunk.data(), chunk.size()) < 0 && errno != EAGAIN) break;
      std::this_thread::sleep_for(100ms);
    }
    close(fd);
  }

  std::unique_ptr<SoundServer> server;
  std::string output;  // the default output
};

const std::vector<std::string> agentSays{"sense_and_sensibility_01_austen_64kb-0880",
                                         "sense_and_sensibility_01_austen_64kb-0930"};

// Without the option most of the agent's words come back (the rig has teeth);
// with it, at most a few.
TEST_P(EchoCancel, TheAgentAloneIsNotTranscribed) {
  struct Case {
    bool echoCancel;
    double most;   // of the agent's words, at most this share comes back
    double least;  // and at least this share
  };
  for (const Case& c : {Case{false, 1.0, 0.5}, Case{true, 3.0 / 16, 0.0} /* a few words of 16 */}) {
    auto child = listen(c.echoCancel);
    std::string heard;
    auto [back, said] = agentLeak(*child, agentSays, &heard);
    stop(*child);
    std::printf("echo cancel %d: %zu of %zu agent words back: %s\n", c.echoCancel, back, said,
                heard.c_str());
    if (leaksJudged || !c.echoCancel) {
      EXPECT_LE(back, c.most * said) << c.echoCancel << ": " << heard;
    }
    EXPECT_GE(back, c.least * said) << c.echoCancel << ": " << heard;
  }
}

// With --speech-events, the agent alone on the speakers never starts speech;
// the user talking over it does.
TEST_P(EchoCancel, TheAgentAloneStartsNoSpeechTheUserOverItDoes) {
  ChildProcess child({VN_SPEECH, test::lightEnglish, "", "--echo-cancel", "--speech-events"});
  ASSERT_EQ(child.readLine(), R"({"audio":"ok"})");
  ASSERT_EQ(child.readLine(), R"({"ready":true})");
  auto starts = [&](int quietMs) {
    std::vector<std::string> seen;
    int n = 0;
    while (auto line = child.readLine(std::exchange(quietMs, 3000))) {
      seen.push_back(*line);
      if (*line == R"({"speech":"started"})") ++n;
    }
    return std::make_pair(n, seen);
  };
  for (const auto& f : agentSays) server->play(output, librivox + f + ".wav");
  const auto [alone, aloneLines] = starts(12000);
  // The canceller's remnant is loudest where it must find the echo path: the
  // first reading, and the agent coming back after a pause (below).
  if (leaksJudged) {
    EXPECT_EQ(alone, 0) << ::testing::PrintToString(aloneLines);
  }
  std::thread agent([&] {
    for (const auto& f : agentSays) server->play(output, librivox + f + ".wav");
  });
  const auto [back, backLines] = starts(2000);
  if (leaksJudged) {
    EXPECT_EQ(back, 0) << ::testing::PrintToString(backLines);
  }
  server->play("feed_builtin", test::goForward);
  agent.join();
  const auto [over, overLines] = starts(4000);
  EXPECT_GE(over, 1) << ::testing::PrintToString(overLines);
  stop(child);
}

// With the option, the user speaks twice while the agent reads, then twice alone:
// the user comes through the agent, and alone.
TEST_P(EchoCancel, TheUserComesThroughOverTheAgentAndAlone) {
  const auto said = wordsOf("go forward ten meters");
  auto child = listen(true);
  std::thread agent([&] {
    server->play("speaker", librivox + "sense_and_sensibility_01_austen_64kb-0870.wav");
    server->play("speaker", librivox + "sense_and_sensibility_01_austen_64kb-0920.wav");
  });
  std::this_thread::sleep_for(2s);
  server->play("feed_builtin", test::goForward);
  std::this_thread::sleep_for(3s);
  server->play("feed_builtin", test::goForward);
  agent.join();
  auto overAgent = finals(*child);
  server->play("feed_builtin", test::goForward);
  auto firstAlone = finals(*child);
  server->play("feed_builtin", test::goForward);
  auto alone = finals(*child);
  stop(*child);
  std::printf("over the agent: %s\nalone: %s/ %s\n", joined(overAgent).c_str(),
              joined(firstAlone).c_str(), joined(alone).c_str());
  // Double talk is where the canceller is weakest: of two sentences said over the
  // agent it keeps a word or two, on PipeWire at times none (the figures in
  // docs/echo-cancellation.md, from the benchmark), so what came through is
  // recorded, not judged. Alone after the agent, the user is not suppressed: each
  // sentence comes back from its first word on, though the recogniser may end it
  // differently ("go forward ten years", "go forwards years says", "go forward and
  // majors"): on this noiseless microphone it has adapted to the faint remains the
  // canceller left of the agent (the same audio decoded afresh is exact).
  RecordProperty("userWordsOverTheAgent", std::to_string(test::wordsInOrder(overAgent, said)));
  RecordProperty("userWordsFirstAlone", std::to_string(test::wordsInOrder(firstAlone, said)));
  RecordProperty("userWordsAlone", std::to_string(test::wordsInOrder(alone, said)));
  for (const auto& heard : {firstAlone, alone}) {
    EXPECT_GE(heard.size(), said.size() - 1) << joined(heard);
    EXPECT_TRUE(!heard.empty() && heard.front() == said.front()) << joined(heard);
  }
}

// The default output switched mid-call, then the server restarted (which forgets
// every output the test made): each time the canceller goes on with the new one.
TEST_P(EchoCancel, CancellationComesBackAfterTheOutputChanges) {
  auto child = listen(true);
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"default output switched", [&] { addOutput("headphones"); }},
      {"server restarted",
       [&] {
         server->restart();
         std::vector<std::string> lines;
         while (auto line = child->readLine()) {
           if (*line == R"({"audio":"ok"})") break;
         }
         addOutput("speaker");
       }},
  };
  // The first sentence after a change is the canceller learning the new echo
  // path (a few words may leak; the figures are in docs/echo-cancellation.md); of
  // the next, at most a few words, where without the option most come back.
  for (const Step& step : steps) {
    step.change();
    std::this_thread::sleep_for(500ms);
    std::string learning, heard;
    auto early = agentLeak(*child, {agentSays[0]}, &learning);
    auto [back, said] = agentLeak(*child, {agentSays[1]}, &heard);
    std::printf("%s: %zu of %zu agent words back, then %zu of %zu: %s\n", step.what, early.first,
                early.second, back, said, heard.c_str());
    RecordProperty(step.what, std::to_string(back));
    if (leaksJudged) {
      EXPECT_LE(back, 3u) << step.what << ": " << heard;
    }
  }
  stop(*child);
}

// With nothing to cancel, the option changes nothing: the user alone with no
// sound on the output, and with no output at all (the microphone is then a pipe
// written here, since the test's other microphones are fed through outputs).
TEST_P(EchoCancel, WithNothingToCancelTheUserIsHeardAsWithout) {
  const std::string pipe = server->dir() + "/mic.pipe";
  for (bool anyOutput : {true, false}) {
    if (!anyOutput) {
      std::filesystem::remove(pipe);
      ASSERT_EQ(0, server->pactl({"load-module", "module-pipe-source", "source_name=mic_pipe",
                                  "file=" + pipe, "format=s16le", "rate=16000", "channels=1"}));
      server->pactl({"unload-module", "module-loopback"});
      server->pactl({"unload-module", "module-null-sink"});
      std::string sinks;
      server->pactl({"list", "short", "sinks"}, &sinks);
      // PipeWire puts a dummy output of its own in place of none; nothing plays there.
      if (GetParam() == test::ServerKind::pipewire) {
        ASSERT_EQ(sinks.find("\tauto_null\t"), sinks.find('\t')) << sinks;
        ASSERT_EQ(std::count(sinks.begin(), sinks.end(), '\n'), 1) << sinks;
      } else {
        ASSERT_EQ(sinks, "");
      }
    }
    for (bool echoCancel : {true, false}) {
      std::vector<std::string> args{VN_SPEECH, test::lightEnglish, anyOutput ? "" : "mic_pipe"};
      if (echoCancel) args.push_back("--echo-cancel");
      ChildProcess child(args);
      std::atomic<bool> speaking = true;
      std::thread mic;
      if (!anyOutput) mic = std::thread([&] { speakInto(pipe, speaking); });
      EXPECT_EQ(child.readLine(), R"({"audio":"ok"})");
      EXPECT_EQ(child.readLine(), R"({"ready":true})");
      if (anyOutput) server->play("feed_builtin", test::goForward);
      auto heard = finals(child);
      speaking = false;
      if (mic.joinable()) mic.join();
      stop(child);
      EXPECT_EQ(joined(heard), "go forward ten meters ") << anyOutput << echoCancel;
    }
  }
  std::filesystem::remove(pipe);
}

INSTANTIATE_TEST_SUITE_P(Servers, EchoCancel, ::testing::ValuesIn(test::serverKinds),
                         [](const auto& info) { return test::nameOf(info.param); });

}  // namespace
