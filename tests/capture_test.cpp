#include <cmath>
#include <limits>

#include "support.h"

namespace {
using namespace test;
using Lines = std::vector<std::string>;
namespace tr = platform::transport;

class Capture : public ListenerTest {
 protected:
  sim::SimEngine& engine() { return static_cast<sim::SimEngine&>(*listener().engine); }
  // Sets the clock, then hands one buffer of channel 0 (and a loud channel 1) to the tap.
  void tapAt(sim::Duration t, std::vector<float> channel0) {
    m.clock.set(time(t));
    std::vector<float> loud(channel0.size(), 1.0f);
    const float* channels[] = {channel0.data(), loud.data()};
    listener().tap({channels, 2, static_cast<std::uint32_t>(channel0.size()), 16000});
  }
  void quietMic() {
    m.audio.signals[40] = [](sim::Duration) { return sim::Signal::nothing; };
  }
};

TEST_F(Capture, TapTellsSoundOnChannelZeroOnly) {
  quietMic();
  startListening();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> samples;
    bool sound;
  };
  const Case cases[] = {
      {"all zeros", std::vector<float>(1024, 0.0f), false},
      {"negative zeros", std::vector<float>(1024, -0.0f), false},
      {"only the last sample",
       [] {
         std::vector<float> v(1024, 0.0f);
         v.back() = 1e-30f;
         return v;
       }(),
       true},
      {"first sample",
       [] {
         std::vector<float> v(1024, 0.0f);
         v.front() = -0.5f;
         return v;
       }(),
       true},
      {"not a number",
       [&] {
         std::vector<float> v(1024, 0.0f);
         v[10] = nan;
         return v;
       }(),
       true},
      {"infinity",
       [&] {
         std::vector<float> v(1024, 0.0f);
         v[10] = -inf;
         return v;
       }(),
       true},
      {"no frames", {}, false},
  };
  int second = 1;
  for (const auto& c : cases) {
    Listener::Stamp soundBefore = listener().lastSound;
    tapAt(std::chrono::seconds(second), c.samples);
    EXPECT_EQ(listener().lastBuf, time(std::chrono::seconds(second))) << c.what;
    EXPECT_EQ(listener().lastSound, c.sound ? time(std::chrono::seconds(second)) : soundBefore)
        << c.what;
    ++second;
  }
  // No float data at all: a buffer, without sound.
  m.clock.set(time(20s));
  listener().tap({nullptr, 0, 1024, 16000});
  EXPECT_EQ(listener().lastBuf, time(20s));
  EXPECT_NE(listener().lastSound, time(20s));
  // Every buffer, silent or not, went to the open request.
  auto req = std::dynamic_pointer_cast<sim::SimRequest>(listener().request.load());
  EXPECT_EQ(req->buffers, 8);
}

TEST_F(Capture, TapWithoutRequestOrListener) {
  auto l = std::make_shared<Listener>(m.speech.defaultRecognizer());
  m.clock.set(time(3s));
  float sample = 1.0f;
  const float* channels[] = {&sample};
  l->tap({channels, 1, 1, 16000});  // no request yet: stamps only
  EXPECT_EQ(l->lastBuf, time(3s));
  EXPECT_EQ(l->lastSound, time(3s));

  host::wantedMic.clear();
  l->startAudio();
  l->newRequest();
  auto req = std::dynamic_pointer_cast<sim::SimRequest>(l->request.load());
  auto block = static_cast<sim::SimEngine&>(*l->engine).tapBlock();
  block({channels, 1, 1, 16000});
  EXPECT_EQ(req->buffers, 1);
  // A buffer in flight while the Listener goes away finds no Listener: the tap
  // did not keep it alive, and nothing reaches the request it had.
  std::weak_ptr<Listener> gone = l;
  l.reset();
  EXPECT_TRUE(gone.expired());
  block({channels, 1, 1, 16000});
  EXPECT_EQ(req->buffers, 1);
}

