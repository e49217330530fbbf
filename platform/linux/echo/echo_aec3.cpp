#include <memory>

#include "platform/linux/echo/aec3/vn_aec3.h"
#include "platform/linux/echo/echo_canceller.h"

namespace linuxbackend {
namespace {

// AEC3 with the high-pass filter before it, as WebRTC's audio processing runs it;
// its noise suppressor and gain control are left out, as with AEC1. It finds the
// echo's delay itself, so the path's hint is not passed on.
class Aec3Canceller : public EchoCanceller {
 public:
  Aec3Canceller(int rate, int channels)
      : rate_(static_cast<unsigned>(rate)),
        channels_(static_cast<unsigned>(channels)),
        frames_(static_cast<std::size_t>(rate / 100)),
        aec_(vn_aec3_create(rate_, channels_)) {}

  bool usable() const { return aec_ != nullptr; }

  void process(const float* reference, float* const* capture, int) override {
    vn_aec3_feed(aec_.get(), reference, frames_);
    vn_aec3_clean(aec_.get(), capture, frames_);
  }

  // A fresh canceller; should it not be made, the old one goes on.
  void reset() override {
    if (Handle fresh{vn_aec3_create(rate_, channels_)}) aec_ = std::move(fresh);
  }

 private:
  struct Destroy {
    void operator()(VnAec3* aec) const { vn_aec3_destroy(aec); }
  };
  using Handle = std::unique_ptr<VnAec3, Destroy>;

  unsigned rate_, channels_;
  std::size_t frames_;
  Handle aec_;
};

}  // namespace
}  // namespace linuxbackend

extern "C" linuxbackend::EchoCanceller* vnCreateAec3Canceller(int sampleRate,
                                                              int channels) noexcept {
  if (sampleRate <= 0 || channels <= 0) return nullptr;
  try {
    auto canceller = std::make_unique<linuxbackend::Aec3Canceller>(sampleRate, channels);
    return canceller->usable() ? canceller.release() : nullptr;
  } catch (...) {
    return nullptr;
  }
}
