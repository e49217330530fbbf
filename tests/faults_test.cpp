// Faults on the simulated machine: a recogniser that only fails, and "stop" or end
// of input at every state of start-up.
#include <filesystem>
#include <system_error>

#include "support.h"

namespace {
using namespace test;
using Mode = sim::SimPermissions::Mode;
using Lines = std::vector<std::string>;

class RecogniserFaults : public ListenerTest {};

// Back to back, each after the wait that the one before brought.
TEST_F(RecogniserFaults, TenThousandErrorsInARowAreSilentAndLeaveNothingBehind) {
  startListening();
  rec().keepTasks = false;
  for (int i = 0; i < 10000; ++i) {
    while (!listener().task) m.loop.runFor(250ms);
    auto t = std::static_pointer_cast<sim::SimTask>(listener().task);
    t->fail(i);
    m.loop.runUntilIdle();
  }
  m.loop.runFor(5s);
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

// What platform services throw: no thread, no memory, a model folder that loops.
enum class Thrown { noThread, noMemory, loopingSymlink };
const char* const thrownNames[] = {"NoThread", "NoMemory", "LoopingSymlink"};
void PrintTo(Thrown thrown, std::ostream* os) { *os << thrownNames[static_cast<int>(thrown)]; }

[[noreturn]] void raise(Thrown thrown) {
  switch (thrown) {
    case Thrown::noThread:
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    case Thrown::noMemory:
      throw std::bad_alloc();
    case Thrown::loopingSymlink:
      throw std::filesystem::filesystem_error(
          "recursive_directory_iterator", "/usr/share/pocketsphinx/model/en-us/loop",
          std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  std::abort();
}

// Where start-up meets the exception, and what the host must see.
struct ThrowPoint {
  const char* what;
  bool audio;  // an audio operation, else a speech one
  const char* operation;
  const char* error;
  int code;
};
void PrintTo(const ThrowPoint& p, std::ostream* os) { *os << p.what; }

class ThrowingStart : public SimTest,
                      public ::testing::WithParamInterface<std::tuple<ThrowPoint, Thrown>> {
 protected:
  ThrowingStart() { addBuiltInMic(m); }
};

TEST_P(ThrowingStart, EndsWithTheErrorOfWhatFailed) {
  const auto& [point, thrown] = GetParam();
  sim::Thrower thrower = [op = std::string(point.operation),
                          thrown = thrown](std::string_view called) {
    if (called == op) raise(thrown);
  };
  (point.audio ? m.audio.thrower : m.speech.thrower) = thrower;
  runMain({"es-AR"});
  m.loop.runFor(1s);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>{std::string(R"({"error":")") + point.error + "\"}"});
  EXPECT_EQ(exitCode(), point.code);
  EXPECT_EQ(linesAtExit(), 1);
  EXPECT_FALSE(host::listener);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ThrowingStart,
    ::testing::Combine(
        ::testing::Values(
            ThrowPoint{"recogniser for lang", false, "recognizerFor", "language-not-supported", 2},
            ThrowPoint{"default recogniser", false, "defaultRecognizer", "language-not-supported",
                       2},
            ThrowPoint{"availability", false, "isAvailable", "language-not-supported", 2},
            ThrowPoint{"first request", false, "newRequest", "language-not-supported", 2},
            ThrowPoint{"first task", false, "startTask", "language-not-supported", 2},
            ThrowPoint{"engine", true, "newEngine", "audio-capture", 4},
            ThrowPoint{"tap", true, "installTap", "audio-capture", 4},
            ThrowPoint{"engine start", true, "start", "audio-capture", 4}),
        ::testing::Values(Thrown::noThread, Thrown::noMemory, Thrown::loopingSymlink)),
    [](const auto& info) {
      return caseName(std::get<0>(info.param).what) +
             thrownNames[static_cast<int>(std::get<1>(info.param))];
    });

class ThrowingListener : public ListenerTest {};

TEST_F(ThrowingListener, RestartsThatThrowAreCountedFailedRestarts) {
  startListening();
  int throwsLeft = 0;
  m.audio.thrower = [&](std::string_view called) {
    if (called == "start" && throwsLeft > 0) raise(static_cast<Thrown>(throwsLeft-- % 3));
  };
  // Five that throw, one that starts, then six that throw.
  throwsLeft = 5;
  for (int i = 1; i <= 6; ++i) {
    m.clock.set(time(std::chrono::seconds(i)));
    listener().restartAudio();
    EXPECT_EQ(listener().fails, i % 6) << i;
  }
  throwsLeft = 6;
  for (int i = 7; i <= 11; ++i) {
    m.clock.set(time(std::chrono::seconds(i)));
    listener().restartAudio();
  }
  EXPECT_EQ(listener().fails, 5);
  EXPECT_FALSE(exitCode());
  m.clock.set(time(12s));
  try {
    listener().restartAudio();
  } catch (const sim::Exited&) {
  }
  EXPECT_EQ(exitCode(), 4);
  EXPECT_EQ(out.lines().back(), R"({"error":"audio-capture"})");
  EXPECT_EQ(linesAtExit(), static_cast<long>(out.lines().size()));
}

TEST_F(ThrowingListener, ARequestThatCannotBeOpenedIsOpenedAtALaterTick) {
  startListening();
  bool refuse = true;
  m.speech.thrower = [&](std::string_view called) {
    if (called == "startTask" && refuse) raise(Thrown::noThread);
  };
  rec().thrower = m.speech.thrower;
  at(500ms, [&] { task()->partial("hola"); });
  m.loop.runUntil(2s);  // the utterance ends; its successor cannot start
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!"}));
  EXPECT_FALSE(listener().request.load());
  EXPECT_FALSE(exitCode());
  refuse = false;
  m.loop.runUntil(2250ms);
  ASSERT_TRUE(listener().request.load());
  auto opened = task();
  at(2500ms, [opened] { opened->final("adiós"); });
  m.loop.runUntil(3s);
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!", "adiós!"}));
  EXPECT_FALSE(exitCode());
}

}  // namespace
