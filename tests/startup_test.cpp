#include <unistd.h>

#include <thread>

#include "support.h"

namespace {
using namespace test;
using Mode = sim::SimPermissions::Mode;

class Startup : public SimTest {
 protected:
  Startup() { addBuiltInMic(m); }
};

TEST_F(Startup, ArgumentsFillLangAndWantedMic) {
  struct Case {
    std::vector<std::string> args;
    std::string lang, wantedMic;
    host::Options options{};
  };
  const Case cases[] = {
      {{}, "es-AR", ""},
      {{"en-US"}, "en-US", ""},
      {{"", ""}, "", ""},
      {{"--LIST", "mic-1"}, "--LIST", "mic-1"},
      {{"-list", "mic", "extra", "more"}, "-list", "mic"},
      {{"es-AR", "--list"}, "es-AR", "--list"},
      // Options from the third argument on; unknown and near-miss words ignored.
      {{"en-US", "", "--on-device"}, "en-US", "", {.onDevice = true}},
      {{"en-US", "m", "--echo-cancel", "x", "--on-device"},
       "en-US",
       "m",
       {.onDevice = true, .echoCancel = true}},
      {{"en-US", "m", "--bogus", "-echo-cancel", "--ON-DEVICE", "--echo-cancel=1"}, "en-US", "m"},
      {{"en-US", "m", "--final-on-stop", "--report-choices"},
       "en-US",
       "m",
       {.finalOnStop = true, .reportChoices = true}},
      // One of them in the microphone's place is that option, with the default
      // microphone; any other word there is a microphone.
      {{"en-US", "--report-choices"}, "en-US", "", {.reportChoices = true}},
      {{"en-US", "--on-device", "--report-choices"},
       "en-US",
       "",
       {.onDevice = true, .reportChoices = true}},
      {{"en-US", "--final-on-stop", "--bogus"}, "en-US", "", {.finalOnStop = true}},
      {{"en-US", "", "--speech-events"}, "en-US", "", {.speechEvents = true}},
      {{"en-US", "--speech-events", "--Speech-Events"}, "en-US", "", {.speechEvents = true}},
      {{"--on-device", "--echo-cancel"}, "--on-device", "", {.echoCancel = true}},
      {{"en-US", "--report-choices=1", "--on-device"},
       "en-US",
       "--report-choices=1",
       {.onDevice = true}},
      {{"en-US", "--ON-DEVICE"}, "en-US", "--ON-DEVICE"},
      {{"en-US", "-on-device"}, "en-US", "-on-device"},
  };
  for (const auto& c : cases) {
    m.permissions.mode = Mode::whenTold;  // nothing past the arguments happens
    runMain(c.args);
    const std::string args = ::testing::PrintToString(c.args);
    EXPECT_EQ(host::lang, c.lang) << args;
    EXPECT_EQ(host::wantedMic, c.wantedMic) << args;
    EXPECT_EQ(host::options.onDevice, c.options.onDevice) << args;
    EXPECT_EQ(host::options.echoCancel, c.options.echoCancel) << args;
    EXPECT_EQ(host::options.finalOnStop, c.options.finalOnStop) << args;
    EXPECT_EQ(host::options.reportChoices, c.options.reportChoices) << args;
    EXPECT_EQ(host::options.speechEvents, c.options.speechEvents) << args;
    EXPECT_EQ(m.permissions.speechAsked, 1);
    m.permissions.speechAsked = 0;
  }
  EXPECT_EQ(out.text(), "");
}

TEST_F(Startup, ListModeWritesTheListAndExitsWithoutAskingAnything) {
  runMain({"--list", "extra"});
  EXPECT_EQ(exitCode(), 0);
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_EQ(out.messages()[0]["mics"].size(), 1u);
  EXPECT_EQ(m.permissions.speechAsked, 0);
}

TEST_F(Startup, SuccessWritesOkThenReadyThenTicks) {
  runMain({});
  m.loop.runUntilIdle();
  EXPECT_EQ(out.lines(), (std::vector<std::string>{R"({"audio":"ok"})", R"({"ready":true})"}));
  ASSERT_TRUE(host::listener);
  EXPECT_EQ(m.speech.asked, (std::vector<std::string>{"es-AR", "(default)"}));
  // Ticks every 0.25 s: the microphone hears only silence, and the empty request is
  // renewed silently after 50 s.
  m.loop.runFor(60s);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "silent"}));
  EXPECT_EQ(out.lines().size(), 3u);
  EXPECT_EQ(m.speech.requests.size(), 2u);
  EXPECT_FALSE(exitCode());
}

