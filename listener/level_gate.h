#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>

// Tells speech from the room by the level of 10 ms frames over a floor that
// follows the noise. Speech starts after three loud frames in a row and ends
// after `hangover` frames without one, so the gaps between words do not end it.
// Plain arithmetic: fit for the audio thread.
class LevelGate {
 public:
  enum class Change { none, started, ended };

  explicit LevelGate(std::size_t hangoverFrames = 40) : hangover_(hangoverFrames) {}

  // One frame's mean square.
  Change frame(double meanSquare) {
    // A frame that is not a number is no sound, and must not spoil the floor.
    bool loud = false;
    if (std::isfinite(meanSquare)) {
      const double level = 10 * std::log10(meanSquare + 1e-12);
      if (first_) floor_ = level, first_ = false;
      floor_ = level < floor_ ? std::max(level, lowestFloor) : floor_ + floorRise;
      loud = level > std::max(floor_ + overFloor, quietest);
    }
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
  bool speaking() const { return speaking_; }
  // Frames since the last loud one.
  std::size_t quietFrames() const { return quiet_; }
  // Forgets the speech, not the room's floor.
  void reset() {
    loud_ = quiet_ = 0;
    speaking_ = false;
  }

 private:
  // Above the floor by this much, and never quieter than the absolute minimum:
  // a muted input's floor sinks without bound.
  static constexpr double overFloor = 10;     // dB
  static constexpr double quietest = -55;     // dBFS
  static constexpr double lowestFloor = -80;  // dBFS
  // The floor falls at once to a quieter frame and rises slowly, so that a long
  // sentence does not lift it into the speech.
  static constexpr double floorRise = 0.02;  // dB per frame: 2 dB/s
  static constexpr std::size_t onsetFrames = 3;

  std::size_t hangover_;
  double floor_ = 0;  // dBFS, from the first frame on
  bool first_ = true;
  std::size_t loud_ = 0;
  std::size_t quiet_ = 0;
  bool speaking_ = false;
};
