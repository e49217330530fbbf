#include "platform/linux/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <vector>

#include "platform/linux/speex_echo_filter.h"

namespace linuxbackend {
namespace {

// WebRTC's audio processing with only its echo canceller on: the noise suppressor
// and the gain control change what the recogniser hears and did not help it. The
// extended filter (128 ms) and the delay-agnostic mode let it find the echo's
// delay itself, since the server's latency figures are only approximate. Low
// suppression: after speexdsp's filter little echo is left, and a stronger
// suppressor takes the user's words spoken over the agent with it.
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
        aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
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

// speexdsp's filter first: its 150 ms tail takes out the echo however late it
// comes, where WebRTC's, alone, suppressed the user with an echo it could not
// reach; WebRTC's canceller then takes what is left.
class TwoStageCanceller : public EchoCanceller {
 public:
  TwoStageCanceller(int rate, int channels)
      : filter_(rate, channels, tailMs), aec_(rate, channels) {}
  bool usable() const { return filter_.usable() && aec_.usable(); }
  void process(const float* reference, float* const* capture, int delayMs) override {
    filter_.process(reference, capture, delayMs);
    aec_.process(reference, capture, delayMs);
  }
  void reset() override {
    filter_.reset();
    aec_.reset();
  }

 private:
  static constexpr int tailMs = 150;
  SpeexEchoFilter filter_;
  WebRtcCanceller aec_;
};

}  // namespace
}  // namespace linuxbackend

extern "C" linuxbackend::EchoCanceller* vnCreateEchoCanceller(int sampleRate,
                                                              int channels) noexcept {
  try {
    auto canceller = std::make_unique<linuxbackend::TwoStageCanceller>(sampleRate, channels);
    return canceller->usable() ? canceller.release() : nullptr;
  } catch (...) {
    return nullptr;
  }
}
