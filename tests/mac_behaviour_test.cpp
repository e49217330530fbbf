// What real Macs do (platform/sim/sim_audio.h names the source of each), and the
// capture surviving it.
#include <future>
#include <thread>

#include "support.h"

namespace {
using namespace test;
namespace tr = platform::transport;
using Lines = std::vector<std::string>;

class MacBehaviour : public ListenerTest {
 protected:
  sim::SimEngine& engine() { return static_cast<sim::SimEngine&>(*listener().engine); }
  // A USB microphone beside the built-in default, hearing sound; the built-in one
  // hears nothing, so capture from the wrong one shows.
  void addUsbMic(std::uint32_t channels = 1) {
    m.addDevice(41, "usb-mic", "USB", tr::usb, channels);
    m.audio.signals[41] = [](sim::Duration) { return sim::Signal::sound; };
    m.audio.signals[40] = [](sim::Duration) { return sim::Signal::nothing; };
  }
  // Starts on the USB microphone by name; someone speaks twice, and each
  // utterance ends in a final transcript, as `spoken` says; time runs to `until`.
  void listenOnUsbMicUntil(sim::Duration until) {
    ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", "usb-mic"}));
    at(5s, [&] { task()->partial("hola"); });
    at(6s, [&] { task()->final("hola"); });
    at(30s, [&] { task()->partial("chau"); });
    m.loop.runUntil(until);
  }
  const std::vector<std::string> spoken{"hola", "hola!", "chau", "chau!"};
  const std::vector<std::string> justOk{"ok"};
};

struct Channels {
  const char* what;
  std::uint32_t channels;
  std::optional<std::uint32_t> layout;  // the input's own
};
void PrintTo(const Channels& c, std::ostream* os) { *os << c.what; }

class ManyChannels : public MacBehaviour, public ::testing::WithParamInterface<Channels> {};

// Interfaces, aggregates and call set-ups have more than two inputs; sound is
// judged on the first, whatever the others hear. The tap takes the bus's own
// format, layout and all: one made again from the rate and channels differs
// from it, and the engine raises.
TEST_P(ManyChannels, CaptureStartsAndJudgesSoundOnChannelZero) {
  const Channels& c = GetParam();
  addUsbMic(c.channels);
  m.audio.formats[41] = {48000, c.channels, c.layout};
  m.audio.signals[41] = [](sim::Duration t) {
    return t < 3s ? sim::Signal::sound : sim::Signal::silence;
  };
  ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", "usb-mic"}));
  EXPECT_EQ(engine().tapFormat.channelCount, c.channels);
  EXPECT_EQ(engine().tapFormat.sampleRate, 48000);
  EXPECT_EQ(engine().tapFormat.layout, c.layout);
  m.loop.runUntil(12s);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "silent"}));
  auto req = std::dynamic_pointer_cast<sim::SimRequest>(listener().request.load());
  EXPECT_GT(req->frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Mac, ManyChannels,
                         ::testing::Values(Channels{"1", 1, {}}, Channels{"2", 2, {}},
                                           Channels{"3", 3, {}}, Channels{"4", 4, {}},
                                           Channels{"6", 6, {}}, Channels{"8", 8, {}},
                                           Channels{"6 with its own layout", 6, (121u << 16) | 6},
                                           Channels{"3 with a stereo layout", 3, (101u << 16) | 2}),
                         ByWhat());

// Where the bus hands on no format yet, the tap's is made from the input's; and
// where AVFoundation refuses the device's own layout for it, again with the same
// channels in order before the start is called a failure.
struct Refused {
  const char* what;
  std::uint32_t channels, own;
  std::optional<std::uint32_t> taken;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.what; }

class RefusedLayout : public MacBehaviour, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedLayout, IsTakenAgainInOrder) {
  const Refused& c = GetParam();
  addUsbMic(c.channels);
  m.audio.formats[41] = {48000, c.channels, c.own};
  m.audio.busFormats[41] = {0, 0};
  m.audio.mac.ownLayoutRefused = true;
  ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", "usb-mic"}));
  EXPECT_EQ(engine().tapFormat.channelCount, c.channels);
  EXPECT_EQ(engine().tapFormat.layout, c.taken);
  m.loop.runUntil(3s);
  EXPECT_EQ(audioStates(), justOk);
}

