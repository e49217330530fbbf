#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio_buffer.h"
#include "platform/audio_hardware.h"
#include "platform/error.h"

namespace platform {

// Channel layout tags as audio formats carry them: what the channels mean in the
// upper 16 bits, how many there are in the lower 16.
namespace layout {
inline constexpr std::uint32_t discreteInOrder = 147u << 16;  // channels with no meaning
constexpr std::uint32_t channelsOf(std::uint32_t tag) { return tag & 0xFFFFu; }
}  // namespace layout

struct InputFormat {
  InputFormat() = default;
  InputFormat(double rate, std::uint32_t channels, std::optional<std::uint32_t> layoutTag = {})
      : sampleRate(rate), channelCount(channels), layout(layoutTag) {}
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::optional<std::uint32_t> layout;  // none when the format carries no layout tag
};

// Linear PCM float32, non-interleaved: the only format the tap asks for.
struct TapFormat {
  TapFormat() = default;
  TapFormat(double rate, std::uint32_t channels, std::optional<std::uint32_t> layoutTag = {})
      : sampleRate(rate), channelCount(channels), layout(layoutTag) {}
  // The bus's own output format, whatever it carries: the tap names no format of
  // its own, and the rate and channels are the bus's as read.
  static TapFormat busOwn(const InputFormat& bus) {
    TapFormat f(bus.sampleRate, bus.channelCount, bus.layout);
    f.own = true;
    return f;
  }
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  std::optional<std::uint32_t> layout;
  bool own = false;
};

// Called on the engine's real-time audio thread with each captured buffer.
using TapBlock = std::function<void(const AudioBuffer&)>;

class AudioUnit {
 public:
  virtual ~AudioUnit() = default;
  // The device the unit is tied to, unknownObject for none. Never what decides a
  // binding: a unit that follows the system's default input may report a hidden
  // aggregate device, or nothing.
  virtual ObjectID currentDevice() = 0;
  // Makes the unit capture from `device`.
  virtual Status setCurrentDevice(ObjectID device) = 0;
  // Whether a binding to another device reconfigures the engine a moment later:
  // the engine stops and reports a configuration change of its own.
  virtual bool bindingReconfigures() = 0;
};

class InputNode {
 public:
  virtual ~InputNode() = default;
  // Or none; on some systems none until the engine is prepared.
  virtual AudioUnit* audioUnit() = 0;
  virtual InputFormat inputFormat(std::uint32_t bus) = 0;
  // What the bus hands on: a tap must take exactly this format, or none of its
  // own. Zero rate or channels when there is none.
  virtual InputFormat outputFormat(std::uint32_t bus) = 0;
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
  // Undoes any binding without making one: from the next start the engine takes
  // the system's default input, as a new engine does. Only while stopped.
  virtual void followDefaultInput() = 0;
  // Whether a microphone named while it is the default may be bound like any
  // other, so that capture stays on it when the default moves: a sound server's
  // stream simply stays; a Mac's unit, bound to the default it follows, hangs.
  virtual bool canBindDefaultInput() = 0;
  // Takes what the machine plays out of the captured audio from the next start
  // on. Asked for before the input format is read, since it may change that
  // format. None when the engine does so; else why it cannot.
  virtual std::optional<Error> setEchoCancellation(bool on) = 0;
  // Hands the tap what is captured within a few tens of milliseconds from the next
  // start, where the engine would gather more to wake less often: for a host that
  // must hear speech begin at once, which pays the wake-ups.
  virtual void setPromptDelivery(bool on) = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;
  virtual std::unique_ptr<AudioEngine> newEngine() = 0;
  // A float32 non-interleaved format, or none when it cannot be made: without a
  // layout, none above 2 channels; with one, none unless it has `channels`.
  virtual std::optional<TapFormat> float32Format(double sampleRate, std::uint32_t channels,
                                                 std::optional<std::uint32_t> layout) = 0;
  // `onChange` runs each time `engine` reports a configuration change, on the thread
  // that reports it, which waits until it returns: it hands the work on and
  // returns. Changes of other engines never reach it. Never removed.
  virtual void observeConfigurationChange(const AudioEngine& engine,
                                          std::function<void()> onChange) = 0;
};

}  // namespace platform
