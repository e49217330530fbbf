#include <chrono>

#include "listener/listener.h"

Listener::Listener(std::shared_ptr<platform::Recognizer> recognizer)
    : engine(platform::services().audio->newEngine()),
      rec(std::move(recognizer)),
      lastChange(platform::now()),
      started(platform::now()),
      lastBuf(platform::now()),
      lastSound(platform::now()) {}

void Listener::start() {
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
  p.loop->repeatEvery(std::chrono::milliseconds(250), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}