INSTANTIATE_TEST_SUITE_P(Mac, RefusedLayout,
                         ::testing::Values(Refused{"6", 6, (121u << 16) | 6,
                                                   platform::layout::discreteInOrder | 6},
                                           Refused{"2", 2, (101u << 16) | 2, std::nullopt}),
                         ByWhat());

// The engine's queue posts the change and waits for its observer: the restart must
// not run there (stopping the engine from there can deadlock), but on the main
// thread, once.
TEST_F(MacBehaviour, ConfigurationChangeIsHandedToTheMainQueue) {
  ASSERT_NO_FATAL_FAILURE(startListening());
  engine().stop();  // the change comes with the engine stopped
  const int starts = engine().starts, stops = engine().stops;
  auto posted = std::async(std::launch::async, [&] { m.audio.configurationChange(engine()); });
  ASSERT_EQ(posted.wait_for(10s), std::future_status::ready) << "the poster is blocked";
  EXPECT_EQ(engine().starts, starts);
  EXPECT_EQ(engine().stops, stops);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok"}));
  m.loop.runUntilIdle();
  EXPECT_EQ(engine().starts, starts + 1);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost"}));
  m.loop.runFor(1s);
  EXPECT_EQ(engine().starts, starts + 1);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
}

// macOS 26.4 and later: no unit before the engine is prepared.
TEST_F(MacBehaviour, TheNamedMicrophoneIsUsedWhereTheUnitComesOnlyWithPrepare) {
  addUsbMic();
  m.audio.mac.unitOnlyOncePrepared = true;
  at(1s, [&] { EXPECT_EQ(engine().bound, 41u); });
  // A restart (stop gives the unit back) binds nothing again: it is still there.
  at(10s, [&] {
    engine().stop();
    m.audio.configurationChange(engine());
  });
  ASSERT_NO_FATAL_FAILURE(listenOnUsbMicUntil(40s));
  EXPECT_EQ(engine().bindings, 1);
  EXPECT_EQ(engine().source(), 41u);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
  EXPECT_EQ(transcripts(), spoken);
}

// Whether to bind comes from the system's default input and from what this engine
// was bound to, never from the unit: unbound, it says it is on a hidden aggregate.
// Binding the default input hangs installTap (the fixture fails any test where it
// happens); another device is bound once, and a restart binds nothing again.
struct Binding {
  const char* what;
  std::string wanted;
  sim::ObjectID defaultInput;
  int bindings;
  sim::ObjectID heard;
};
void PrintTo(const Binding& c, std::ostream* os) { *os << c.what; }

class Bindings : public MacBehaviour, public ::testing::WithParamInterface<Binding> {};

TEST_P(Bindings, TheDefaultIsNeverBoundAnotherDeviceOnce) {
  const Binding& c = GetParam();
  addUsbMic();
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  m.hardware.defaultInput = c.defaultInput;
  at(10s, [&] {
    engine().stop();
    m.audio.configurationChange(engine());
  });
  ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", c.wanted}));
  at(5s, [&] { task()->partial("hola"); });
  m.loop.runUntil(20s);
  EXPECT_EQ(engine().bindings, c.bindings);
  EXPECT_EQ(engine().source(), c.heard);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
  EXPECT_EQ(transcripts(), (std::vector<std::string>{"hola", "hola!"}));
}

INSTANTIATE_TEST_SUITE_P(Mac, Bindings,
                         ::testing::Values(Binding{"the default", "", 40, 0, 40},
                                           Binding{"the default named", "builtin-uid", 40, 0, 40},
                                           Binding{"the default named, USB", "usb-mic", 41, 0, 41},
                                           Binding{"a named non-default", "usb-mic", 40, 1, 41}),
                         ByWhat());

