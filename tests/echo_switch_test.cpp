// --echo-cancel in the core: the engine's switch, asked for before every start.
#include "support.h"

namespace {
using namespace test;
using Lines = std::vector<std::string>;

// Run with the option and without it.
class EchoSwitch : public ListenerTest, public ::testing::WithParamInterface<bool> {
 protected:
  sim::SimEngine& engine() { return static_cast<sim::SimEngine&>(*listener().engine); }
  static Lines args() { return GetParam() ? Lines{"en-US", "", "--echo-cancel"} : Lines{"en-US"}; }
};

// Starts and restarts of every kind (a stall, a configuration change, another
// microphone): with the option each one asks for echo cancellation before it reads
// the format; without it, none ever does.
TEST_P(EchoSwitch, AskedForAtEveryStartWithTheOptionAndNeverWithout) {
  m.addDevice(41, "usb-mic", "USB", platform::transport::usb);
  m.audio.signals[40] = [](sim::Duration t) {
    return t < 2s ? sim::Signal::nothing : sim::Signal::sound;  // a stall, then sound
  };
  startListening(args());
  auto& e = engine();
  m.loop.runUntil(3s);
  m.hardware.defaultInput = 41;  // another microphone, then a configuration change
  e.stop();
  m.audio.configurationChange(e);
  m.loop.runUntil(4s);
  e.stop();
  m.audio.configurationChange(e);
  m.loop.runUntil(5s);
  ASSERT_EQ(e.starts, 4);
  const int withOption = GetParam() ? e.starts : 0;
  EXPECT_EQ(e.echoRequests, withOption);
  EXPECT_EQ(e.formatsWithEcho, withOption);
  EXPECT_EQ(e.startsWithEcho, withOption);
}

// A microphone that hears only what the machine plays: with the option everything
// downstream of capture hears it cancelled (the health turns "silent"); without
// it, nothing changes.
TEST_P(EchoSwitch, WhatComesAfterCaptureHearsTheCancelledAudio) {
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::echo; };
  startListening(args());
  m.loop.runUntil(7s);
  EXPECT_EQ(audioStates(), GetParam() ? (Lines{"ok", "silent"}) : Lines{"ok"});
}

// An engine that cannot cancel echo (as on a Mac): with the option the start fails
// and the host is told; without it, it starts as ever.
TEST_P(EchoSwitch, AnEngineThatCannotCancelEndsTheStartOnlyWithTheOption) {
  m.audio.echoCancellationRefused = platform::Error{"sim", 5, "no echo cancellation"};
  runMain(args());
  m.loop.runFor(1s);
  if (GetParam()) {
    EXPECT_EQ(exitCode(), 4);
    EXPECT_EQ(out.lines(), Lines{R"({"error":"audio-capture"})"});
  } else {
    EXPECT_FALSE(exitCode());
    EXPECT_EQ(out.lines(), (Lines{R"({"audio":"ok"})", R"({"ready":true})"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Option, EchoSwitch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
