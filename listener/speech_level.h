#pragma once
#include <atomic>
#include <cstdint>

#include "platform/audio_buffer.h"

// Tells speech from the room by the level of channel 0, where the recogniser
// cannot tell it: 10 ms frames louder than a floor that follows the noise. Speech
// starts after three loud frames in a row and ends 0.4 s after the last one, so
// the gaps between words do not end it. Fed on the audio thread; allocates
// nothing and takes no lock.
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
  void frame(double meanSquare);

  std::atomic<bool> speaking_{false};
  std::atomic<bool> resetAsked_{false};
  // The audio thread's alone.
  double sum_ = 0;
  std::uint32_t count_ = 0;
  double floor_ = 0;  // dBFS
  bool first_ = true;
  std::uint32_t loud_ = 0;
  std::uint32_t quiet_ = 0;
  bool on_ = false;
};