// The default moves between two restarts: the second follows it, binding nothing.
// A named microphone that goes away leaves capture on the default, unbound.
TEST_F(MacBehaviour, CaptureFollowsTheDefaultWithoutBindingIt) {
  addUsbMic();
  m.audio.mac.unboundStaysOnItsStartsDefault = true;
  m.audio.mac.stoppedEngineKeepsItsDefault = true;
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  ASSERT_NO_FATAL_FAILURE(startListening());
  auto restart = [&] {
    engine().stop();
    m.audio.configurationChange(engine());
  };
  at(2s, restart);
  at(3s, [&] { m.hardware.defaultInput = 41; });
  at(4s, restart);
  m.loop.runUntil(5s);
  EXPECT_EQ(engine().source(), 41u);
  EXPECT_EQ(engine().bindings, 0);
}

TEST_F(MacBehaviour, AMicrophoneThatGoesLeavesCaptureOnTheDefaultUnbound) {
  addUsbMic();
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", "usb-mic"}));
  at(3s, [&] { m.removeDevice(41); });
  m.loop.runUntil(6s);
  EXPECT_EQ(engine().bindings, 1);
  EXPECT_FALSE(engine().bound);
  EXPECT_EQ(engine().source(), 40u);
  EXPECT_TRUE(engine().isRunning());
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
}

// A microphone named while it was the default followed the default, unbound: when
// the default moves away from it, it is bound, and capture stays on it.
TEST_F(MacBehaviour, ANamedDefaultIsBoundOnceTheDefaultMovesAway) {
  addUsbMic();
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", "builtin-uid"}));
  EXPECT_EQ(engine().bindings, 0);
  at(3s, [&] {
    m.hardware.defaultInput = 41;
    m.hardware.devicesChanged();
  });
  m.loop.runUntil(6s);
  EXPECT_EQ(engine().bound, 40u);
  EXPECT_EQ(engine().bindings, 1);
  EXPECT_EQ(engine().source(), 40u);
}

// Where binding the default is safe (a sound server), a microphone named while it
// is the default is bound from the start and stays when the default moves.
TEST_F(MacBehaviour, WhereBindingTheDefaultIsSafeANamedDefaultStaysBound) {
  m.audio.mac.bindingToDefaultHangs = false;
  addUsbMic();
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  ASSERT_NO_FATAL_FAILURE(startListening({"es-AR", "builtin-uid"}));
  EXPECT_EQ(engine().bindings, 1);
  at(3s, [&] {
    m.hardware.defaultInput = 41;
    m.hardware.devicesChanged();
  });
  m.loop.runUntil(6s);
  EXPECT_EQ(engine().bindings, 1);
  EXPECT_EQ(engine().source(), 40u);
  EXPECT_EQ(audioStates(), justOk);
}

// A background process may get no configuration change when the default input
// moves (its engine's aggregate goes stale), and two alike devices (48 kHz mono
// both) post none either: the hardware's own word moves capture, to a fresh
// engine, since a stopped one may keep its aggregate.
TEST_F(MacBehaviour, ADefaultSwitchWithNoConfigurationChangeStillMovesCapture) {
  addUsbMic();
  m.audio.formats[40] = m.audio.formats[41] = {48000, 1};
  m.audio.mac.unboundStaysOnItsStartsDefault = true;
  m.audio.mac.stoppedEngineKeepsItsDefault = true;
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::silence; };
  ASSERT_NO_FATAL_FAILURE(startListening());
  at(5s, [&] {
    m.hardware.defaultInput = 41;
    m.hardware.devicesChanged();
  });
  at(8s, [&] { task()->partial("hola"); });
  m.loop.runUntil(6s);
  EXPECT_EQ(engine().source(), 41u);
  m.loop.runUntil(20s);
  EXPECT_EQ(engine().bindings, 0);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
  EXPECT_EQ(transcripts(), (std::vector<std::string>{"hola", "hola!"}));
}

