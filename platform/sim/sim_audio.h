#pragma once
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/sim/sim_hardware.h"
#include "platform/sim/sim_loop.h"

namespace sim {

// What a microphone picks up at a moment of virtual time. `echo` is only what the
// machine itself plays: sound to an engine that does not cancel echo, silence to
// one that does.
enum class Signal { nothing, silence, sound, echo };

class SimAudio;

class SimEngine : public platform::AudioEngine,
                  private platform::InputNode,
                  private platform::AudioUnit {
 public:
  explicit SimEngine(SimAudio& audio) : audio_(audio) {}
  ~SimEngine() override;

  platform::InputNode& inputNode() override { return *this; }
  void prepare() override { ++prepared; }
  std::optional<platform::Error> start() override;
  void stop() override;
  void reset() override { ++resets; }
  bool isRunning() override;
  std::optional<platform::Error> setEchoCancellation(bool on) override;

  // Hands one buffer to the tap, as the audio thread would; thread-safe.
  void deliver(const platform::AudioBuffer& buffer);
  // From the pump: the device the running engine hears and its tap's rate, read
  // together with the running flag; none when it is stopped.
  std::optional<std::pair<ObjectID, double>> running();
  bool cancelsEcho();
  bool hasTap();
  platform::TapBlock tapBlock();
  // The device capture would come from: the bound one, else the default input.
  ObjectID source();

  std::optional<ObjectID> bound;  // the device the unit was bound to
  platform::TapFormat tapFormat;
  std::uint32_t tapBufferSize = 0;
  int prepared = 0, starts = 0, stops = 0, resets = 0, tapsInstalled = 0, tapsRemoved = 0;
  // Echo cancellation: how often it was asked for (on or off), and how many
  // format reads and starts found it on.
  int echoRequests = 0, formatsWithEcho = 0, startsWithEcho = 0;

 private:
  // Input node.
  platform::AudioUnit* audioUnit() override;
  platform::InputFormat inputFormat(std::uint32_t bus) override;
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::TapFormat& format,
                  platform::TapBlock block) override;
  void removeTap(std::uint32_t bus) override;
  // Audio unit.
  platform::Status setCurrentDevice(ObjectID device) override;

  SimAudio& audio_;
  std::mutex mutex_;  // the tap and the running flag cross to the delivering thread
  platform::TapBlock tap_;
  bool running_ = false;
  bool echoCancellation_ = false;
};

// The machine's audio: engines, what each microphone hears, configuration changes.
class SimAudio : public platform::Audio {
 public:
  SimAudio(platform::MainLoop& main, SimHardware& hardware) : main_(main), hardware_(hardware) {}
  ~SimAudio() override;

  std::unique_ptr<platform::AudioEngine> newEngine() override;
  std::optional<platform::TapFormat> float32Format(double sampleRate,
                                                   std::uint32_t channels) override;
  void observeConfigurationChange(const platform::AudioEngine& engine,
                                  std::function<void()> onMain) override;

  // Posts `engine`'s configuration change to the observers registered for it.
  void configurationChange(const platform::AudioEngine& engine);

  // Delivers buffers of `frames` frames to every running engine, in virtual time
  // or from a real thread of its own.
  void pumpEvery(SimLoop& loop, Duration period, std::uint32_t frames = 1024);
  void pumpOnThread(Duration period, std::uint32_t frames = 1024);
  // Ends the pump's thread, if there is one, and waits for it.
  void stopPump();

  // Scripting.
  std::map<ObjectID, platform::InputFormat> formats;            // per device; else 16 kHz mono
  std::map<ObjectID, std::function<Signal(Duration)>> signals;  // else silence
  std::deque<std::optional<platform::Error>> startResults;      // else success
  bool hasAudioUnit = true;
  bool refuseBinding = false;
  bool formatFails = false;
  std::optional<platform::Error> echoCancellationRefused;  // as on a machine without it
  Thrower thrower;  // asked by newEngine, and by each engine's start and installTap

  SimHardware& hardware() { return hardware_; }

 private:
  void prepareBuffers(std::uint32_t frames);
  void pump(std::uint32_t frames);
  friend class SimEngine;
  void forget(SimEngine* engine);

  platform::MainLoop& main_;
  SimHardware& hardware_;
  std::vector<std::pair<const platform::AudioEngine*, std::function<void()>>> observers_;
  std::vector<float> silence_, sound_;
  // Every engine alive. The main thread adds and removes them while the pump's
  // thread walks them: the walk holds the lock, so no engine goes away under it.
  std::mutex enginesMutex_;
  std::vector<SimEngine*> engines_;
  std::jthread pumpThread_;
};

}  // namespace sim
