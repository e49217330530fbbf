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

// Above two channels a format cannot do without a layout: the channels in order.
std::optional<std::uint32_t> inOrder(std::uint32_t channels) {
  if (channels > 2) return platform::layout::discreteInOrder | channels;
  return std::nullopt;
}

// The input's own layout when it has one for its channels, else as above.
std::optional<std::uint32_t> tapLayout(const platform::InputFormat& format) {
  namespace layout = platform::layout;
  if (format.layout && layout::channelsOf(*format.layout) == format.channelCount) {
    return format.layout;
  }
  return inOrder(format.channelCount);
}

}  // namespace

// Where binding the default is safe, a microphone named while it is the default
// is bound, so that capture stays on it when the default moves.
bool Listener::followsDefault(const devices::MicChoice& choice) {
  return choice.followsDefault && !(choice.named && engine->canBindDefaultInput());
}

// The default input is not bound where that hangs the tap (a Mac), and what an
// unbound unit says it is on (a hidden aggregate) tells nothing. Another device is
// bound once, and again only when the choice changes. True when the binding made
// will reconfigure the engine a moment later. The unit may appear only once the
// engine is prepared.
bool Listener::bindChoice(const devices::MicChoice& choice) {
  if (followsDefault(choice)) {
    if (boundTo != platform::unknownObject) engine->followDefaultInput();
    boundTo = platform::unknownObject;
    return false;
  }
  if (choice.device == boundTo) return false;
  platform::InputNode& input = engine->inputNode();
  platform::AudioUnit* unit = input.audioUnit();
  if (unit == nullptr) {
    engine->prepare();
    unit = input.audioUnit();
  }
  if (unit == nullptr || unit->setCurrentDevice(choice.device) != platform::noErr) return false;
  boundTo = choice.device;
  return unit->bindingReconfigures();
}

void Listener::tapAndStart() {
  platform::InputNode& input = engine->inputNode();
  platform::InputFormat format = input.inputFormat(bus);
  if (!(format.sampleRate > 0) || format.channelCount == 0) throw micUnavailable();
  auto* audio = platform::services().audio;
  auto tapFormat = audio->float32Format(format.sampleRate, format.channelCount, tapLayout(format));
  // The device's own layout refused: the same channels, in order.
  if (!tapFormat && format.layout) {
    tapFormat =
        audio->float32Format(format.sampleRate, format.channelCount, inOrder(format.channelCount));
  }
  if (!tapFormat) throw micUnavailable();

  heard = false;
  std::weak_ptr<Listener> weak = weak_from_this();
  input.installTap(bus, tapFrames, *tapFormat, [weak](const platform::AudioBuffer& buffer) {
    if (auto self = weak.lock()) self->tap(buffer);
  });
  engine->prepare();
  if (auto error = engine->start()) throw AudioError(std::move(*error));
}

void Listener::startAudio() {
  const devices::MicChoice choice = devices::chooseMic(host::wantedMic);
  if (choice.none()) throw NoMicrophone();
  boundMic = choice.device;
  const bool reconfigures = bindChoice(choice);
  if (reconfigures) boundAt = platform::now();

  if (host::options.echoCancel) {
    if (auto error = engine->setEchoCancellation(true)) throw AudioError(std::move(*error));
  }

  if (!reconfigures) {
    tapAndStart();
  } else {
    // The change the binding brings may land while the tap is installed or the
    // engine started, and fail either: once it has landed, the start is made again.
    bool started = false;
    try {
      tapAndStart();
      started = true;
    } catch (const AudioError&) {
    }
    if (!started) {
      engine->inputNode().removeTap(bus);
      engine->stop();
      engine->reset();
      tapAndStart();
    }
  }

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
  heard.store(true, std::memory_order_relaxed);
  bool sound = hasSound(buffer);
  Stamp now = platform::now();
  std::lock_guard guard(lock);
  lastBuf = now;
  if (sound) lastSound = now;
}
