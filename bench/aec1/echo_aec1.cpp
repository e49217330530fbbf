// WebRTC's first echo canceller (AEC1), kept only so that the benchmarks and the
// cancellers' own tests can compare it with AEC3, which the listener uses. Built
// beside them: the product neither links it nor depends on its library.
#include "bench/aec1/echo_aec1.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <vector>

namespace linuxbackend {
namespace {

// WebRTC's audio processing with only its echo canceller on: the noise suppressor
// and the gain control change what the recogniser hears and did not help it. The
// extended filter (128 ms) and the delay-agnostic mode let it find the echo's
// delay itself, since the server's latency figures are only approximate.
class WebRtcCanceller : public EchoCanceller {
 public:
  WebRtcCanceller(int rate, int channels)
      : reference_(rate, 1),
        capture_(rate, static_cast<std::size_t>(channels)),
        scratch_(reference_.num_frames()) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    if (!apm_) return;
    webrtc::EchoCancellation* aec = apm_->echo_cancellation();
    if (aec->Enable(true) != webrtc::AudioProcessing::kNoError ||
        aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) !=
            webrtc::AudioProcessing::kNoError) {
      apm_.reset();
      return;
    }
    if (!initialize()) apm_.reset();
  }

  void reset() override { initialize(); }

  bool usable() const { return apm_ != nullptr; }

  void process(const float* reference, float* const* capture, int delayMs) override {
    const float* in[] = {reference};
    float* out[] = {scratch_.data()};
    apm_->ProcessReverseStream(in, reference_, reference_, out);
    apm_->set_stream_delay_ms(delayMs);
    apm_->ProcessStream(capture, capture_, capture_, capture);
  }

 private:
  // Settles the processing formats now rather than at the first block.
  bool initialize() {
    webrtc::ProcessingConfig formats{{capture_, capture_, reference_, reference_}};
    return apm_->Initialize(formats) == webrtc::AudioProcessing::kNoError;
  }

  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig reference_, capture_;
  std::vector<float> scratch_;
};

}  // namespace
}  // namespace linuxbackend

extern "C" linuxbackend::EchoCanceller* vnCreateAec1Canceller(int sampleRate,
                                                              int channels) noexcept {
  try {
    auto canceller = std::make_unique<linuxbackend::WebRtcCanceller>(sampleRate, channels);
    return canceller->usable() ? canceller.release() : nullptr;
  } catch (...) {
    return nullptr;
  }
}