// A binding reconfigures the engine, which stops, and the tap installed before
// hears nothing. Wherever that change lands, it belongs to the start: the host
// sees one "ok", no "lost", and transcripts.
struct Landing {
  const char* what;
  sim::MacBehaviours::Lands lands;
  bool leavesItRunning;
};
void PrintTo(const Landing& c, std::ostream* os) { *os << c.what; }

class BindingChange : public MacBehaviour, public ::testing::WithParamInterface<Landing> {};

TEST_P(BindingChange, IsPartOfTheStartWhereverItLands) {
  const Landing& c = GetParam();
  addUsbMic();
  m.audio.mac.bindingPostsChange = true;
  m.audio.mac.bindingChangeLands = c.lands;
  m.audio.mac.changeLeavesItRunning = c.leavesItRunning;
  ASSERT_NO_FATAL_FAILURE(listenOnUsbMicUntil(60s));
  EXPECT_EQ(audioStates(), justOk);
  EXPECT_EQ(transcripts(), spoken);
  EXPECT_EQ(engine().bindings, 1);
  EXPECT_TRUE(engine().isRunning());
  EXPECT_FALSE(exitCode());
  // A change of its own later on is a loss as before.
  engine().stop();
  m.audio.configurationChange(engine());
  m.loop.runFor(1s);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
  EXPECT_EQ(engine().bindings, 1);
}

using Lands = sim::MacBehaviours::Lands;
INSTANTIATE_TEST_SUITE_P(
    Mac, BindingChange,
    ::testing::Values(Landing{"a moment later", Lands::later, false},
                      Landing{"before the tap", Lands::atTap, false},
                      Landing{"between the tap and the start", Lands::atStart, false},
                      Landing{"just after the start", Lands::afterStart, false},
                      Landing{"just after the start, still running", Lands::afterStart, true},
                      Landing{"on the engine's queue, still pending at a second try", Lands::queued,
                              false}),
    ByWhat());

// Exit 4 only when the device truly cannot start: once the change has landed,
// and after as many restarts as any capture gets.
TEST_F(MacBehaviour, ADeviceThatCannotStartAfterTheChangeEndsTheProcess) {
  addUsbMic();
  m.audio.mac.bindingPostsChange = true;
  m.audio.mac.bindingChangeLands = Lands::queued;
  const platform::Error refused{"com.apple.coreaudio.avfaudio", -10875, "cannot start"};
  m.audio.startResults = {std::nullopt};
  m.audio.startResults.insert(m.audio.startResults.end(), 8, refused);
  runMain({"es-AR", "usb-mic"});
  m.loop.runFor(10s);
  EXPECT_EQ(out.lines().back(), R"({"error":"audio-capture"})");
  EXPECT_EQ(exitCode(), 4);
}

// A binding that fails leaves capture where it was: the host is told of the
// microphone that capture really runs on.
TEST_F(MacBehaviour, ARefusedBindingReportsTheMicrophoneCaptureRunsOn) {
  addUsbMic();
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  m.audio.refuseBinding = true;
  runMain({"es-AR", "usb-mic", "--report-choices"});
  m.loop.runFor(2s);
  EXPECT_EQ(engine().source(), 40u);
  EXPECT_EQ(out.lines().front(), R"({"mic":{"name":"Built-in Microphone","uid":"builtin-uid"}})");
  EXPECT_FALSE(exitCode());
}

// A change on the output side stops the engine as one on the input side does,
// while the microphone carries on: plugged headphones (the input as it was), or
// a headset whose microphone is the input moving to its call mode, which opens
// it at 16 kHz. Each is one loss and one recovery, however many changes it
// posts, with no restart loop; a new format opens a new request, and the words
// heard before it still end as the old one's final line.
struct OutputSide {
  const char* what;
  std::optional<platform::InputFormat> inputBecomes;
};
void PrintTo(const OutputSide& c, std::ostream* os) { *os << c.what; }

class OutputChange : public MacBehaviour, public ::testing::WithParamInterface<OutputSide> {};

