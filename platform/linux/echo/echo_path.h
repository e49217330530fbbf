#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/echo/echo_canceller.h"
#include "platform/linux/echo/echo_reference.h"
#include "platform/linux/echo/remnant_hold.h"

namespace linuxbackend {

// Captured audio through the echo canceller, on the way to the tap: gathered into
// 10 ms blocks, each cleaned against what the default output played then, and
// marked when it holds only what the canceller leaves of the echo
// (`RemnantHold`). With no output
// to follow, the audio goes by unchanged. Everything is allocated when
// it is made; `process` neither blocks nor allocates.
class EchoPath {
 public:
  using Clock = EchoReference::Clock;

  // None when the canceller cannot be made (its module or library missing).
  static std::unique_ptr<EchoPath> make(std::uint32_t sampleRate, std::uint32_t channels);

  EchoReference& reference() { return reference_; }

  // The capture stream `s` has audio to read: when its oldest frame was captured.
  void arriving(pa_stream* s) { captured_ = EchoReference::oldestReadable(s, rate_); }

  // Hands the next `frames` interleaved frames (none: a hole the server left) to
  // `out(const float* interleaved, std::size_t frames, bool echoOnly)`, cleaned:
  // in whole blocks, the rest kept for the next call.
  template <typename Out>
  void process(const float* in, std::size_t frames, Out&& out) {
    const Clock::time_point captured = captured_;
    captured_ += framesToTime(frames);
    if (in == nullptr) return;
    if (!reference_.recording()) {
      flushUncleaned(out);
      out(in, frames, false);
      return;
    }
    std::size_t done = 0;
    while (done < frames) {
      if (filled_ == 0) blockStart_ = captured + framesToTime(done);
      std::size_t take = std::min(frames - done, block_ - filled_);
      for (std::size_t f = 0; f < take; ++f) {
        for (std::size_t c = 0; c < channels_; ++c) {
          planes_[c][filled_ + f] = in[(done + f) * channels_ + c];
        }
      }
      filled_ += take;
      done += take;
      if (filled_ == block_) {
        const bool echoOnly = clean();
        out(interleaved_.data(), block_, echoOnly);
        filled_ = 0;
      }
    }
  }

 private:
  EchoPath(std::unique_ptr<EchoCanceller> canceller, std::uint32_t sampleRate,
           std::uint32_t channels);
  Clock::duration framesToTime(std::size_t frames) const;
  // Whether the block is the echo's remnant alone.
  bool clean();
  double capturedMeanSquare() const;
  // What was gathered of a block when the reference went: passed on as it is.
  template <typename Out>
  void flushUncleaned(Out& out) {
    if (filled_ == 0) return;
    interleave(filled_);
    out(interleaved_.data(), filled_, false);
    filled_ = 0;
  }
  void interleave(std::size_t frames);

  std::unique_ptr<EchoCanceller> canceller_;
  EchoReference reference_;
  const std::uint32_t rate_;
  const std::size_t channels_;
  const std::size_t block_;
  std::vector<float> storage_;  // one block per channel
  std::vector<float*> planes_;
  std::vector<float> interleaved_;
  std::vector<float> played_;
  std::size_t filled_ = 0;
  std::uint64_t streams_ = 0;  // the reference's stream the canceller learnt
  RemnantHold hold_;
  Clock::time_point blockStart_;
  Clock::time_point captured_;  // when the next frame given was captured
};

}  // namespace linuxbackend
