#include "devices/selection.h"
#include "host/emit.h"
#include "host/startup.h"
#include "listener/listener.h"

namespace {
constexpr double stallLimit = 1.5;
constexpr double silenceLimit = 6.0;
constexpr double configurationFreshness = 0.5;
constexpr double restartHoldOff = 0.4;
constexpr std::int64_t failedRestartLimit = 6;
constexpr double bindingSettle = 1.0;
}  // namespace

void Listener::setAudio(const std::string& state) {
  if (state == audioState) return;
  audioState = state;
  host::emit({{"audio", state}});
}

bool Listener::restartHeldOff() {
  return platform::ageSeconds(platform::now(), restartAt) < restartHoldOff;
}

void Listener::restartAudio(bool announce) {
  if (restartHeldOff()) return;
  restartAt = platform::now();
  if (announce) setAudio("lost");
  boundAt = platform::distantPast;  // a binding brings one change, not more
  speechLevel.reset();              // the next capture's level is its own
  bool started = false;
  bool noMic = false;
  try {
    engine->inputNode().removeTap(0);
    engine->stop();
    engine->reset();
    startAudio();
    started = true;
  } catch (const NoMicrophone&) {
    noMic = true;
  } catch (...) {
    // Whatever the failure (the engine's error, no memory, no thread), it counts.
  }
  if (noMic) {
    // Not a failure: the host sees a lost microphone until one appears.
    waitingForMic = true;
    fails = 0;
    setAudio("lost");
  } else if (started) {
    fails = 0;
  } else if (++fails >= failedRestartLimit) {
    host::emit({{"error", "audio-capture"}});
    platform::services().process->exit(4);
  }
}

void Listener::audioCheck() {
  if (waitingForMic) {
    if (!restartHeldOff() && !devices::chooseMic(host::wantedMic).none()) restartAudio();
    return;
  }
  double bufAge = 0;
  double soundAge = 0;
  {
    std::lock_guard guard(lock);
    bufAge = platform::ageSeconds(platform::now(), lastBuf);
    soundAge = platform::ageSeconds(platform::now(), lastSound);
  }
  if (!engine->isRunning() || bufAge > stallLimit) {
    restartAudio(!settling());
  } else if (heard || audioState != "lost") {
    // After a loss, only a buffer says capture is back: an engine that a burst of
    // changes stops again right after its restart never was.
    setAudio(soundAge > silenceLimit ? "silent" : "ok");
  }
}

void Listener::tick() {
  if (stopping) return;
  // A tick this late means the main thread did not run meanwhile (the process
  // was stopped, or the machine took the processor away): the recogniser's
  // results waited too, so that time does not count as the text standing still.
  const Stamp now = platform::now();
  if (lastTick != platform::distantPast) {
    const auto late = now - lastTick - 2 * std::chrono::duration_cast<Stamp::duration>(tickPeriod);
    if (late > Stamp::duration::zero()) lastChange += late;
  }
  lastTick = now;
  request.reclaim();
  audioCheck();
  choiceCheck();
  utteranceCheck();
}

// A burst of changes is one look at the next tick, so it restarts capture once.
void Listener::deviceListChanged() { devicesChanged = true; }

// Capture moves when the microphone a start would take now is not the one it
// took. A capture that is down is left to the stall rule, whose restart chooses
// afresh; a look the hold-off puts off waits for a later tick; and with nothing
// to choose (no default, or no answer) capture stays where it is. With no
// microphone left to choose, capture stops and waits for one.
void Listener::choiceCheck() {
  if (!devicesChanged) return;
  if (engine->isRunning() && restartHeldOff()) return;
  devicesChanged = false;
  if (!engine->isRunning()) return;
  auto choice = devices::chooseMic(host::wantedMic);
  if (!choice.none()) {
    if (choice.device == platform::unknownObject) return;
    // A named microphone that stopped being the default follows it no longer: it
    // is bound now.
    const bool bindsNow = !followsDefault(choice) && choice.device != boundTo;
    if (choice.device == boundMic && !bindsNow) return;
  }
  restartAudio();
}

// A change is let pass only when a buffer came since the start, and lately: a
// running flag alone says nothing (a stale engine still says it runs). While a
// binding settles, any change is the binding's.
void Listener::configurationChanged() {
  if (stopping) return;
  double bufAge = 0;
  {
    std::lock_guard guard(lock);
    bufAge = platform::ageSeconds(platform::now(), lastBuf);
  }
  const bool bindingSettles = settling();
  if (!bindingSettles && heard && engine->isRunning() && bufAge < configurationFreshness) return;
  restartAudio(!bindingSettles);
}

// A binding reconfigures the engine a moment after it is made, and stops it or
// leaves its tap dead: the first restart that follows, until a buffer comes or
// for a second after, is part of that start, not a loss of the microphone.
bool Listener::settling() {
  if (boundAt == platform::distantPast) return false;
  return !heard || platform::ageSeconds(platform::now(), boundAt) < bindingSettle;
}
