#include "platform/linux/pulse/pulse_audio.h"

#include <cmath>

namespace linuxbackend {
namespace {

// Audio per fragment the server sends: each fragment wakes the connection's
// thread, and 170 ms keeps the idle cost low. Counted in time, not in tap buffers,
// which would make a fragment a whole second at 8 kHz.
constexpr pa_usec_t fragmentMicroseconds = 170'000;
// Asked for promptly: each fragment goes to the tap as it comes.
constexpr pa_usec_t promptFragmentMicroseconds = 20'000;

platform::Error pulseError(int code, const char* what) {
  return platform::Error{"pulseaudio", code, what};
}

}  // namespace

PulseEngine::PulseEngine(PulseHardware& hardware) : hardware_(hardware) {
  pulse_.subscriptions = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                             PA_SUBSCRIPTION_MASK_SOURCE);
  pulse_.onEvent = [this](pa_subscription_event_type_t type, std::uint32_t) {
    // The type carries the kind of change in its higher bits: a removed source is 0x21, and 0x21 &
    // 0x0F leaves 1, the source facility.
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) serverChanged();
    // A source's change may be its properties, and with them its transport.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
      hardware_.devicesChanged();
    }
  };
  pulse_.onSubscribed = [this] { hardware_.devicesChanged(); };
  pulse_.onDisconnect = [this] {
    if (running_) changed();
  };
}

// The callbacks are cleared under the lock because the connection's thread outlives this body:
// members go in reverse order, so the observers and their mutex are destroyed before pulse_.
PulseEngine::~PulseEngine() {
  Pulse::Lock lock(pulse_);
  pulse_.onEvent = nullptr;
  pulse_.onDisconnect = nullptr;
  pulse_.onSubscribed = nullptr;
  running_ = false;
  closeStream();
}

void PulseEngine::addObserver(std::function<void()> onChange) {
  std::lock_guard guard(observersMutex_);
  observers_.push_back(std::move(onChange));
}

// Observers run with observersMutex_ held, so one that calls addObserver from inside its callback
// would deadlock.
void PulseEngine::changed() {
  std::lock_guard guard(observersMutex_);
  for (auto& fn : observers_) fn();
}

platform::ObjectID PulseEngine::currentDevice() {
  Pulse::Lock lock(pulse_);
  return bound_ ? boundID_ : platform::unknownObject;
}

// Binds by name, and only for the next start: a running stream stays where it is. The device is
// looked up before the lock is taken, so a slow answer does not hold up the capture callbacks.
platform::Status PulseEngine::setCurrentDevice(platform::ObjectID device) {
  auto d = hardware_.device(device);
  if (!d || !d->isSource) return -1;
  Pulse::Lock lock(pulse_);
  bound_ = d->name;
  boundID_ = device;
  return platform::noErr;
}

void PulseEngine::followDefaultInput() {
  Pulse::Lock lock(pulse_);
  bound_.reset();
  boundID_ = platform::unknownObject;
}

platform::InputFormat PulseEngine::inputFormat(std::uint32_t) {
  // A bound source that went away leaves the node on the default, as a unit whose
  // device was unplugged does. Only the server's word that it is gone counts: a
  // lookup it did not answer in time keeps the binding, and this start fails.
  std::optional<PulseDevice> source;
  if (bound_) {
    bool gone = false;
    source = pulse_.sourceByName(*bound_, &gone);
    if (gone) {
      Pulse::Lock lock(pulse_);
      bound_.reset();
      boundID_ = platform::unknownObject;
    }
  }
  // Also reached when the binding was dropped just above, so the same call already reports the
  // default's format.
  if (!bound_) {
    auto name = pulse_.defaultSourceName();
    if (name) source = pulse_.sourceByName(*name);
  }
  if (!source) return {0, 0};
  return {static_cast<double>(source->rate), source->channels};
}

void PulseEngine::installTap(std::uint32_t, std::uint32_t bufferSize,
                             const platform::TapFormat& format, platform::TapBlock block) {
  Pulse::Lock lock(pulse_);
  tap_ = std::move(block);
  format_ = format;
  frames_ = bufferSize;
  // Sized before the pointers are taken, since assign may reallocate. With 2 channels of 1024
  // frames it holds 2048 floats, and channel 1 starts at 1024.
  storage_.assign(std::size_t(frames_) * format.channelCount, 0.0f);
  channels_.resize(format.channelCount);
  for (std::uint32_t c = 0; c < format.channelCount; ++c) {
    channels_[c] = storage_.data() + std::size_t(c) * frames_;
  }
  filled_ = 0;
}

