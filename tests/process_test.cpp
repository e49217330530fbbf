// The built executables, run as the host runs them: pipes, lines, exit codes.
#include <signal.h>
#include <unistd.h>

#include <sstream>
#ifdef __APPLE__
#include <libproc.h>
#else
#include <fstream>
#endif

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
void PrintTo(const Ending& c, std::ostream* os) { *os << c.what; }

class ProcessEndings : public ::testing::TestWithParam<Ending> {};

TEST_P(ProcessEndings, ARunningListenerStopsWithExitZeroAndNoFurtherLine) {
  const Ending& e = GetParam();
  ChildProcess child({VN_SPEECH_SIM, "es-AR"});
  child.write("Stop\n");  // ignored, also while starting
  EXPECT_EQ(child.readLine(), ok);
  EXPECT_EQ(child.readLine(), ready);
  child.write("STOP\nstop now\n\n \xC2\x85stop\n");  // all ignored
  // A reader that stopped on any of them would have ended the process by now.
  EXPECT_EQ(child.readLine(300), std::nullopt);
  EXPECT_TRUE(child.running()) << e.what;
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
                         test::ByWhat());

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

// A host that stops reading: the process ends at the first line it cannot write,
// by SIGPIPE, also when the host started it with SIGPIPE ignored.
TEST(Process, ClosedOutputEndsTheProcessAtItsNextLine) {
  for (bool ignored : {false, true}) {
    ChildProcess child({VN_SPEECH_SIM, "es-AR"}, ignored);
    child.closeOutput();  // before the start-up's lines
    EXPECT_EQ(child.wait(), -SIGPIPE) << (ignored ? "started with SIGPIPE ignored" : "default");
    EXPECT_EQ(child.errors(), "");
  }
}

// A host that stops reading while speech goes on, then says "stop" or closes our
// input and waits for the exit: the process ends with 0 though its last lines can
// never be written, and what did reach the pipe is whole lines.
class UnreadOutput : public ::testing::TestWithParam<Ending> {};

TEST_P(UnreadOutput, StopOrEndOfInputStillEndsTheProcess) {
  const Ending& e = GetParam();
  ChildProcess child({VN_SPEECH_SIM, "en-US", "", "--sim-speaks"}, false,
                     ChildProcess::OutputPipe::onePage);
  EXPECT_EQ(child.readLine(), ok);
  EXPECT_EQ(child.readLine(), ready);
  for (int i = 0; i < 2000 && !child.blockedWritingOutput(); ++i) usleep(10000);
  ASSERT_TRUE(child.blockedWritingOutput()) << child.unread() << " bytes unread";
  child.write(e.input);
  if (e.closeInput) child.closeInput();
  EXPECT_EQ(child.wait(), 0) << e.what;  // a hung process fails after the safety limit
  std::istringstream rest(child.readRest());
  for (std::string line; std::getline(rest, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
  EXPECT_EQ(child.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Input, UnreadOutput,
                         ::testing::Values(Ending{"stop", "stop\n", false},
                                           Ending{"end of input", "", true}),
                         test::ByWhat());

#ifdef __APPLE__
// The peak of the memory the system charges to the process, in KiB.
long peakResidentKiB(int pid) {
  rusage_info_v4 usage{};
  if (proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) != 0) {
    return -1;
  }
  return static_cast<long>(usage.ri_lifetime_max_phys_footprint / 1024);
}
#else
// Resident memory at its peak, in KiB, from /proc.
long peakResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
#endif

TEST(Process, AHugeControlLineTakesNoMemoryAndCanStillBeAStop) {
  ChildProcess child({VN_SPEECH_SIM, "es-AR"});
  EXPECT_EQ(child.readLine(), ok);
  EXPECT_EQ(child.readLine(), ready);
  const long before = peakResidentKiB(child.pid());
  ASSERT_GT(before, 0);
  const std::string spaces(1 << 20, ' ');
  for (int mib = 0; mib < 200; ++mib) child.write(spaces);  // no line feed yet
  // All but what the pipe holds has been read by now.
  const long after = peakResidentKiB(child.pid());
  EXPECT_LT(after - before, 8 * 1024) << "peak resident memory grew from " << before << " KiB";
  child.write("stop\n");
  // A slow build may take long enough over the spaces for the silence to show.
  std::string rest = child.readRest();
  EXPECT_TRUE(rest == "" || rest == "{\"audio\":\"silent\"}\n") << rest;
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}

}  // namespace
