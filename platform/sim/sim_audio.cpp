#include "platform/sim/sim_audio.h"

#include <algorithm>
#include <thread>

#include "platform/platform.h"

namespace sim {

SimEngine::~SimEngine() { std::erase(audio_.engines, this); }

std::optional<platform::Error> SimEngine::start() {
  ++starts;
  if (audio_.thrower) audio_.thrower("start");
  if (!audio_.startResults.empty()) {
    auto result = audio_.startResults.front();
    audio_.startResults.pop_front();
    if (result) return result;
  }
  if (audio_.hardware().find(source()) == nullptr) {
    return platform::Error{"sim.audio", -10851, "no input device"};
  }
  std::lock_guard guard(mutex_);
  running_ = true;
  return std::nullopt;
}

void SimEngine::stop() {
  ++stops;
  std::lock_guard guard(mutex_);
  running_ = false;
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

ObjectID SimEngine::source() { return bound.value_or(audio_.hardware().defaultInput); }

void SimEngine::deliver(const platform::AudioBuffer& buffer) {
  std::lock_guard guard(mutex_);
  if (running_ && tap_) tap_(buffer);
}

platform::AudioUnit* SimEngine::audioUnit() { return audio_.hasAudioUnit ? this : nullptr; }

platform::Status SimEngine::setCurrentDevice(ObjectID device) {
  if (audio_.refuseBinding || audio_.hardware().find(device) == nullptr) return -1;
  bound = device;
  return platform::noErr;
}

platform::InputFormat SimEngine::inputFormat(std::uint32_t) {
  ObjectID from = source();
  if (audio_.hardware().find(from) == nullptr) return {0, 0};
  auto f = audio_.formats.find(from);
  return f != audio_.formats.end() ? f->second : platform::InputFormat{16000, 1};
}

void SimEngine::installTap(std::uint32_t, std::uint32_t bufferSize,
                           const platform::TapFormat& format, platform::TapBlock block) {
  if (audio_.thrower) audio_.thrower("installTap");
  ++tapsInstalled;
  tapBufferSize = bufferSize;
  tapFormat = format;
  std::lock_guard guard(mutex_);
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
  engines.push_back(engine.get());
  return engine;
}

std::optional<platform::TapFormat> SimAudio::float32Format(double sampleRate,
                                                           std::uint32_t channels) {
  if (formatFails) return std::nullopt;
  return platform::TapFormat{sampleRate, channels};
}

void SimAudio::observeConfigurationChange(const platform::AudioEngine& engine,
                                          std::function<void()> onMain) {
  observers_.emplace_back(&engine, std::move(onMain));
}

void SimAudio::configurationChange(const platform::AudioEngine& engine) {
  for (auto& [object, fn] : observers_) {
    if (object == &engine) main_.post(fn);
  }
}

void SimAudio::prepareBuffers(std::uint32_t frames) {
  silence_.assign(frames, 0.0f);
  sound_.assign(frames, 0.0f);
  sound_[frames / 2] = 0.25f;
}

void SimAudio::pumpEvery(SimLoop& loop, Duration period, std::uint32_t frames) {
  prepareBuffers(frames);
  loop.every(period, [this, frames] { pump(frames); });
}

void SimAudio::pumpOnThread(Duration period, std::uint32_t frames) {
  prepareBuffers(frames);
  std::thread([this, period, frames] {
    for (;;) {
      std::this_thread::sleep_for(period);
      pump(frames);
    }
  }).detach();
}

void SimAudio::pump(std::uint32_t frames) {
  for (SimEngine* engine : engines) {
    if (!engine->isRunning()) continue;
    ObjectID from = engine->source();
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
    const float* channel = signal == Signal::sound ? sound_.data() : silence_.data();
    platform::AudioBuffer buffer{&channel, 1, frames, engine->tapFormat.sampleRate};
    engine->deliver(buffer);
  }
}

}  // namespace sim
