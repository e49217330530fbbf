#include "listener/speech_level.h"

#include <algorithm>
#include <cmath>

namespace {
// Above the floor by this much, and never quieter than the absolute minimum: a
// muted input's floor sinks without bound.
constexpr double overFloor = 10;     // dB
constexpr double quietest = -55;     // dBFS
constexpr double lowestFloor = -80;  // dBFS
// The floor falls at once to a quieter frame and rises slowly, so that a long
// sentence does not lift it into the speech.
constexpr double floorRise = 0.02;  // dB per frame: 2 dB/s
constexpr std::uint32_t onsetFrames = 3;
constexpr std::uint32_t hangoverFrames = 40;
constexpr double framesPerSecond = 100;
}  // namespace

void SpeechLevel::push(const platform::AudioBuffer& buffer) {
  if (resetAsked_.exchange(false, std::memory_order_relaxed)) {
    sum_ = 0;
    count_ = loud_ = quiet_ = 0;
    on_ = false;
  }
  if (buffer.channels == nullptr || buffer.channels[0] == nullptr || buffer.frameLength == 0) {
    return;
  }
  const auto perFrame =
      static_cast<std::uint32_t>(std::max(1.0, std::round(buffer.sampleRate / framesPerSecond)));
  const float* samples = buffer.channels[0];
  for (std::uint32_t i = 0; i < buffer.frameLength; ++i) {
    sum_ += double(samples[i]) * samples[i];
    if (++count_ < perFrame) continue;
    frame(sum_ / count_);
    sum_ = 0;
    count_ = 0;
  }
}

void SpeechLevel::frame(double meanSquare) {
  // A frame that is not a number tells nothing, and must not spoil the floor.
  if (!std::isfinite(meanSquare)) return;
  const double level = 10 * std::log10(meanSquare + 1e-12);
  if (first_) floor_ = level, first_ = false;
  floor_ = level < floor_ ? std::max(level, lowestFloor) : floor_ + floorRise;
  const bool loud = level > std::max(floor_ + overFloor, quietest);
  loud_ = loud ? loud_ + 1 : 0;
  quiet_ = loud ? 0 : quiet_ + 1;
  if (!on_ && loud_ >= onsetFrames) on_ = true;
  if (on_ && quiet_ >= hangoverFrames) on_ = false;
  speaking_.store(on_, std::memory_order_relaxed);
}
