#include "platform/linux/speech/speech_activity.h"

#include <algorithm>
#include <cmath>

namespace linuxbackend {

namespace {

// Above the floor by this much, and never quieter than the absolute minimum:
// a muted input's floor sinks without bound.
constexpr double overFloor = 10;     // dB
constexpr double quietest = -55;     // dBFS
constexpr double lowestFloor = -80;  // dBFS
// The floor falls at once to a quieter frame and rises slowly, so a long
// sentence does not lift it into the speech.
constexpr double floorRise = 0.02;  // dB per frame: 2 dB/s
constexpr std::size_t onsetFrames = 3;

}  // namespace

SpeechActivity::Change SpeechActivity::push(const float* samples) {
  double energy = 0;
  for (std::size_t i = 0; i < frame; ++i) energy += double(samples[i]) * samples[i];
  const double level = 10 * std::log10(energy / frame + 1e-12);
  if (first_) floor_ = level, first_ = false;
  floor_ = level < floor_ ? std::max(level, lowestFloor) : floor_ + floorRise;
  const bool loud = level > std::max(floor_ + overFloor, quietest);
  loud_ = loud ? loud_ + 1 : 0;
  quiet_ = loud ? 0 : quiet_ + 1;
  if (!speaking_ && loud_ >= onsetFrames) {
    speaking_ = true;
    return Change::started;
  }
  if (speaking_ && quiet_ >= hangover_) {
    speaking_ = false;
    return Change::ended;
  }
  return Change::none;
}

void SpeechActivity::reset() {
  loud_ = quiet_ = 0;
  speaking_ = false;
}

}  // namespace linuxbackend
