#pragma once
#include <cstddef>

#include "listener/level_gate.h"

namespace linuxbackend {

// Tells speech from the room by its level (`LevelGate`), in 10 ms frames at
// 16 kHz.
class SpeechActivity {
 public:
  static constexpr std::size_t frame = 160;
  using Change = LevelGate::Change;

  // The frames without speech that end it.
  explicit SpeechActivity(std::size_t hangoverFrames = 40) : gate_(hangoverFrames) {}

  Change push(const float* samples);
  bool speaking() const { return gate_.speaking(); }
  // Frames since the last loud one.
  std::size_t quietFrames() const { return gate_.quietFrames(); }
  void reset() { gate_.reset(); }

 private:
  LevelGate gate_;
};

}  // namespace linuxbackend
