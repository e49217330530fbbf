#pragma once
#include "platform/audio_engine.h"

namespace macbackend {

// Capture through AVAudioEngine: one engine per newEngine, the input node's tap,
// and the engine's configuration-change notification. Main thread, except the
// tap, which may run off the main thread, and the change observer, which runs on
// the thread that posts the notification.
class AVAudio : public platform::Audio {
 public:
  std::unique_ptr<platform::AudioEngine> newEngine() override;
  std::optional<platform::TapFormat> float32Format(double sampleRate, std::uint32_t channels,
                                                   std::optional<std::uint32_t> layout) override;
  void observeConfigurationChange(const platform::AudioEngine& engine,
                                  std::function<void()> onChange) override;
};

}  // namespace macbackend