TEST_P(OutputChange, IsOneLossAndNoWordIsLost) {
  const OutputSide& c = GetParam();
  m.audio.formats[40] = {48000, 1};
  ASSERT_NO_FATAL_FAILURE(startListening());
  at(4500ms, [&] { task()->partial("hola que"); });
  auto change = [&] {
    if (c.inputBecomes) m.audio.formats[40] = *c.inputBecomes;
    m.audio.outputChanged();
  };
  at(5s, change);
  at(5050ms, change);
  at(5100ms, change);
  auto before = task();
  at(5200ms, [&] {
    if (task() != before) before->final("hola que tal");
  });
  at(6s, [&] { task()->partial("chau"); });
  m.loop.runUntil(20s);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
  EXPECT_LE(engine().starts, 4);
  EXPECT_TRUE(engine().isRunning());
  EXPECT_FALSE(exitCode());
  const bool renewed = c.inputBecomes.has_value();
  EXPECT_EQ(transcripts(),
            (std::vector<std::string>{"hola que", renewed ? "hola que tal!" : "hola que!", "chau",
                                      "chau!"}));
  for (const auto& made : m.speech.requests) {
    if (auto req = made.lock()) {
      EXPECT_FALSE(req->mixedRates) << "one request, two rates";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mac, OutputChange,
                         ::testing::Values(OutputSide{"headphones plugged in", std::nullopt},
                                           OutputSide{"a headset moving to its call mode",
                                                      platform::InputFormat{16000, 1}}),
                         ByWhat());

// A Mac of 2026 with a three-channel interface chosen by name: all of the above.
TEST_F(MacBehaviour, AllAtOnce) {
  addUsbMic(3);
  m.audio.formats[41] = {48000, 3};
  m.audio.mac.unitOnlyOncePrepared = true;
  m.audio.mac.bindingPostsChange = true;
  ASSERT_NO_FATAL_FAILURE(listenOnUsbMicUntil(60s));
  EXPECT_EQ(audioStates(), justOk);
  EXPECT_EQ(transcripts(), spoken);
  EXPECT_EQ(engine().source(), 41u);
  EXPECT_EQ(engine().tapFormat.channelCount, 3u);
}

// A cut's old request drains while the next task starts, and a Mac may refuse
// two at once (1100): the refusal never cancels the drain, whose last result is
// still the final line, and the next task starts once the drain is over, when it
// answers or when its wait ends.
struct Refusal {
  const char* what;
  std::optional<std::string> lastResult;  // the cut request's final, at 50.5 s
  sim::Duration retried;                  // when the next task starts
  Lines expected;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class OneTaskAtATime : public MacBehaviour, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OneTaskAtATime, ARefusedTaskLeavesTheDrainAndStartsAfterIt) {
  const Refusal& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startListening());
  rec().oneTaskAtATime = true;
  at(49500ms, [&] { task()->partial("uno dos"); });
  m.loop.runUntil(50250ms);
  ASSERT_EQ(rec().tasks.size(), 2u);
  auto cut = rec().tasks[0], refused = rec().tasks[1];
  EXPECT_TRUE(refused->finished);  // 1100, at once
  if (c.lastResult) at(50500ms, [&] { cut->final(*c.lastResult); });
  m.loop.runUntil(c.retried - 1ms);
  EXPECT_EQ(rec().tasks.size(), 2u);
  EXPECT_FALSE(cut->cancelled) << "the refusal cancelled the drain";
  m.loop.runUntil(c.retried);
  ASSERT_EQ(rec().tasks.size(), 3u);
  auto next = task();
  EXPECT_FALSE(next->finished) << "refused again";
  at(c.retried + 500ms, [next] { next->partial("cinco"); });
  m.loop.runUntil(c.retried + 2s);
  EXPECT_EQ(transcripts(), c.expected);
  EXPECT_FALSE(exitCode());
}

INSTANTIATE_TEST_SUITE_P(Mac, OneTaskAtATime,
                         ::testing::Values(Refusal{"the drain answers",
                                                   "uno dos tres",
                                                   50500ms,
                                                   {"uno dos", "uno dos tres!", "cinco", "cinco!"}},
                                           Refusal{"the drain never answers",
                                                   std::nullopt,
                                                   51s,
                                                   {"uno dos", "uno dos!", "cinco", "cinco!"}}),
                         ByWhat());

class MacMachine : public SimTest {};

// Siri and Dictation switched off, which a command-line tool's recognition needs
// on: the host is told it is not allowed (one switch in System Settings), not
// that its language has no recogniser.
TEST_F(MacMachine, DictationSwitchedOffIsNotAllowed) {
  addBuiltInMic(m);
  m.speech.dictationOff = true;
  runMain({"en-US"});
  m.loop.runFor(1s);
  EXPECT_EQ(out.lines(),
            (Lines{R"({"audio":"ok"})", R"({"ready":true})", R"({"error":"not-allowed"})"}));
  EXPECT_EQ(exitCode(), 3);
}

// A Mac mini has no microphone of its own: with its AirPods back in their case no
// device has input, and the default input is object 0. Capture waits, lost, for a
// microphone, as where the last one is unplugged elsewhere, and takes the AirPods
// again when they are back.
TEST_F(MacMachine, WithNoInputLeftCaptureWaitsForOne) {
  auto airPodsOut = [&] {
    m.addDevice(45, "airpods", "AirPods", tr::bluetooth);
    m.hardware.defaultInput = 45;
    m.hardware.devicesChanged();
  };
  m.addDevice(46, "speakers", "Speakers", tr::builtIn, 0);
  airPodsOut();
  m.audio.signals[45] = [](sim::Duration) { return sim::Signal::sound; };
  m.audio.pumpEvery(m.loop, 64ms);
  runMain({"en-US"});
  m.loop.runUntilIdle();
  ASSERT_TRUE(host::listener);
  auto& engine = static_cast<sim::SimEngine&>(*host::listener->engine);
  m.loop.at(sim::SimClock::origin + 1s, [&] { m.removeDevice(45); });
  m.loop.runUntil(30s);  // far past six restarts: waiting is no failure
  EXPECT_EQ(m.hardware.defaultInput, 0u);
  EXPECT_FALSE(exitCode());
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));
  m.loop.at(sim::SimClock::origin + 30s, airPodsOut);
  m.loop.runUntil(31s);
  EXPECT_TRUE(engine.isRunning());
  EXPECT_EQ(engine.source(), 45u);
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost", "ok"}));
}

