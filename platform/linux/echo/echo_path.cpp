#include "platform/linux/echo/echo_path.h"

#include <dlfcn.h>

#include "platform/linux/lazy_speech.h"

namespace linuxbackend {
namespace {

// How much older than the reference the echo is expected to be once the reference
// is read where the clocks say (the canceller finds the rest).
constexpr int expectedDelayMs = 0;

}  // namespace

std::unique_ptr<EchoPath> EchoPath::make(std::uint32_t sampleRate, std::uint32_t channels) {
  if (sampleRate % 100 != 0 || channels == 0) return nullptr;  // no 10 ms blocks
  void* module = listeningModule();
  if (module == nullptr) return nullptr;
  using Create = EchoCanceller* (*)(int, int) noexcept;
  auto create = reinterpret_cast<Create>(dlsym(module, "vnCreateEchoCanceller"));
  if (create == nullptr) return nullptr;
  std::unique_ptr<EchoCanceller> canceller(
      create(static_cast<int>(sampleRate), static_cast<int>(channels)));
  if (!canceller) return nullptr;
  return std::unique_ptr<EchoPath>(new EchoPath(std::move(canceller), sampleRate, channels));
}

EchoPath::EchoPath(std::unique_ptr<EchoCanceller> canceller, std::uint32_t sampleRate,
                   std::uint32_t channels)
    : canceller_(std::move(canceller)),
      reference_(sampleRate),
      rate_(sampleRate),
      channels_(channels),
      block_(sampleRate / 100),
      storage_(block_ * channels_),
      planes_(channels_),
      interleaved_(block_ * channels_),
      played_(block_) {
  for (std::size_t c = 0; c < channels_; ++c) planes_[c] = storage_.data() + c * block_;
}

EchoPath::Clock::duration EchoPath::framesToTime(std::size_t frames) const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate_));
}

double EchoPath::capturedMeanSquare() const {
  double sum = 0;
  for (std::size_t c = 0; c < channels_; ++c) {
    for (std::size_t f = 0; f < block_; ++f) sum += double(planes_[c][f]) * planes_[c][f];
  }
  return sum / static_cast<double>(block_ * channels_);
}

bool EchoPath::clean() {
  if (reference_.streams() != streams_) {
    if (streams_ != 0) canceller_->reset(), hold_.reset();
    streams_ = reference_.streams();
  }
  reference_.read(blockStart_, played_.data(), block_);
  double played = 0;
  for (float s : played_) played += double(s) * s;
  const double captured = capturedMeanSquare();
  canceller_->process(played_.data(), planes_.data(), expectedDelayMs);
  const bool echoOnly =
      hold_.block(played / static_cast<double>(block_), captured, capturedMeanSquare());
  interleave(block_);
  return echoOnly;
}

void EchoPath::interleave(std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < channels_; ++c) interleaved_[f * channels_ + c] = planes_[c][f];
  }
}

}  // namespace linuxbackend
