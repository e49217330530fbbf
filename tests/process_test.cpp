// The built executables, run as the host runs them: pipes, lines, exit codes.
#include "child_process.h"
#include "support.h"

namespace {
using test::ChildProcess;

#ifndef __APPLE__
// vn-speech itself talks to the sound server: here there is none to talk to.
const bool noSoundServer = setenv("PULSE_SERVER", "unix:/nonexistent/vn-speech-test", 1) == 0;
#endif

const std::string ok = R"({"audio":"ok"})";
const std::string ready = R"({"ready":true})";

#ifndef __APPLE__
TEST(Process, ListPrintsOneLineAndExitsZero) {
  ASSERT_TRUE(noSoundServer);
  ChildProcess child({VN_SPEECH, "--list", "extra"});
  EXPECT_EQ(child.readRest(), "{\"mics\":[]}\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}
#endif

TEST(Process, SimulatedMicrophoneIsListed) {
  ChildProcess child({VN_SPEECH_SIM, "--list"});
  auto line = child.readLine();
  ASSERT_TRUE(line);
  auto msg = nlohmann::json::parse(*line);
  ASSERT_EQ(msg["mics"].size(), 1u);
  EXPECT_EQ(msg["mics"][0]["uid"], "sim-builtin");
  EXPECT_EQ(msg["mics"][0]["name"], "Micrófono integrado");
  EXPECT_EQ(msg["mics"][0]["default"], true);
  EXPECT_EQ(child.wait(), 0);
}

struct Ending {
  const char* what;
  std::string input;
  bool closeInput;
};

class ProcessEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(ProcessEndings, ARunningListenerStopsWithExitZeroAndNoFurtherLine) {
  const Ending& e = GetParam();
  ChildProcess child({VN_SPEECH_SIM, "es-AR"});
  EXPECT_EQ(child.readLine(), ok);
  EXPECT_EQ(child.readLine(), ready);
  child.write("Stop\nSTOP\nstop now\n\n");  // all ignored
  child.write(e.input);
  if (e.closeInput) child.closeInput();
  EXPECT_EQ(child.readRest(), "") << e.what;
  EXPECT_EQ(child.wait(), 0) << e.what;
  EXPECT_EQ(child.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Input, ProcessEndings,
                         ::testing::Values(Ending{"stop", "stop\n", false},
                                           Ending{"spaced stop with CRLF", " \tstop\xC2\xA0\r\n",
                                                  false},
                                           Ending{"stop without line feed", "stop", true},
                                           Ending{"end of input", "", true}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Process, EmptyInputEndsAtOnceWithExitZero) {
  ChildProcess child({VN_SPEECH_SIM});
  child.closeInput();
  EXPECT_EQ(child.wait(), 0);
  std::string out = child.readRest();
  EXPECT_TRUE(out == "" || out == ok + "\n" || out == ok + "\n" + ready + "\n") << out;
}

#ifndef __APPLE__
TEST(Process, NoMicrophoneMeansAudioCaptureAndExitFour) {
  ChildProcess child({VN_SPEECH});  // standard input held open
  EXPECT_EQ(child.readRest(), "{\"error\":\"audio-capture\"}\n");
  EXPECT_EQ(child.wait(), 4);
  EXPECT_EQ(child.errors(), "");
}
#endif

}  // namespace
