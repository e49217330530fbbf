// Faults on the simulated machine: a recogniser that only fails, and "stop" or end
// of input at every state of start-up.
#include "support.h"

namespace {
using namespace test;
using Mode = sim::SimPermissions::Mode;

class RecogniserFaults : public ListenerTest {};

TEST_F(RecogniserFaults, TenThousandErrorsInARowAreSilentAndLeaveNothingBehind) {
  startListening();
  rec().keepTasks = false;
  for (int i = 0; i < 10000; ++i) {
    auto t = std::static_pointer_cast<sim::SimTask>(listener().task);
    t->fail(i);
    m.loop.runUntilIdle();
  }
  m.loop.runFor(1s);
  EXPECT_EQ(out.lines().size(), 2u);  // nothing printed for them
  EXPECT_FALSE(exitCode());
  EXPECT_EQ(requestCount(), 10001u);
  // What the listener holds does not grow with them.
  EXPECT_LE(listener().request.retiredCount(), 1u);
  std::size_t alive = 0;
  for (auto& weak : m.speech.requests) alive += !weak.expired();
  EXPECT_LE(alive, 2u);
}

// Where in start-up the exit is posted.
enum class Moment { beforeAuthorisation, betweenPermissions, duringRecogniser, afterReady };
const char* const momentNames[] = {"BeforeAuthorisation", "BetweenPermissions", "DuringRecogniser",
                                   "AfterReady"};
void PrintTo(Moment moment, std::ostream* os) { *os << momentNames[static_cast<int>(moment)]; }

class StartupRaces : public SimTest, public ::testing::WithParamInterface<Moment> {
 protected:
  StartupRaces() { addBuiltInMic(m); }
};

TEST_P(StartupRaces, ExitZeroAfterTheWorkAlreadyPosted) {
  m.permissions.mode = Mode::whenTold;
  runMain({});
  auto postExit = [&] { m.loop.post([&] { m.process.exit(0); }); };
  if (GetParam() == Moment::beforeAuthorisation) postExit();
  m.permissions.pendingSpeech(3);
  m.loop.runUntilIdle();
  if (GetParam() == Moment::betweenPermissions) postExit();
  if (!exitCode()) m.permissions.pendingMicrophone(true);
  // The access answer's step is queued; an exit posted now runs after it, so the
  // recogniser is made, the listener starts and the ready message is written first.
  if (GetParam() == Moment::duringRecogniser) postExit();
  m.loop.runUntilIdle();
  if (GetParam() == Moment::afterReady) postExit();
  m.loop.runFor(1s);
  EXPECT_EQ(exitCode(), 0);
  const std::vector<std::string> started{R"({"audio":"ok"})", R"({"ready":true})"};
  switch (GetParam()) {
    case Moment::beforeAuthorisation:
    case Moment::betweenPermissions:
      EXPECT_EQ(out.text(), "");
      EXPECT_EQ(m.speech.asked.size(), 0u);
      break;
    case Moment::duringRecogniser:
    case Moment::afterReady:
      EXPECT_EQ(out.lines(), started);
      break;
  }
  EXPECT_EQ(linesAtExit(), static_cast<long>(out.lines().size()));
}

INSTANTIATE_TEST_SUITE_P(Moments, StartupRaces,
                         ::testing::Values(Moment::beforeAuthorisation, Moment::betweenPermissions,
                                           Moment::duringRecogniser, Moment::afterReady),
                         [](const auto& info) {
                           return momentNames[static_cast<int>(info.param)];
                         });

}  // namespace
