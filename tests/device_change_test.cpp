// Capture and the device list: when a device comes or goes, capture moves to
// the microphone a start would choose now, and only then.
#include "support.h"

namespace {
using namespace test;
using Lines = std::vector<std::string>;
namespace tr = platform::transport;

// The built-in microphone (40, the default) and a USB one, a headset and a
// virtual loopback, every microphone hearing sound.
class DeviceChange : public ListenerTest {
 protected:
  DeviceChange() {
    addUsb();
    m.addDevice(42, "headset", "Headset", tr::bluetooth);
    m.addDevice(50, "loopback", "Loopback", tr::virtualDevice);
    for (sim::ObjectID id : {41, 42, 50}) {
      m.audio.signals[id] = [](sim::Duration) { return sim::Signal::sound; };
    }
  }
  void addUsb() { m.addDevice(41, "usb-mic", "USB", tr::usb); }
  sim::SimEngine& engine() { return static_cast<sim::SimEngine&>(*listener().engine); }
};

TEST_F(DeviceChange, TheWantedMicrophoneReturnsAndCaptureGoesBackToIt) {
  startListening({"es-ES", "usb-mic"});
  auto& e = engine();
  ASSERT_EQ(e.source(), 41u);
  at(1s, [&] { m.removeDevice(41); });
  m.loop.runUntil(1100ms);  // the capture lost it and restarted on the default
  EXPECT_EQ(e.source(), 40u);
  EXPECT_EQ(e.starts, 2);
  // Back within the restart's hold-off, amid a burst of other changes: one more
  // restart, once the hold-off has passed.
  at(1100ms, [&] {
    addUsb();
    m.addDevice(60, "dock", "Dock", tr::usb);
    m.removeDevice(60);
    m.hardware.devicesChanged();
  });
  m.loop.runUntil(1490ms);
  EXPECT_EQ(e.starts, 2);
  m.loop.runUntil(1500ms);
  EXPECT_EQ(e.starts, 3);
  EXPECT_EQ(e.source(), 41u);
  m.loop.runUntil(20s);
  EXPECT_EQ(e.starts, 3);
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost", "ok", "lost", "ok"}));
  EXPECT_FALSE(exitCode());
}

struct ChoiceCase {
  const char* what;
  std::vector<std::string> args;
  sim::ObjectID defaultInput;
  std::vector<sim::ObjectID> absentAtStart;
  sim::ObjectID boundAtStart;
  std::function<void(sim::Machine&)> change;
  sim::ObjectID boundAfter;  // the same: no restart
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class ChoiceChange : public DeviceChange, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceChange, RestartsOnlyWhenTheChoiceMoves) {
  const ChoiceCase& c = GetParam();
  m.hardware.defaultInput = c.defaultInput;
  for (sim::ObjectID id : c.absentAtStart) m.removeDevice(id);
  startListening(c.args);
  auto& e = engine();
  ASSERT_EQ(e.source(), c.boundAtStart);
  at(1s, [&] { c.change(m); });
  m.loop.runUntil(1250ms);  // the next tick
  const bool moves = c.boundAfter != c.boundAtStart;
  EXPECT_EQ(e.starts, moves ? 2 : 1);
  EXPECT_EQ(e.source(), c.boundAfter);
  m.loop.runUntil(10s);
  EXPECT_EQ(audioStates(), moves ? (Lines{"ok", "lost", "ok"}) : Lines{"ok"});
}

const auto addUsb = [](sim::Machine& m) { m.addDevice(41, "usb-mic", "USB", tr::usb); };
const auto defaultToUsb = [](sim::Machine& m) {
  m.hardware.defaultInput = 41;
  m.hardware.devicesChanged();
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ChoiceChange,
    ::testing::Values(
        ChoiceCase{
            "the wanted microphone plugged in", {"es-ES", "usb-mic"}, 40, {41}, 40, addUsb, 41},
        ChoiceCase{
            "a real microphone for a virtual default", {"es-ES"}, 50, {40, 41, 42}, 50, addUsb, 41},
        ChoiceCase{"the built-in one back for a virtual default",
                   {"es-ES"},
                   50,
                   {40},
                   41,
                   [](sim::Machine& m) {
                     m.addDevice(40, "builtin-uid", "Built-in Microphone", tr::builtIn);
                   },
                   40},
        ChoiceCase{"the default switched", {"es-ES"}, 40, {}, 40, defaultToUsb, 41},
        // The stand-in is let go when the default becomes a real microphone.
        ChoiceCase{"a real default after a virtual one", {"es-ES"}, 50, {}, 40, defaultToUsb, 41},
        ChoiceCase{"none named and the default real", {"es-ES"}, 40, {41}, 40, addUsb, 40},
        ChoiceCase{"already on the wanted one",
                   {"es-ES", "usb-mic"},
                   40,
                   {42},
                   41,
                   [](sim::Machine& m) { m.addDevice(42, "headset", "Headset", tr::bluetooth); },
                   41},
        ChoiceCase{"a USB one while the built-in stands in", {"es-ES"}, 50, {41}, 40, addUsb, 40},
        ChoiceCase{"the default input unreadable",
                   {"es-ES"},
                   40,
                   {},
                   40,
                   [](sim::Machine& m) {
                     m.hardware.inject(platform::systemObject,
                                       platform::selector::defaultInputDevice,
                                       sim::Fault::readFails);
                     m.hardware.devicesChanged();
                   },
                   40}),
    ByWhat{});

// The built-in microphone (40) and the monitor of the speakers (60), which
// becomes the default when the microphone goes, as a sound server makes it.
class Monitor : public ListenerTest {
 protected:
  Monitor() {
    m.addDevice(60, "speakers.monitor", "Monitor of Speakers", tr::virtualDevice).monitor = true;
    m.audio.signals[60] = [](sim::Duration) { return sim::Signal::sound; };
  }
  sim::SimEngine& engine() { return static_cast<sim::SimEngine&>(*listener().engine); }
  void unplugMic() {
    m.hardware.defaultInput = 60;
    m.removeDevice(40);
  }
  void plugMicBack() {
    addBuiltInMic(m);
    m.audio.signals[40] = [](sim::Duration) { return sim::Signal::sound; };
  }
};

TEST_F(Monitor, TheOnlyMicrophoneGoneIsLostUntilItComesBack) {
  startListening({"en-US"});
  auto& e = engine();
  at(1s, [&] { unplugMic(); });
  m.loop.runUntil(30s);  // far past six restarts: waiting is no failure
  EXPECT_FALSE(exitCode());
  EXPECT_FALSE(e.isRunning());
  EXPECT_EQ(e.starts, 1);  // never on the monitor
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));
  at(30s, [&] { plugMicBack(); });
  m.loop.runUntil(31s);
  EXPECT_TRUE(e.isRunning());
  EXPECT_EQ(e.source(), 40u);
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost", "ok"}));
}

TEST_F(Monitor, NoMicrophoneAtStartIsAudioCaptureExit4) {
  unplugMic();
  runMain({"en-US"});
  m.loop.runUntilIdle();
  EXPECT_EQ(out.lines(), (Lines{R"({"error":"audio-capture"})"}));
  EXPECT_EQ(exitCode(), 4);
}

TEST_F(Monitor, ANamedMonitorIsCapturedAndFollowedBack) {
  startListening({"en-US", "speakers.monitor"});
  auto& e = engine();
  EXPECT_EQ(e.source(), 60u);
  // Gone, capture takes the microphone; back, it returns to the monitor.
  at(1s, [&] { m.removeDevice(60); });
  m.loop.runUntil(2s);
  EXPECT_EQ(e.source(), 40u);
  at(2s, [&] {
    m.addDevice(60, "speakers.monitor", "Monitor of Speakers", tr::virtualDevice).monitor = true;
  });
  m.loop.runUntil(3s);
  EXPECT_EQ(e.source(), 60u);
  EXPECT_FALSE(exitCode());
}

}  // namespace
