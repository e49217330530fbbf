#include "platform/linux/speex_echo_filter.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>

namespace linuxbackend {
namespace {

std::int16_t toSample(float v) {
  return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
}

}  // namespace

SpeexEchoFilter::SpeexEchoFilter(int sampleRate, int channels, int tailMs)
    : frames_(sampleRate / 100),
      channels_(channels),
      reference_(static_cast<std::size_t>(frames_)),
      in_(static_cast<std::size_t>(frames_ * channels)),
      out_(in_.size()) {
  state_ = speex_echo_state_init_mc(frames_, sampleRate * tailMs / 1000, channels, 1);
  if (state_ != nullptr) speex_echo_ctl(state_, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
}

SpeexEchoFilter::~SpeexEchoFilter() {
  if (state_ != nullptr) speex_echo_state_destroy(state_);
}

// The delay is the filter's to find: its tail covers it.
void SpeexEchoFilter::process(const float* reference, float* const* capture, int) {
  for (int i = 0; i < frames_; ++i) {
    reference_[i] = toSample(reference[i]);
    for (int c = 0; c < channels_; ++c) in_[i * channels_ + c] = toSample(capture[c][i]);
  }
  speex_echo_cancellation(state_, in_.data(), reference_.data(), out_.data());
  for (int i = 0; i < frames_; ++i) {
    for (int c = 0; c < channels_; ++c) capture[c][i] = out_[i * channels_ + c] / 32768.0f;
  }
}

void SpeexEchoFilter::reset() { speex_echo_state_reset(state_); }

}  // namespace linuxbackend