TEST_F(Capture, StartAudioBindsTheChosenDevice) {
  m.addDevice(41, "usb-mic", "USB", tr::usb);
  m.addDevice(50, "loopback", "Loopback", tr::virtualDevice);
  m.addDevice(51, "speakers", "Speakers", tr::builtIn, 0);
  m.hardware.defaultInput = 50;
  m.audio.formats[41] = {48000, 2};
  struct Case {
    std::string wanted;
    std::optional<sim::ObjectID> bound;
  };
  // The default input is never bound (that one hangs a Mac).
  const Case cases[] = {
      {"usb-mic", 41}, {"loopback", {}}, {"", 40}, {"missing", 40}, {"speakers", 40}};
  for (const auto& c : cases) {
    host::wantedMic = c.wanted;
    auto l = std::make_shared<Listener>(m.speech.defaultRecognizer());
    m.clock.set(time(1s));
    l->startAudio();
    auto& e = static_cast<sim::SimEngine&>(*l->engine);
    EXPECT_EQ(e.bound, c.bound) << c.wanted;
    EXPECT_TRUE(e.isRunning());
    EXPECT_EQ(e.tapBufferSize, 1024u);
    EXPECT_EQ(e.tapFormat.sampleRate, c.bound == 41u ? 48000 : 16000);
    EXPECT_EQ(e.tapFormat.channelCount, c.bound == 41u ? 2u : 1u);
    EXPECT_EQ(l->lastBuf, time(1s));
    EXPECT_EQ(l->lastSound, time(1s));
  }
  // The default is real: nothing is bound, and no audio unit binds nothing either.
  m.hardware.defaultInput = 41;
  host::wantedMic.clear();
  auto l = std::make_shared<Listener>(m.speech.defaultRecognizer());
  l->startAudio();
  EXPECT_EQ(static_cast<sim::SimEngine&>(*l->engine).bound, std::nullopt);
  m.audio.hasAudioUnit = false;
  host::wantedMic = "usb-mic";
  auto noUnit = std::make_shared<Listener>(m.speech.defaultRecognizer());
  noUnit->startAudio();
  EXPECT_EQ(static_cast<sim::SimEngine&>(*noUnit->engine).bound, std::nullopt);
  EXPECT_TRUE(noUnit->engine->isRunning());
}

TEST_F(Capture, StartAudioFailures) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    platform::InputFormat format;
    bool formatFails;
    std::optional<platform::Error> startError;
    bool tapLeft;
  };
  const platform::Error engineError{"com.sim.audio", -10875, "cannot start"};
  const Case cases[] = {
      {"rate 0", {0, 1}, false, {}, false},
      {"negative rate", {-44100, 1}, false, {}, false},
      {"NaN rate", {nan, 1}, false, {}, false},
      {"no channels", {44100, 0}, false, {}, false},
      {"no tap format", {44100, 1}, true, {}, false},
      {"engine refuses", {44100, 1}, false, engineError, true},
  };
  for (const auto& c : cases) {
    m.audio.formats[40] = c.format;
    m.audio.formatFails = c.formatFails;
    // A tap format is made only where the bus hands on none of its own.
    if (c.formatFails) {
      m.audio.busFormats[40] = {0, 0};
    } else {
      m.audio.busFormats.erase(40);
    }
    m.audio.startResults = {c.startError};
    auto l = std::make_shared<Listener>(m.speech.defaultRecognizer());
    Listener::Stamp before = l->lastBuf;
    m.clock.set(time(2s));
    try {
      l->startAudio();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const AudioError& e) {
      const platform::Error expected =
          c.startError.value_or(platform::Error{"vn-speech", 2, "El micrófono no está disponible"});
      EXPECT_EQ(e.error.domain, expected.domain) << c.what;
      EXPECT_EQ(e.error.code, expected.code) << c.what;
      EXPECT_EQ(e.error.description, expected.description) << c.what;
    }
    auto& e = static_cast<sim::SimEngine&>(*l->engine);
    EXPECT_EQ(e.hasTap(), c.tapLeft) << c.what;
    EXPECT_FALSE(e.isRunning());
    EXPECT_EQ(l->lastBuf, before) << c.what;
    EXPECT_EQ(l->lastSound, before) << c.what;
  }
}

