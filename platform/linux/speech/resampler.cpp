#include "platform/linux/speech/resampler.h"

#include <speex/speex_resampler.h>

#include <cmath>

namespace linuxbackend {

Resampler::~Resampler() {
  if (state_ != nullptr) speex_resampler_destroy(state_);
}

void Resampler::process(const std::int16_t* in, std::size_t count, double rate,
                        std::vector<float>& out) {
  if (count == 0 || !(rate > 0)) return;
  scratch_.resize(count);
  for (std::size_t i = 0; i < count; ++i) scratch_[i] = in[i] / 32768.0f;
  if (rate == outputRate) {
    out.insert(out.end(), scratch_.begin(), scratch_.end());
    return;
  }
  if (rate != rate_ || state_ == nullptr) {
    if (state_ != nullptr) speex_resampler_destroy(state_);
    int err = 0;
    state_ = speex_resampler_init(1, static_cast<spx_uint32_t>(std::lround(rate)),
                                  static_cast<spx_uint32_t>(outputRate), 5, &err);
    rate_ = rate;
    if (state_ == nullptr) return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(count * outputRate / rate) + 64);
  auto inLen = static_cast<spx_uint32_t>(count);
  auto outLen = static_cast<spx_uint32_t>(out.size() - at);
  speex_resampler_process_float(state_, 0, scratch_.data(), &inLen, out.data() + at, &outLen);
  out.resize(at + outLen);
}

}  // namespace linuxbackend
