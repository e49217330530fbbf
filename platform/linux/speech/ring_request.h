#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/speech.h"

namespace linuxbackend {

// A request's audio, mixed down to mono 16-bit samples on the audio thread and
// handed to the decoder's worker through a preallocated single-producer ring:
// appending never blocks, allocates or decodes; what does not fit is dropped
// and counted.
class RingRequest : public platform::RecognitionRequest {
 public:
  // Samples: about 22 s at 48 kHz (2 MiB), more than the model's load keeps the
  // first request waiting on a fifth of a core, or a starved decoder falls behind.
  static constexpr std::size_t capacity = std::size_t{1} << 20;

  RingRequest();
  void setShouldReportPartialResults(bool on) override { partial_ = on; }
  void setAddsPunctuation(bool) override {}
  void setRequiresOnDeviceRecognition(bool) override {}  // nothing ever leaves the machine
  void append(const platform::AudioBuffer& buffer) override;
  void endAudio() override { ended_.store(true, std::memory_order_release); }

  // Worker side: the next chunk of audio, its rate and whether it was all echo
  // (`AudioBuffer::echoOnly`), or false when none is waiting.
  bool pop(std::vector<std::int16_t>& samples, double& rate, bool* echoOnly = nullptr);
  bool hasAudio() const;
  long overruns() const { return overruns_.load(); }
  bool partialResults() const { return partial_; }
  // No audio follows what the ring holds.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t header = 4;
  std::unique_ptr<std::int16_t[]> ring_;
  std::atomic<std::size_t> head_{0};  // written by the audio thread
  std::atomic<std::size_t> tail_{0};  // written by the worker
  std::atomic<long> overruns_{0};
  std::atomic<bool> partial_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace linuxbackend