void PulseEngine::removeTap(std::uint32_t) {
  Pulse::Lock lock(pulse_);
  tap_ = nullptr;
}

std::optional<platform::Error> PulseEngine::start() {
  if (auto error = connect()) return error;
  std::string from;
  {
    Pulse::Lock lock(pulse_);
    if (bound_) return std::nullopt;
    from = recordingFrom_;
  }
  // The server takes its default as the stream connects, a moment after the
  // microphone was chosen: its last microphone just gone, it may have made a
  // monitor the default by then. What the machine plays is not the microphone.
  auto source = pulse_.sourceByName(from);
  if (source && source->monitor) {
    stop();
    return pulseError(PA_ERR_NOENTITY, "the default is a monitor");
  }
  return std::nullopt;
}

std::optional<platform::Error> PulseEngine::connect() {
  Pulse::Lock lock(pulse_);
  closeStream();
  pa_context* ctx = pulse_.context();
  if (ctx == nullptr) return pulseError(PA_ERR_CONNECTIONREFUSED, "no sound server");
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE,
                      static_cast<std::uint32_t>(std::lround(format_.sampleRate)),
                      static_cast<std::uint8_t>(format_.channelCount)};
  if (!pa_sample_spec_valid(&spec)) return pulseError(PA_ERR_INVALID, "unusable format");
  if (echoCancellation_) {
    echo_ = EchoPath::make(spec.rate, spec.channels);
    if (!echo_) return pulseError(PA_ERR_NOTSUPPORTED, "no echo canceller");
    echo_->reference().start(ctx);
  }
  stream_ = pa_stream_new(ctx, "vn-speech capture", &spec, nullptr);
  if (stream_ == nullptr) return pulseError(pa_context_errno(ctx), "no stream");
  pa_stream_set_read_callback(stream_, &PulseEngine::readable, this);
  pa_stream_set_state_callback(stream_, &PulseEngine::streamState, this);
  pa_stream_set_moved_callback(stream_, &PulseEngine::moved, this);
  // Without an explicit fragment size the server hands audio over in 2 s bursts.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(prompt_ ? promptFragmentMicroseconds : fragmentMicroseconds, &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (echo_ ? EchoReference::timed : 0));
  if (pa_stream_connect_record(stream_, bound_ ? bound_->c_str() : nullptr, &attr, flags) < 0) {
    int code = pa_context_errno(ctx);
    closeStream();
    return pulseError(code, "cannot record");
  }
  pulse_.waitUntil([this] {
    auto s = pa_stream_get_state(stream_);
    return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
  });
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
    int code = pa_context_errno(ctx);
    closeStream();
    return pulseError(code, "capture did not start");
  }
  const char* device = pa_stream_get_device_name(stream_);
  recordingFrom_ = device ? device : "";
  filled_ = 0;
  running_ = true;
  return std::nullopt;
}

void PulseEngine::setPromptDelivery(bool on) {
  Pulse::Lock lock(pulse_);
  prompt_ = on;
}

// Takes effect at the next start, which builds the echo path; a running stream is left alone.
std::optional<platform::Error> PulseEngine::setEchoCancellation(bool on) {
  Pulse::Lock lock(pulse_);
  echoCancellation_ = on;
  return std::nullopt;
}

// Needs the lock held, and may be called with no stream open. The callbacks go first, or the
// disconnect's own TERMINATED state could reach streamState and be reported as a change.
void PulseEngine::closeStream() {
  echo_.reset();
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseEngine::stop() {
  Pulse::Lock lock(pulse_);
  running_ = false;
  closeStream();
}

// running_ stays true when the stream fails by itself, so the stream's state is asked too.
bool PulseEngine::isRunning() {
  Pulse::Lock lock(pulse_);
  return running_ && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void PulseEngine::readable(pa_stream* s, std::size_t, void* self) {
  auto* e = static_cast<PulseEngine*>(self);
  const std::size_t frameBytes = sizeof(float) * e->channels_.size();
  EchoPath* echo = frameBytes > 0 ? e->echo_.get() : nullptr;
  if (echo != nullptr) echo->arriving(s);
  auto consume = [e](const float* interleaved, std::size_t frames, bool echoOnly) {
    e->consume(interleaved, frames, echoOnly);
  };
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) is audio the server lost: skipped, not invented.
    if (echo != nullptr) {
      echo->process(static_cast<const float*>(data), bytes / frameBytes, consume);
    } else if (data != nullptr && frameBytes > 0) {
      e->consume(static_cast<const float*>(data), bytes / frameBytes, false);
    }
    pa_stream_drop(s);
  }
  // Cleaned audio comes in 10 ms blocks, which do not add up to whole tap buffers:
  // the part filled goes now rather than a fragment later; so does any, asked for
  // promptly.
  if (echo != nullptr || e->prompt_) e->flushTap();
}