TEST_F(Capture, StartThatFailsRegistersNothing) {
  m.audio.startResults = {platform::Error{"sim", 1, "no"}};
  auto l = std::make_shared<Listener>(m.speech.defaultRecognizer());
  EXPECT_THROW(l->start(), AudioError);
  m.loop.runFor(2s);
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(l->request.load());
  EXPECT_FALSE(l->task);
  m.audio.configurationChange(*l->engine);
  m.loop.runFor(2s);
  EXPECT_EQ(static_cast<sim::SimEngine&>(*l->engine).starts, 1);  // no observer, no timer
}

TEST_F(Capture, StallBoundaryAndTheCycleOfACaptureThatDeliversNothing) {
  quietMic();
  startListening();
  auto& e = engine();
  m.loop.runUntil(1500ms);  // lastBuf exactly 1.5 s old
  EXPECT_EQ(e.starts, 1);
  EXPECT_EQ(audioStates(), Lines{"ok"});
  m.loop.runUntil(1750ms);
  EXPECT_EQ(e.starts, 2);
  EXPECT_EQ(e.tapsRemoved, 1);
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));
  // A start is no recovery until a buffer comes: the host is never told "ok" of
  // a capture that delivers nothing, and it never gives up on one that starts.
  m.loop.runUntil(60s);
  EXPECT_FALSE(exitCode());
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));
  EXPECT_GT(e.starts, 25);
}

TEST_F(Capture, SilenceBoundaryAndBackToOk) {
  startListening();
  m.audio.signals[40] = [](sim::Duration t) {
    return t < 10s || t >= 20s ? sim::Signal::silence : sim::Signal::sound;
  };
  m.loop.runUntil(6000ms);  // the start stamped lastSound at 0: exactly 6 s
  EXPECT_EQ(audioStates(), Lines{"ok"});
  m.loop.runUntil(6250ms);
  EXPECT_EQ(audioStates(), (Lines{"ok", "silent"}));
  m.loop.runUntil(10000ms);  // the first buffer with sound comes at 10.048 s
  EXPECT_EQ(audioStates(), (Lines{"ok", "silent"}));
  m.loop.runUntil(10250ms);
  EXPECT_EQ(audioStates(), (Lines{"ok", "silent", "ok"}));
  m.loop.runUntil(30s);
  EXPECT_EQ(audioStates(), (Lines{"ok", "silent", "ok", "silent"}));
}

TEST_F(Capture, ConfigurationChangeFreshnessAndOtherEngines) {
  quietMic();
  startListening();
  auto& e = engine();
  tapAt(100ms, std::vector<float>(4, 0.5f));
  m.clock.set(time(590ms));  // 0.49 s old, running: nothing
  m.audio.configurationChange(e);
  m.loop.runUntilIdle();
  EXPECT_EQ(e.starts, 1);
  auto other = m.audio.newEngine();  // another engine's change never arrives
  m.audio.configurationChange(*other);
  m.clock.set(time(600ms));  // exactly 0.5 s: restart
  m.loop.runUntilIdle();
  EXPECT_EQ(e.starts, 1);
  m.audio.configurationChange(e);
  m.loop.runUntilIdle();
  EXPECT_EQ(e.starts, 2);
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));

  // Fresh buffers, but the engine stopped: restart (past the hold-off).
  tapAt(1100ms, std::vector<float>(4, 0.5f));
  e.stop();
  m.audio.configurationChange(e);
  m.loop.runUntilIdle();
  EXPECT_EQ(e.starts, 3);
}

TEST_F(Capture, RestartHoldOff) {
  startListening();
  auto& e = engine();
  m.clock.set(time(10ms));
  listener().restartAudio();  // the first restart always goes ahead
  EXPECT_EQ(e.starts, 2);
  EXPECT_EQ(listener().restartAt, time(10ms));
  m.clock.set(time(409ms));
  listener().restartAudio();  // held off: nothing at all
  EXPECT_EQ(e.starts, 2);
  EXPECT_EQ(e.tapsRemoved, 1);
  EXPECT_EQ(listener().restartAt, time(10ms));
  m.clock.set(time(410ms));  // exactly 0.4 s
  listener().restartAudio();
  EXPECT_EQ(e.starts, 3);
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));  // "lost" once
}