// --on-device: never a silent fall-back to a recogniser that sends the audio away.
// A recogniser whose server is out of reach at start listens on the machine,
// where it can.
struct OnDeviceCase {
  const char* what;
  bool option, supported;
  bool listens;
  bool available = true;
};
void PrintTo(const OnDeviceCase& c, std::ostream* os) { *os << c.what; }

class OnDevice : public SimTest, public ::testing::WithParamInterface<OnDeviceCase> {};

TEST_P(OnDevice, ListensOnlyWhereTheAudioCanStayOnTheMachine) {
  const OnDeviceCase& c = GetParam();
  addBuiltInMic(m);
  m.speech.onDevice = c.supported;
  m.speech.defaultAvailable = c.available;
  std::vector<std::string> args = {"es-AR", ""};
  if (c.option) args.push_back("--on-device");
  runMain(args);
  m.loop.runFor(2s);
  if (c.listens) {
    ASSERT_EQ(out.lines().size(), 2u);
    EXPECT_EQ(out.messages()[1], json({{"ready", true}}));
    EXPECT_FALSE(exitCode());
    auto req = m.speech.requests.back().lock();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->onDevice, c.option || !c.available);
  } else {
    EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"error":"language-not-supported"})"});
    EXPECT_EQ(exitCode(), 2);
    EXPECT_TRUE(m.speech.requests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mac, OnDevice,
    ::testing::Values(OnDeviceCase{"asked, cannot", true, false, false},
                      OnDeviceCase{"asked, can", true, true, true},
                      OnDeviceCase{"not asked, cannot", false, false, true},
                      OnDeviceCase{"server out of reach, can", false, true, true, false},
                      OnDeviceCase{"server out of reach, cannot", false, false, false, false}),
    ByWhat());

}  // namespace