void PulseEngine::flushTap() {
  if (filled_ == 0 || !tap_) return;
  platform::AudioBuffer buffer{channels_.data(), static_cast<std::uint32_t>(channels_.size()),
                               filled_, format_.sampleRate};
  buffer.echoOnly = echoOnly_;
  tap_(buffer);
  filled_ = 0;
}

void PulseEngine::consume(const float* interleaved, std::size_t frames, bool echoOnly) {
  const std::size_t count = channels_.size();
  for (std::size_t f = 0; f < frames; ++f) {
    // A buffer is echo alone only if every block in it is.
    echoOnly_ = (filled_ == 0 || echoOnly_) && echoOnly;
    for (std::size_t c = 0; c < count; ++c) {
      channels_[c][filled_] = interleaved[f * count + c];
    }
    if (++filled_ == frames_) {
      filled_ = 0;
      if (tap_) {
        platform::AudioBuffer buffer{channels_.data(), static_cast<std::uint32_t>(count), frames_,
                                     format_.sampleRate};
        buffer.echoOnly = echoOnly_;
        tap_(buffer);
      }
    }
  }
}

void PulseEngine::streamState(pa_stream* s, void* self) {
  auto* e = static_cast<PulseEngine*>(self);
  auto state = pa_stream_get_state(s);
  // Wakes the wait in start, which looks at the state again.
  e->pulse_.signal();
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && e->running_) e->changed();
}

void PulseEngine::moved(pa_stream*, void* self) {
  static_cast<PulseEngine*>(self)->stopAndSayChanged();
}

// A configuration change stops the engine, so that supervision restarts it on
// whatever the choice of microphone says now.
void PulseEngine::stopAndSayChanged() {
  running_ = false;
  closeStream();
  changed();
}

void PulseEngine::serverChanged() {
  if (running_ && echo_) echo_->reference().serverChanged(pulse_.readyContext());
  if (!running_ || bound_) return;
  // The default source may have changed under a capture that follows the default.
  pa_context* ctx = pulse_.readyContext();
  // Only a ready context will do: this runs on the loop's thread, where waiting for a connection
  // would block the very replies it waits for.
  if (ctx == nullptr) return;
  auto cb = [](pa_context*, const pa_server_info* info, void* self) {
    auto* e = static_cast<PulseEngine*>(self);
    // The answer comes later, when the engine may already have been stopped; info is null if the
    // request failed.
    if (info == nullptr || info->default_source_name == nullptr || !e->running_) return;
    // Server events also come for other changes, so only a different default source stops the
    // capture.
    if (e->recordingFrom_ != info->default_source_name) e->stopAndSayChanged();
  };
  // Releases the handle only; the request goes on and still calls back.
  if (pa_operation* op = pa_context_get_server_info(ctx, cb, this)) pa_operation_unref(op);
}

std::unique_ptr<platform::AudioEngine> PulseAudio::newEngine() {
  return std::make_unique<PulseEngine>(hardware_);
}

// Written as !(sampleRate > 0) so that NaN is refused along with zero and negative rates.
std::optional<platform::TapFormat> PulseAudio::float32Format(double sampleRate,
                                                             std::uint32_t channels,
                                                             std::optional<std::uint32_t> layout) {
  // The server's streams carry their own channel map: a layout asks nothing more.
  if (!(sampleRate > 0) || sampleRate > PA_RATE_MAX || channels == 0 ||
      channels > PA_CHANNELS_MAX) {
    return std::nullopt;
  }
  if (layout && platform::layout::channelsOf(*layout) != channels) return std::nullopt;
  return platform::TapFormat{sampleRate, channels, layout};
}

void PulseAudio::observeConfigurationChange(const platform::AudioEngine& engine,
                                            std::function<void()> onChange) {
  // An engine of another kind is ignored, and its observer is never called.
  if (auto* e = dynamic_cast<const PulseEngine*>(&engine)) {
    const_cast<PulseEngine*>(e)->addObserver(std::move(onChange));
  }
}

}  // namespace linuxbackend
