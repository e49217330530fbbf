#pragma once
#include <cstddef>

namespace linuxbackend {

// Tells speech from the room by its level over a floor that follows the noise:
// 10 ms frames at 16 kHz. Speech starts after a few loud frames in a row and
// ends after `hangover` without one, so the gaps between words do not end it.
class SpeechActivity {
 public:
  static constexpr std::size_t frame = 160;
  enum class Change { none, started, ended };

  // The frames without speech that end it.
  explicit SpeechActivity(std::size_t hangoverFrames = 40) : hangover_(hangoverFrames) {}

  Change push(const float* samples);
  bool speaking() const { return speaking_; }
  // Frames since the last loud one.
  std::size_t quietFrames() const { return quiet_; }
  void reset();

 private:
  std::size_t hangover_;
  double floor_ = 0;  // dBFS, from the first frame on
  bool first_ = true;
  std::size_t loud_ = 0;
  std::size_t quiet_ = 0;
  bool speaking_ = false;
};

}  // namespace linuxbackend