TEST_F(Capture, HeldOffRestartStillRunsTheUtteranceCheck) {
  quietMic();
  startListening();
  at(100ms, [&] { task()->partial("hola"); });
  m.loop.runUntil(1750ms);  // the tick restarts the capture
  ASSERT_EQ(engine().starts, 2);
  engine().stop();          // the capture is down again at once
  m.loop.runUntil(2000ms);  // held off (0.25 s later); the text is 1.9 s old
  EXPECT_EQ(engine().starts, 2);
  EXPECT_EQ(transcripts(), (Lines{"hola", "hola!"}));
}

TEST_F(Capture, SixthFailedRestartInARowExitsWithAudioCapture) {
  quietMic();
  startListening();
  auto& e = engine();
  platform::Error no{"sim", 1, "no"};
  // Five failures, one success, then six failures.
  m.audio.startResults = {no, no, no, no, no, std::nullopt, no, no, no, no, no, no};
  for (int i = 1; i <= 11; ++i) {
    m.clock.set(time(std::chrono::seconds(i)));
    listener().restartAudio();
    EXPECT_FALSE(exitCode()) << i;
  }
  EXPECT_EQ(listener().fails, 5);
  m.clock.set(time(12s));
  try {
    listener().restartAudio();
  } catch (const sim::Exited&) {
  }
  EXPECT_EQ(exitCode(), 4);
  EXPECT_EQ(e.starts, 13);
  EXPECT_EQ(out.lines().back(), R"({"error":"audio-capture"})");
  EXPECT_EQ(linesAtExit(), static_cast<long>(out.lines().size()));
  EXPECT_EQ(audioStates(), (Lines{"ok", "lost"}));  // no tick ran in between
}

TEST_F(Capture, TenMinutesOfAMicrophoneThatMisbehaves) {
  m.addDevice(41, "usb-mic", "USB Mic", platform::transport::usb);
  m.addDevice(50, "loopback", "Loopback", platform::transport::virtualDevice);
  m.hardware.defaultInput = 50;
  m.audio.signals[41] = [](sim::Duration t) {
    if (t >= 60s && t < 120s) return sim::Signal::silence;
    if (t >= 180s && t < 182s) return sim::Signal::nothing;  // a stall
    return sim::Signal::sound;
  };
  startListening({"es-AR", "usb-mic"});
  auto& e = engine();
  EXPECT_EQ(e.bound, 41u);
  // An utterance every 20 s, from start to end: none may be lost.
  Lines expected;
  for (int s = 5; s < 600; s += 20) {
    std::string text = "frase " + std::to_string(s);
    at(std::chrono::seconds(s), [this, text] { task()->partial(text); });
    at(std::chrono::seconds(s) + 300ms, [this, text] { task()->final(text); });
    expected.push_back(text);
    expected.push_back(text + "!");
  }
  // A configuration change while all is well changes nothing.
  at(240s, [&] { m.audio.configurationChange(e); });
  // The platform stops the engine and says so.
  at(250s, [&] {
    e.stop();
    m.audio.configurationChange(e);
  });
  // The USB microphone goes away: capture falls back to the built-in one.
  sim::SimDevice usb = *m.hardware.find(41);
  at(300s, [&] { std::erase_if(m.hardware.devices, [](auto& d) { return d.id == 41; }); });
  m.loop.runUntil(400s);
  EXPECT_EQ(e.bound, 40u);
  // It comes back: capture stays where it is until the next restart picks it again.
  m.hardware.devices.push_back(usb);
  m.audio.configurationChange(e);
  m.loop.runUntil(450s);
  EXPECT_EQ(e.bound, 40u);
  e.stop();
  m.audio.configurationChange(e);
  m.loop.runUntil(600s);
  EXPECT_EQ(e.bound, 41u);

  EXPECT_EQ(audioStates(),
            (Lines{"ok", "silent", "ok", "lost", "ok", "lost", "ok", "lost", "ok", "lost", "ok"}));
  EXPECT_EQ(transcripts(), expected);
  EXPECT_FALSE(exitCode());
}

}  // namespace
