#pragma once
#include "platform/audio_engine.h"

namespace macbackend {

// Capture through AVAudioEngine: one engine per newEngine, the input node's tap,
// and the engine's configuration-change notification. Main thread, except the
// tap, which runs on the engine's real-time audio thread.
class AVAudio : public platform::Audio {
 public:
  std::unique_ptr<platform::AudioEngine> newEngine() override;
  std::optional<platform::TapFormat> float32Format(double sampleRate,
                                                   std::uint32_t channels) override;
  void observeConfigurationChange(const platform::AudioEngine& engine,
                                  std::function<void()> onMain) override;
};

}  // namespace macbackend