struct Refusal {
  const char* what;
  int status;
  bool granted;
  std::map<std::string, bool> languages;
  std::optional<bool> defaultRecognizer;
  const char* error;
  int code;
  int microphoneAsked;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class StartupFailures : public Startup, public ::testing::WithParamInterface<Refusal> {};

TEST_P(StartupFailures, WriteOnlyTheErrorAndExit) {
  const Refusal& r = GetParam();
  m.permissions.status = r.status;
  m.permissions.granted = r.granted;
  m.speech.languages = r.languages;
  m.speech.defaultAvailable = r.defaultRecognizer;
  m.speech.onDevice = false;  // nothing to fall back on
  runMain({"es-AR"});
  m.loop.runFor(1s);
  EXPECT_EQ(out.lines(), std::vector<std::string>{std::string(R"({"error":")") + r.error + "\"}"});
  EXPECT_EQ(exitCode(), r.code);
  EXPECT_EQ(linesAtExit(), 1);
  EXPECT_EQ(m.permissions.microphoneAsked, r.microphoneAsked);
  EXPECT_FALSE(host::listener);
}

INSTANTIATE_TEST_SUITE_P(
    Chain, StartupFailures,
    ::testing::Values(
        Refusal{"not determined", 0, true, {}, true, "not-allowed", 3, 0},
        Refusal{"denied", 1, true, {}, true, "not-allowed", 3, 0},
        Refusal{"restricted", 2, true, {}, true, "not-allowed", 3, 0},
        Refusal{"unknown status", 7, true, {}, true, "not-allowed", 3, 0},
        Refusal{"microphone refused", 3, false, {}, true, "not-allowed", 3, 1},
        Refusal{"no recogniser at all", 3, true, {}, std::nullopt, "language-not-supported", 2, 1},
        Refusal{"default unavailable", 3, true, {}, false, "language-not-supported", 2, 1},
        // An unavailable recogniser for lang does not fall back to the default one.
        Refusal{
            "lang unavailable", 3, true, {{"es-AR", false}}, true, "language-not-supported", 2, 1}),
    ByWhat());

TEST_F(Startup, CaptureThatCannotStartWritesOnlyAudioCapture) {
  m.hardware.devices.clear();  // no microphone: the input format has rate 0
  runMain({});
  m.loop.runFor(1s);
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"error":"audio-capture"})"});
  EXPECT_EQ(exitCode(), 4);
  EXPECT_FALSE(host::listener);
}

TEST_F(Startup, StopDuringAChainStepExitsAfterIt) {
  m.permissions.mode = Mode::whenTold;
  runMain({});
  m.permissions.pendingSpeech(3);
  m.loop.runUntilIdle();
  // Access is granted and, before that step runs, the reader posts the exit.
  m.permissions.pendingMicrophone(true);
  m.loop.post([&] { m.process.exit(0); });
  m.loop.runUntilIdle();
  EXPECT_EQ(out.lines(), (std::vector<std::string>{R"({"audio":"ok"})", R"({"ready":true})"}));
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(linesAtExit(), 2);
}

TEST_F(Startup, StopBeforeAuthorisationIsAnsweredExitsSilently) {
  m.permissions.mode = Mode::whenTold;
  runMain({});
  m.loop.post([&] { m.process.exit(0); });
  m.loop.runUntilIdle();
  m.permissions.pendingSpeech(3);  // the answer comes too late to matter
  m.loop.runFor(1s);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(m.permissions.microphoneAsked, 0);
}

// A host that stopped reading leaves the main thread blocked in a write, and the
// exit that "stop" or end of input posts never runs there: the process ends a
// second later all the same, with 0, writing nothing more.
class StopWhileBlocked : public Startup, public ::testing::WithParamInterface<std::string> {};

TEST_P(StopWhileBlocked, EndsTheProcessWithinASecond) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "r");
  host::setControlInput(in);
  runMain({"en-US"});
  m.loop.runUntilIdle();
  ASSERT_EQ(out.lines().size(), 2u);
  m.loop.blockMain(true);
  const std::string& input = GetParam();
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  for (int i = 0; i < 5000 && m.loop.pending() == 0; ++i) {
    std::this_thread::sleep_for(1ms);  // waits for the reader thread, not a threshold
  }
  ASSERT_GT(m.loop.pending(), 0u) << "the reader never asked for the exit";
  m.loop.runFor(999ms);
  EXPECT_FALSE(m.loop.halted());
  m.loop.runFor(2ms);
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(out.lines().size(), 2u);  // no tick ran: no "silent", nothing else
  std::fclose(in);
}

INSTANTIATE_TEST_SUITE_P(Input, StopWhileBlocked, ::testing::Values("stop\n", ""),
                         [](const auto& info) {
                           return std::string(info.param.empty() ? "EndOfInput" : "Stop");
                         });

TEST_F(Startup, PermissionAnswersFromOtherThreadsArePostedToTheMainQueue) {
  m.permissions.mode = Mode::onThread;
  runMain({"en-US"});
  for (int i = 0; i < 500 && !host::listener; ++i) {
    std::this_thread::sleep_for(1ms);  // waits for the platform's threads, not a threshold
    m.loop.runUntilIdle();
  }
  EXPECT_EQ(out.lines(), (std::vector<std::string>{R"({"audio":"ok"})", R"({"ready":true})"}));
}

}  // namespace
