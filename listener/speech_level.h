#pragma once
#include <atomic>
#include <cstdint>

#include "listener/level_gate.h"
#include "platform/audio_buffer.h"

// Tells speech from the room by the level of channel 0 (`LevelGate`, speech
// ending 0.4 s after the last loud frame), where the recogniser cannot tell it.
// Fed on the audio thread; allocates nothing and takes no lock.
class SpeechLevel {
 public:
  // Audio thread.
  void push(const platform::AudioBuffer& buffer);
  // Any thread.
  bool speaking() const { return speaking_.load(std::memory_order_relaxed); }
  // Any thread: what was heard is forgotten before the next buffer (capture
  // starts again, perhaps on another microphone).
  void reset() {
    resetAsked_.store(true, std::memory_order_relaxed);
    speaking_.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> speaking_{false};
  std::atomic<bool> resetAsked_{false};
  // The audio thread's alone.
  double sum_ = 0;
  std::uint32_t count_ = 0;
  LevelGate gate_;
};
