// What real Macs do (platform/sim/sim_audio.h names the source of each), and the
// capture surviving it.
#include <future>
#include <thread>

#include "support.h"

namespace {
using namespace test;
namespace tr = platform::transport;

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

class ManyChannels : public MacBehaviour, public ::testing::WithParamInterface<Channels> {};

// Interfaces, aggregates and call set-ups have more than two inputs; sound is
// judged on the first, whatever the others hear.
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

// Binding the unit to the default input it already follows hangs installTap; the
// fixture fails any test in which that happens.
TEST_F(MacBehaviour, TheDefaultInputAskedForByNameIsNotBound) {
  addUsbMic();
  m.hardware.defaultInput = 41;
  ASSERT_NO_FATAL_FAILURE(listenOnUsbMicUntil(40s));
  EXPECT_EQ(engine().bindings, 0);
  EXPECT_EQ(engine().source(), 41u);
  EXPECT_EQ(audioStates(), justOk);
  EXPECT_EQ(transcripts(), spoken);
}

// A binding stops the engine a moment later and the tap installed before hears
// nothing: that belongs to the start, and the host sees one "ok".
TEST_F(MacBehaviour, TheChangeABindingBringsIsPartOfTheStart) {
  addUsbMic();
  m.audio.mac.bindingPostsChange = true;
  ASSERT_NO_FATAL_FAILURE(listenOnUsbMicUntil(60s));
  EXPECT_EQ(audioStates(), justOk);
  EXPECT_EQ(transcripts(), spoken);
  EXPECT_EQ(engine().bindings, 1);
  EXPECT_EQ(engine().starts, 2);
  EXPECT_TRUE(engine().isRunning());
  // A change of its own later on is a loss as before.
  engine().stop();
  m.audio.configurationChange(engine());
  m.loop.runFor(1s);
  EXPECT_EQ(audioStates(), (std::vector<std::string>{"ok", "lost", "ok"}));
  EXPECT_EQ(engine().bindings, 1);
}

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

// --on-device: never a silent fall-back to a recogniser that sends the audio away.
struct OnDeviceCase {
  const char* what;
  bool option, supported;
  bool listens;
};

class OnDevice : public SimTest, public ::testing::WithParamInterface<OnDeviceCase> {};

TEST_P(OnDevice, ListensOnlyWhereTheAudioCanStayOnTheMachine) {
  const OnDeviceCase& c = GetParam();
  addBuiltInMic(m);
  m.speech.onDevice = c.supported;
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
    EXPECT_EQ(req->onDevice, c.option);
  } else {
    EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"error":"language-not-supported"})"});
    EXPECT_EQ(exitCode(), 2);
    EXPECT_TRUE(m.speech.requests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Mac, OnDevice,
                         ::testing::Values(OnDeviceCase{"asked, cannot", true, false, false},
                                           OnDeviceCase{"asked, can", true, true, true},
                                           OnDeviceCase{"not asked, cannot", false, false, true}),
                         ByWhat());

}  // namespace
