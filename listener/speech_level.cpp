/*
 * Cuts channel 0 into 10 ms frames and passes each one's mean square to the gate, publishing its
 * verdict.
 */
#include "listener/speech_level.h"

#include <algorithm>
#include <cmath>

constexpr double framesPerSecond = 100;

void SpeechLevel::push(const platform::AudioBuffer& buffer) {
  // Cleared here, since only this thread may touch the sums and gate.
  if (resetAsked_.exchange(false, std::memory_order_relaxed)) {
    sum_ = 0;
    count_ = 0;
    gate_.reset();
  }
  if (buffer.channels == nullptr || buffer.channels[0] == nullptr || buffer.frameLength == 0) {
    return;
  }
  const auto perFrame =
      static_cast<std::uint32_t>(std::max(1.0, std::round(buffer.sampleRate / framesPerSecond)));
  const float* samples = buffer.channels[0];
  for (std::uint32_t i = 0; i < buffer.frameLength; ++i) {
    sum_ += double(samples[i]) * samples[i];
    // At 48,000 Hz, 1,024 samples close two 480-sample frames and carry 64 into the next buffer.
    if (++count_ < perFrame) continue;
    gate_.frame(sum_ / count_);
    speaking_.store(gate_.speaking(), std::memory_order_relaxed);
    sum_ = 0;
    count_ = 0;
  }
}
