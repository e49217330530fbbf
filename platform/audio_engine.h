#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio_buffer.h"
#include "platform/audio_hardware.h"
#include "platform/error.h"

namespace platform {

struct InputFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

// Linear PCM float32, non-interleaved: the only format the tap asks for.
struct TapFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

// Called on the engine's real-time audio thread with each captured buffer.
using TapBlock = std::function<void(const AudioBuffer&)>;

class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  // Makes the unit capture from `device`. The status is the caller's to ignore.
  virtual Status setCurrentDevice(ObjectID device) = 0;
};

class InputNode {
 public:
  virtual ~InputNode() = default;
  virtual AudioUnit* audioUnit() = 0;  // or none
  virtual InputFormat inputFormat(std::uint32_t bus) = 0;
  virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize, const TapFormat& format,
                          TapBlock block) = 0;
  virtual void removeTap(std::uint32_t bus) = 0;
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual InputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // None when the engine runs; else the error it reports.
  virtual std::optional<Error> start() = 0;
  virtual void stop() = 0;
  virtual void reset() = 0;
  virtual bool isRunning() = 0;
  // Takes what the machine plays out of the captured audio from the next start
  // on. Asked for before the input format is read, since it may change that
  // format. None when the engine does so; else why it cannot.
  virtual std::optional<Error> setEchoCancellation(bool on) = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;
  virtual std::unique_ptr<AudioEngine> newEngine() = 0;
  // A float32 non-interleaved format, or none when it cannot be made.
  virtual std::optional<TapFormat> float32Format(double sampleRate, std::uint32_t channels) = 0;
  // `onMain` runs on the main queue each time `engine` reports a configuration
  // change; changes of other engines never reach it. Never removed.
  virtual void observeConfigurationChange(const AudioEngine& engine,
                                          std::function<void()> onMain) = 0;
};

}  // namespace platform
