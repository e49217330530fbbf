#include "platform/linux/speech/ring_request.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/speech/mix_down.h"

namespace linuxbackend {

namespace {

// The ring holds far fewer frames than the count's high half could tell.
constexpr std::uint32_t echoBit = 0x8000;
static_assert((RingRequest::capacity >> 16) < echoBit);

}  // namespace

RingRequest::RingRequest() : ring_(new std::int16_t[capacity]) {}

// A record is a header (the rate and the frame count, each in two halves, the
// count's top bit the echo mark) and the frames, padded to eight samples so that
// every record starts on 16 bytes.
void RingRequest::append(const platform::AudioBuffer& buffer) {
  if (buffer.channels == nullptr || buffer.channelCount == 0 || buffer.frameLength == 0) return;
  const std::size_t frames = buffer.frameLength;
  const std::size_t need = header + ((frames + 7) & ~std::size_t{7});
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  if (capacity - (head - tail) < need) {
    overruns_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t mask = capacity - 1;
  const auto rate = static_cast<std::uint32_t>(std::lround(buffer.sampleRate));
  const auto count = static_cast<std::uint32_t>(frames);
  std::int16_t* h = &ring_[head & mask];
  h[0] = static_cast<std::int16_t>(rate & 0xFFFF);
  h[1] = static_cast<std::int16_t>(rate >> 16);
  h[2] = static_cast<std::int16_t>(count & 0xFFFF);
  h[3] = static_cast<std::int16_t>((count >> 16) | (buffer.echoOnly ? echoBit : 0));
  // The samples in at most two runs, where the ring wraps.
  const std::size_t start = (head + header) & mask;
  const std::size_t first = std::min(frames, capacity - start);
  mixDown(buffer, 0, first, &ring_[start]);
  if (first < frames) mixDown(buffer, first, frames - first, &ring_[0]);
  head_.store(head + need, std::memory_order_release);
}

bool RingRequest::hasAudio() const {
  return head_.load(std::memory_order_acquire) != tail_.load(std::memory_order_relaxed);
}

bool RingRequest::pop(std::vector<std::int16_t>& samples, double& rate, bool* echoOnly) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  if (head == tail) return false;
  const std::size_t mask = capacity - 1;
  const std::int16_t* h = &ring_[tail & mask];
  auto half = [h](int i) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(h[i])); };
  rate = static_cast<double>(half(0) | (half(1) << 16));
  const std::size_t frames = half(2) | ((half(3) & ~echoBit) << 16);
  if (echoOnly != nullptr) *echoOnly = (half(3) & echoBit) != 0;
  samples.resize(frames);
  const std::size_t start = (tail + header) & mask;
  const std::size_t first = std::min(frames, capacity - start);
  std::copy_n(&ring_[start], first, samples.begin());
  std::copy_n(&ring_[0], frames - first, samples.begin() + static_cast<std::ptrdiff_t>(first));
  tail_.store(tail + header + ((frames + 7) & ~std::size_t{7}), std::memory_order_release);
  return true;
}

}  // namespace linuxbackend
