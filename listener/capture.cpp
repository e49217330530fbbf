#include <bit>
#include <cmath>
#include <cstdint>

#include "devices/selection.h"
#include "host/emit.h"
#include "host/startup.h"
#include "listener/listener.h"

namespace {

constexpr std::uint32_t bus = 0;
constexpr std::uint32_t tapFrames = 1024;

AudioError micUnavailable() {
  return AudioError({"vn-speech", 2, "El micrófono no está disponible"});
}

// A sample is sound when it does not compare equal to 0.0: NaN and infinity are
// sound, either signed zero is silence. On the bits that is "anything but the
// sign bit set", which lets the scan run a block at a time with no branch per
// sample; the first block with sound ends it.
bool hasSound(const platform::AudioBuffer& buffer) {
  if (buffer.channels == nullptr || buffer.frameLength == 0 || buffer.channels[0] == nullptr) {
    return false;
  }
  const float* samples = buffer.channels[0];
  const std::size_t n = buffer.frameLength;
  constexpr std::size_t block = 64;
  auto magnitudeBits = [](float x) { return std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu; };
  std::size_t i = 0;
  for (; i + block <= n; i += block) {
    const float* p = samples + i;
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < block; ++k) any |= magnitudeBits(p[k]);
    if (any != 0) return true;
  }
  for (; i < n; ++i) {
    if (magnitudeBits(samples[i]) != 0) return true;
  }
  return false;
}

// The input's own layout when it has one for its channels; else, above two
// channels, where a format cannot do without one, the channels in order.
std::optional<std::uint32_t> tapLayout(const platform::InputFormat& format) {
  namespace layout = platform::layout;
  if (format.layout && layout::channelsOf(*format.layout) == format.channelCount) {
    return format.layout;
  }
  if (format.channelCount > 2) return layout::discreteInOrder | format.channelCount;
  return std::nullopt;
}

// Ties the input to `device`; true when the binding made will reconfigure the
// engine a moment later. The unit may appear only once the engine is prepared. A
// binding already in place is not made again: a unit that follows the default
// input, bound to that same device, hangs the tap, and a binding may reconfigure
// the engine. A unit still tied to an earlier choice is tied to the default when
// the default is the choice now; one that follows the default of its own is left so.
bool bind(platform::AudioEngine& engine, platform::InputNode& input,
          const devices::MicChoice& choice) {
  platform::AudioUnit* unit = input.audioUnit();
  if (unit == nullptr) {
    engine.prepare();
    unit = input.audioUnit();
  }
  if (unit == nullptr) return false;
  const platform::ObjectID current = unit->currentDevice();
  if (current == choice.device) return false;
  if (choice.followsDefault && current == platform::unknownObject) return false;
  return unit->setCurrentDevice(choice.device) == platform::noErr && unit->bindingReconfigures();
}

}  // namespace

void Listener::startAudio() {
  const auto& p = platform::services();
  platform::InputNode& input = engine->inputNode();

  const devices::MicChoice choice = devices::chooseMic(host::wantedMic);
  if (choice.none()) throw NoMicrophone();
  boundMic = choice.device;
  if (choice.device != platform::unknownObject && bind(*engine, input, choice)) {
    boundAt = platform::now();
  }

  if (host::options.echoCancel) {
    if (auto error = engine->setEchoCancellation(true)) throw AudioError(std::move(*error));
  }

  platform::InputFormat format = input.inputFormat(bus);
  if (!(format.sampleRate > 0) || format.channelCount == 0) throw micUnavailable();
  auto tapFormat =
      p.audio->float32Format(format.sampleRate, format.channelCount, tapLayout(format));
  if (!tapFormat) throw micUnavailable();

  std::weak_ptr<Listener> weak = weak_from_this();
  input.installTap(bus, tapFrames, *tapFormat, [weak](const platform::AudioBuffer& buffer) {
    if (auto self = weak.lock()) self->tap(buffer);
  });
  engine->prepare();
  if (auto error = engine->start()) throw AudioError(std::move(*error));

  {
    std::lock_guard guard(lock);
    lastBuf = platform::now();
    lastSound = platform::now();
  }
  waitingForMic = false;
  if (host::options.reportChoices && boundMic != platform::unknownObject) {
    host::emit(
        {{"mic", host::Message::object(
                     {{"uid", devices::deviceString(boundMic, platform::selector::deviceUID)},
                      {"name", devices::deviceString(boundMic, platform::selector::name)}})}});
  }
}

// On the audio thread: no allocation, no output, the lock only for two stores.
void Listener::tap(const platform::AudioBuffer& buffer) {
  request.withCurrent([&buffer](Request& open) { open.append(buffer); });
  bool sound = hasSound(buffer);
  Stamp now = platform::now();
  std::lock_guard guard(lock);
  lastBuf = now;
  if (sound) lastSound = now;
}
