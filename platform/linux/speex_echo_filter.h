#pragma once
#include <cstdint>
#include <vector>

#include "platform/linux/echo_canceller.h"

struct SpeexEchoState_;

namespace linuxbackend {

// speexdsp's adaptive filter alone, without its residual-echo suppression: it
// takes out the part of the echo that is a filtered copy of the reference, up to
// `tailMs` late, and leaves the user's voice whole. What it leaves of the echo is
// for a suppressor after it. Everything is allocated here; `process` converts in
// preallocated buffers.
class SpeexEchoFilter : public EchoCanceller {
 public:
  SpeexEchoFilter(int sampleRate, int channels, int tailMs);
  ~SpeexEchoFilter() override;
  SpeexEchoFilter(const SpeexEchoFilter&) = delete;
  SpeexEchoFilter& operator=(const SpeexEchoFilter&) = delete;

  bool usable() const { return state_ != nullptr; }
  void process(const float* reference, float* const* capture, int delayMs) override;
  void reset() override;

 private:
  int frames_, channels_;
  SpeexEchoState_* state_ = nullptr;
  std::vector<std::int16_t> reference_, in_, out_;  // interleaved
};

}  // namespace linuxbackend
