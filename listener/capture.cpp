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
// unbound unit says it is on (a hidden aggregate) tells nothing. An engine that
// followed another default takes it afresh: a stopped engine may keep the one it
// started on, with no change posted when two alike devices swap. Another device
// is bound once, and again only when the choice changes. True when the binding
// made will reconfigure the engine a moment later. The unit may appear only once
// the engine is prepared. Where the binding fails, capture stays where it was,
// and `boundMic` says so.
bool Listener::bindChoice(const devices::MicChoice& choice) {
  if (followsDefault(choice)) {
    const bool moved = followedDefault != platform::unknownObject &&
                       choice.device != platform::unknownObject && choice.device != followedDefault;
    if (boundTo != platform::unknownObject || moved) engine->followDefaultInput();
    boundTo = platform::unknownObject;
    if (choice.device != platform::unknownObject) followedDefault = choice.device;
    return false;
  }
  if (choice.device == boundTo) return false;
  platform::InputNode& input = engine->inputNode();
  platform::AudioUnit* unit = input.audioUnit();
  if (unit == nullptr) {
    engine->prepare();
    unit = input.audioUnit();
  }
  if (unit == nullptr || unit->setCurrentDevice(choice.device) != platform::noErr) {
    boundMic = boundTo != platform::unknownObject ? boundTo : devices::defaultMic();
    return false;
  }
  boundTo = choice.device;
  followedDefault = platform::unknownObject;
  return unit->bindingReconfigures();
}

// The tap takes the bus's own format, as the engine requires; a format of its
// own is made only where the bus has none that matches the input (stale, or not
// there yet). A new rate or channel count starts a new request, since one
// request's audio is of one format.
void Listener::tapAndStart() {
  platform::InputNode& input = engine->inputNode();
  platform::InputFormat format = input.inputFormat(bus);
  if (!(format.sampleRate > 0) || format.channelCount == 0) throw micUnavailable();
  platform::InputFormat own = input.outputFormat(bus);
  std::optional<platform::TapFormat> chosen;
  if (own.sampleRate == format.sampleRate && own.channelCount == format.channelCount) {
    chosen = platform::TapFormat::busOwn(own);
  } else {
    auto* audio = platform::services().audio;
    chosen = audio->float32Format(format.sampleRate, format.channelCount, tapLayout(format));
    // The device's own layout refused: the same channels, in order.
    if (!chosen && format.layout) {
      chosen = audio->float32Format(format.sampleRate, format.channelCount,
                                    inOrder(format.channelCount));
    }
  }
  if (!chosen) throw micUnavailable();
  tapFormat = chosen;
  if (requestFormat && (requestFormat->sampleRate != chosen->sampleRate ||
                        requestFormat->channelCount != chosen->channelCount)) {
    cutRequest();
  }

  heard = false;
  std::weak_ptr<Listener> weak = weak_from_this();
  input.installTap(bus, tapFrames, *chosen, [weak](const platform::AudioBuffer& buffer) {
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
  // Speech must be told as it starts, not a fragment later.
  if (host::options.speechEvents) engine->setPromptDelivery(true);

  if (!reconfigures) {
    tapAndStart();
  } else {
    // The change the binding brings comes on the engine's own queue, and may fail
    // the tap or the start, or land just after: a start made again at once can
    // meet the same change still pending. Capture then stays down until the change
    // has landed or the next tick, whose restarts are counted as any are.
    try {
      tapAndStart();
    } catch (const AudioError&) {
      engine->inputNode().removeTap(bus);
      engine->stop();
      engine->reset();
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
  if (levelTellsSpeech) speechLevel.push(buffer);
  bool sound = hasSound(buffer);
  Stamp now = platform::now();
  std::lock_guard guard(lock);
  lastBuf = now;
  if (sound) lastSound = now;
}
