#include <chrono>

#include "host/startup.h"
#include "listener/listener.h"

Listener::Listener(std::shared_ptr<platform::Recognizer> recognizer)
    : engine(platform::services().audio->newEngine()),
      rec(std::move(recognizer)),
      lastChange(platform::now()),
      started(platform::now()),
      lastBuf(platform::now()),
      lastSound(platform::now()) {}

// The recogniser's own word on speech, posted in order with its results; else
// the tap's level, read on a timer of its own: the tick is too slow for a host
// that must stop an agent's voice as the user starts.
void Listener::observeSpeech() {
  std::weak_ptr<Listener> weak = weak_from_this();
  levelTellsSpeech = !rec->observeSpeech([weak](bool speaking) {
    try {
      platform::services().loop->post([weak, speaking] {
        if (auto self = weak.lock()) self->speechChanged(speaking);
      });
    } catch (...) {
      // Called on the recogniser's thread: the next text tells it anyway.
    }
  });
  if (!levelTellsSpeech) return;
  platform::services().loop->repeatEvery(levelPoll, [weak] {
    if (auto self = weak.lock()) {
      if (!self->stopping) self->speechChanged(self->speechLevel.speaking());
    }
  });
}

void Listener::start() {
  if (host::options.speechEvents) observeSpeech();
  startAudio();

  const auto& p = platform::services();
  std::weak_ptr<Listener> weak = weak_from_this();
  p.audio->observeConfigurationChange(*engine, [weak] {
    // On the engine's own thread, which waits for this: stopping the engine from
    // here can deadlock, so the work goes to the main queue.
    try {
      platform::services().loop->post([weak] {
        if (auto self = weak.lock()) self->configurationChanged();
      });
    } catch (...) {
      // No memory: the audio check finds the engine stopped at its next tick.
    }
  });
  p.hardware->observeDeviceList([weak] {
    if (auto self = weak.lock()) self->deviceListChanged();
  });
  try {
    newRequest();
  } catch (...) {
    throw RecognizerError();
  }
  setAudio("ok");
  p.loop->repeatEvery(tickPeriod, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}
