#include "platform/sim/sim_audio.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/platform.h"

namespace sim {

SimEngine::~SimEngine() { audio_.forget(this); }

void SimEngine::prepare() {
  ++prepared;
  std::lock_guard guard(mutex_);
  prepared_ = true;
}

std::optional<platform::Error> SimEngine::start() {
  ++starts;
  if (audio_.thrower) audio_.thrower("start");
  if (!audio_.startResults.empty()) {
    auto result = audio_.startResults.front();
    audio_.startResults.pop_front();
    if (result) return result;
  }
  if (tapError_) return tapError_;
  if (changePending_ && audio_.mac.bindingChangeLands == MacBehaviours::Lands::queued) {
    return platform::Error{"com.apple.coreaudio.avfaudio", -10868, "config change pending"};
  }
  if (changePending_ && audio_.mac.bindingChangeLands == MacBehaviours::Lands::atStart) {
    changePending_ = false;
    reconfigure();
    return platform::Error{"com.apple.coreaudio.avfaudio", -10868, "format not supported"};
  }
  if (audio_.hardware().find(source()) == nullptr) {
    return platform::Error{"sim.audio", -10851, "no input device"};
  }
  {
    std::lock_guard guard(mutex_);
    running_ = true;
    prepared_ = true;  // starting prepares
    if (!bound && !(audio_.mac.stoppedEngineKeepsItsDefault && startedOn_)) {
      startedOn_ = audio_.hardware().defaultInput;
    }
    if (echoCancellation_) ++startsWithEcho;
  }
  if (changePending_ && audio_.mac.bindingChangeLands == MacBehaviours::Lands::afterStart) {
    changePending_ = false;
    landLater(0ms);
  }
  return std::nullopt;
}

std::optional<platform::Error> SimEngine::setEchoCancellation(bool on) {
  ++echoRequests;
  if (on && audio_.echoCancellationRefused) return audio_.echoCancellationRefused;
  std::lock_guard guard(mutex_);
  echoCancellation_ = on;
  return std::nullopt;
}

bool SimEngine::cancelsEcho() {
  std::lock_guard guard(mutex_);
  return echoCancellation_;
}

void SimEngine::stop() {
  ++stops;
  std::lock_guard guard(mutex_);
  running_ = false;
  prepared_ = false;  // stopping gives the prepared resources back
}

bool SimEngine::canBindDefaultInput() { return !audio_.mac.bindingToDefaultHangs; }

void SimEngine::followDefaultInput() {
  std::lock_guard guard(mutex_);
  bound.reset();
  hangs_ = false;
  startedOn_.reset();  // a fresh engine
}

bool SimEngine::isRunning() {
  std::lock_guard guard(mutex_);
  return running_;
}

bool SimEngine::hasTap() {
  std::lock_guard guard(mutex_);
  return static_cast<bool>(tap_);
}

platform::TapBlock SimEngine::tapBlock() {
  std::lock_guard guard(mutex_);
  return tap_;
}

ObjectID SimEngine::source() {
  std::lock_guard guard(mutex_);
  return sourceLocked();
}

ObjectID SimEngine::sourceLocked() {
  if (bound) return *bound;
  const bool keeps = running_ || audio_.mac.stoppedEngineKeepsItsDefault;
  if (audio_.mac.unboundStaysOnItsStartsDefault && keeps && startedOn_) return *startedOn_;
  return audio_.hardware().defaultInput;
}

std::optional<std::pair<ObjectID, platform::TapFormat>> SimEngine::running() {
  std::lock_guard guard(mutex_);
  if (!running_) return std::nullopt;
  return std::make_pair(sourceLocked(), tapFormat);
}

void SimEngine::deliver(const platform::AudioBuffer& buffer) {
  std::lock_guard guard(mutex_);
  if (running_ && tap_ && !tapDead_) tap_(buffer);
}

platform::AudioUnit* SimEngine::audioUnit() {
  if (!audio_.hasAudioUnit) return nullptr;
  std::lock_guard guard(mutex_);
  return audio_.mac.unitOnlyOncePrepared && !prepared_ ? nullptr : this;
}

platform::Status SimEngine::setCurrentDevice(ObjectID device) {
  if (audio_.refuseBinding || audio_.hardware().find(device) == nullptr) return -1;
  const ObjectID before = source();
  const bool followsDefault = !bound;
  {
    std::lock_guard guard(mutex_);
    bound = device;
  }
  ++bindings;
  if (audio_.mac.bindingToDefaultHangs && followsDefault &&
      device == audio_.hardware().defaultInput) {
    hangs_ = true;
  } else if (audio_.mac.bindingPostsChange && device != before && audio_.timeline_) {
    if (audio_.mac.bindingChangeLands == MacBehaviours::Lands::later) {
      landLater(20ms);
    } else if (audio_.mac.bindingChangeLands == MacBehaviours::Lands::queued) {
      changePending_ = true;
      landLater(30ms);
    } else {
      changePending_ = true;
    }
  }
  return platform::noErr;
}

void SimEngine::landLater(Duration delay) {
  audio_.timeline_->after(delay, [&audio = audio_, self = this] {
    {
      std::lock_guard guard(audio.enginesMutex_);
      if (std::find(audio.engines_.begin(), audio.engines_.end(), self) == audio.engines_.end()) {
        return;  // gone
      }
    }
    self->reconfigure();
  });
}

bool SimEngine::bindingReconfigures() { return audio_.mac.bindingPostsChange; }

void SimEngine::reconfigure() {
  changePending_ = false;
  {
    std::lock_guard guard(mutex_);
    if (!audio_.mac.changeLeavesItRunning) {
      running_ = false;
      prepared_ = false;
    }
    tapDead_ = true;
  }
  audio_.configurationChange(*this);
}

platform::InputFormat SimEngine::inputFormat(std::uint32_t) {
  // A unit whose device went away takes the default input again.
  if (bound && audio_.hardware().find(*bound) == nullptr) {
    std::lock_guard guard(mutex_);
    bound.reset();
  }
  ObjectID from = source();
  if (audio_.hardware().find(from) == nullptr) return {0, 0};
  if (cancelsEcho()) ++formatsWithEcho;
  return formatOf(from);
}

platform::InputFormat SimEngine::formatOf(ObjectID device) {
  auto f = audio_.formats.find(device);
  return f != audio_.formats.end() ? f->second : platform::InputFormat{16000, 1};
}

platform::InputFormat SimEngine::outputFormat(std::uint32_t) {
  ObjectID from = source();
  auto stale = audio_.busFormats.find(from);
  if (stale != audio_.busFormats.end()) return stale->second;
  if (audio_.hardware().find(from) == nullptr) return {0, 0};
  return formatOf(from);
}

void SimEngine::installTap(std::uint32_t, std::uint32_t bufferSize,
                           const platform::TapFormat& asked, platform::TapBlock block) {
  if (audio_.thrower) audio_.thrower("installTap");
  if (hangs_) {
    audio_.hung = true;  // a real main thread never comes back from here
    return;
  }
  tapError_.reset();
  if (changePending_ && audio_.mac.bindingChangeLands == MacBehaviours::Lands::queued) {
    tapError_ = platform::Error{"com.apple.coreaudio.avfaudio", 0, "config change pending"};
    return;
  }
  const platform::InputFormat bus = outputFormat(0);
  platform::TapFormat format = asked;
  if (asked.own) format = platform::TapFormat::busOwn(bus);
  const bool matches = format.sampleRate == bus.sampleRate &&
                       format.channelCount == bus.channelCount && format.layout == bus.layout;
  if (audio_.mac.tapMustMatchBus && bus.channelCount > 0 && !matches) {
    // "required condition is false": raised, and handed to the start.
    tapError_ = platform::Error{"com.apple.coreaudio.avfaudio", 0, "format mismatch"};
    return;
  }
  if (changePending_ && audio_.mac.bindingChangeLands == MacBehaviours::Lands::atTap) {
    // "Configuration change pending": the engine raises, and the backend hands
    // that to the start as its error.
    changePending_ = false;
    reconfigure();
    tapError_ = platform::Error{"com.apple.coreaudio.avfaudio", 0, "config change pending"};
    return;
  }
  ++tapsInstalled;
  std::lock_guard guard(mutex_);
  tapDead_ = false;
  tapBufferSize = bufferSize;
  tapFormat = format;
  tap_ = std::move(block);
}

void SimEngine::removeTap(std::uint32_t) {
  ++tapsRemoved;
  std::lock_guard guard(mutex_);
  tap_ = nullptr;
}

std::unique_ptr<platform::AudioEngine> SimAudio::newEngine() {
  if (thrower) thrower("newEngine");
  auto engine = std::make_unique<SimEngine>(*this);
  std::lock_guard guard(enginesMutex_);
  engines_.push_back(engine.get());
  return engine;
}

void SimAudio::forget(SimEngine* engine) {
  std::lock_guard guard(enginesMutex_);
  std::erase(engines_, engine);
}

SimAudio::~SimAudio() { stopPump(); }

void SimAudio::stopPump() {
  if (!pumpThread_.joinable()) return;
  {
    std::lock_guard guard(pumpMutex_);
    pumpStopped_ = true;
  }
  pumpWake_.notify_all();
  pumpThread_.join();
  pumpStopped_ = false;
}

std::optional<platform::TapFormat> SimAudio::float32Format(double sampleRate,
                                                           std::uint32_t channels,
                                                           std::optional<std::uint32_t> layout) {
  if (formatFails) return std::nullopt;
  if (layout && platform::layout::channelsOf(*layout) != channels) return std::nullopt;
  if (!layout && channels > 2 && mac.layoutlessFormatsRefused) return std::nullopt;
  if (layout && mac.ownLayoutRefused &&
      (*layout & 0xFFFF0000u) != platform::layout::discreteInOrder) {
    return std::nullopt;
  }
  return platform::TapFormat{sampleRate, channels, layout};
}

void SimAudio::observeConfigurationChange(const platform::AudioEngine& engine,
                                          std::function<void()> onChange) {
  std::lock_guard guard(observersMutex_);
  observers_.emplace_back(&engine, std::move(onChange));
}

void SimAudio::configurationChange(const platform::AudioEngine& engine) {
  std::vector<std::function<void()>> called;
  {
    std::lock_guard guard(observersMutex_);
    for (auto& [object, fn] : observers_) {
      if (object == &engine) called.push_back(fn);
    }
  }
  for (auto& fn : called) fn();
}

void SimAudio::outputChanged() {
  std::vector<SimEngine*> stopped;
  {
    std::lock_guard guard(enginesMutex_);
    for (SimEngine* engine : engines_) {
      if (!engine->running()) continue;
      engine->stop();
      --engine->stops;
      stopped.push_back(engine);
    }
  }
  for (SimEngine* engine : stopped) configurationChange(*engine);
}

void SimAudio::prepareBuffers(std::uint32_t frames) {
  silence_.assign(frames, 0.0f);
  // A square wave at -20 dBFS: loud enough for any level that tells speech.
  sound_.resize(frames);
  for (std::uint32_t i = 0; i < frames; ++i) sound_[i] = (i / 8) % 2 == 0 ? 0.1f : -0.1f;
}

void SimAudio::pumpEvery(SimLoop& loop, Duration period, std::uint32_t frames) {
  prepareBuffers(frames);
  loop.every(period, [this, frames] { pump(frames); });
}

void SimAudio::pumpOnThread(Duration period, std::uint32_t frames) {
  stopPump();
  prepareBuffers(frames);
  pumpThread_ = std::thread([this, period, frames] {
    std::unique_lock lock(pumpMutex_);
    while (!pumpWake_.wait_for(lock, period, [this] { return pumpStopped_; })) {
      lock.unlock();
      pump(frames);
      lock.lock();
    }
  });
}

void SimAudio::pump(std::uint32_t frames) {
  std::lock_guard guard(enginesMutex_);
  for (SimEngine* engine : engines_) {
    auto running = engine->running();
    if (!running) continue;
    auto [from, format] = *running;
    if (hardware_.find(from) == nullptr) {
      // The device went away under the engine: it stops and says so.
      engine->stop();
      --engine->stops;
      configurationChange(*engine);
      continue;
    }
    auto s = signals.find(from);
    Signal signal =
        s != signals.end() ? s->second(platform::now() - SimClock::origin) : Signal::silence;
    if (signal == Signal::nothing) continue;
    if (signal == Signal::echo) signal = engine->cancelsEcho() ? Signal::silence : Signal::sound;
    // Channel 0 hears the signal; any other channel hears sound, as the other
    // inputs of a busy interface do.
    std::vector<const float*> channels(std::max(format.channelCount, 1u), sound_.data());
    channels[0] = signal == Signal::sound ? sound_.data() : silence_.data();
    platform::AudioBuffer buffer{channels.data(), static_cast<std::uint32_t>(channels.size()),
                                 frames, format.sampleRate};
    engine->deliver(buffer);
  }
}

}  // namespace sim
