#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct SpeexResamplerState_;

namespace linuxbackend {

// Mono 16-bit audio at whatever rate the server gives, to floats at the model's
// 16 kHz. The rate may change between calls (a new device under the same
// request); the filter's state carries across calls at one rate.
class Resampler {
 public:
  static constexpr double outputRate = 16000;

  Resampler() = default;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;
  ~Resampler();

  // Appends `count` samples taken at `rate` to `out`, resampled.
  void process(const std::int16_t* in, std::size_t count, double rate, std::vector<float>& out);

 private:
  SpeexResamplerState_* state_ = nullptr;
  double rate_ = 0;
  std::vector<float> scratch_;
};

}  // namespace linuxbackend
