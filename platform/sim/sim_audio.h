#pragma once
#include <atomic>
#include <condition_variable>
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
  void prepare() override;
  std::optional<platform::Error> start() override;
  void stop() override;
  void reset() override { ++resets; }
  bool isRunning() override;
  void followDefaultInput() override;
  bool canBindDefaultInput() override;
  std::optional<platform::Error> setEchoCancellation(bool on) override;
  void setPromptDelivery(bool on) override { promptDelivery = on; }

  // Hands one buffer to the tap, as the audio thread would; thread-safe.
  void deliver(const platform::AudioBuffer& buffer);
  // From the pump: the device the running engine hears and its tap's format, read
  // together with the running flag; none when it is stopped.
  std::optional<std::pair<ObjectID, platform::TapFormat>> running();
  bool cancelsEcho();
  bool hasTap();
  platform::TapBlock tapBlock();
  // The device capture would come from: the bound one, else the default input
  // (where an unbound engine keeps its start's default, that one).
  ObjectID source();
  // The hidden aggregate an unbound unit says it is on.
  static constexpr ObjectID aggregate = 90;

  std::optional<ObjectID> bound;  // the device the unit was bound to
  platform::TapFormat tapFormat;
  std::uint32_t tapBufferSize = 0;
  int prepared = 0, starts = 0, stops = 0, resets = 0, tapsInstalled = 0, tapsRemoved = 0,
      bindings = 0;
  // Echo cancellation: how often it was asked for (on or off), and how many
  // format reads and starts found it on.
  int echoRequests = 0, formatsWithEcho = 0, startsWithEcho = 0;
  bool promptDelivery = false;

 private:
  // Input node.
  platform::AudioUnit* audioUnit() override;
  platform::InputFormat inputFormat(std::uint32_t bus) override;
  platform::InputFormat outputFormat(std::uint32_t bus) override;
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::TapFormat& format,
                  platform::TapBlock block) override;
  void removeTap(std::uint32_t bus) override;
  // Audio unit.
  ObjectID currentDevice() override { return bound.value_or(aggregate); }
  bool bindingReconfigures() override;
  platform::Status setCurrentDevice(ObjectID device) override;
  // The change a binding brings: stopped and unprepared (unless the engine goes
  // on saying it runs), tap dead, and the change posted.
  void reconfigure();
  void landLater(Duration delay);
  ObjectID sourceLocked();
  platform::InputFormat formatOf(ObjectID device);

  SimAudio& audio_;
  std::mutex mutex_;  // the tap and the running flag cross to the delivering thread
  platform::TapBlock tap_;
  bool tapDead_ = false;
  bool running_ = false;
  bool prepared_ = false;
  bool hangs_ = false;                       // a binding hung the next installTap
  bool changePending_ = false;               // a binding's change has yet to land
  std::optional<platform::Error> tapError_;  // the last installTap raised
  std::optional<ObjectID> startedOn_;        // the default an unbound engine started on
  bool echoCancellation_ = false;
};

// What real Macs do that the documentation leaves out or that was reported from
// the field; each can be switched off (or on) per test.
struct MacBehaviours {
  // A float32 format made from a rate and a channel count alone is nil above two
  // channels; such formats need a channel layout (the documentation of
  // AVAudioFormat's initialiser and of its channelLayout; reports in the notes).
  bool layoutlessFormatsRefused = true;
  // macOS 26.4 and later: inputNode.audioUnit is nil until the engine is prepared
  // (github.com/yazinsai/OpenOats/pull/557).
  bool unitOnlyOncePrepared = false;
  // A unit that follows the default input, bound to that same device, hangs
  // installTap with no error (github.com/human37/open-wispr/pull/59). The tap is
  // never installed and `hung` is set; every sim test fails on it.
  bool bindingToDefaultHangs = true;
  // Binding a device other than the current one reconfigures the engine a moment
  // later: it stops, uninitialises, the tap installed before gets nothing, and a
  // configuration change is posted (github.com/VocaHQ/vocamac/pull/187).
  bool bindingPostsChange = false;
  // Where that change lands: 20 ms later; while the tap is installed (which
  // then raises, so the start fails); between the tap and the start (which
  // fails); just after a start that succeeded; or 30 ms later on the engine's
  // own queue, every tap and start until then failing as it is pending.
  enum class Lands { later, atTap, atStart, afterStart, queued };
  Lands bindingChangeLands = Lands::later;
  // The engine goes on saying it runs after such a change, its tap dead.
  bool changeLeavesItRunning = false;
  // An unbound engine sits on a hidden aggregate made for the default input of
  // its start; when the default moves, the aggregate goes stale and no
  // configuration change may come (github.com/terrylica/cc-skills/issues/73).
  bool unboundStaysOnItsStartsDefault = false;
  // ... and keeps that aggregate when it is stopped, reset and started again:
  // nothing documents that a stopped engine looks at the default anew, so only a
  // fresh engine is known to.
  bool stoppedEngineKeepsItsDefault = false;
  // The tap's format must be the bus's output format, or none: another one
  // raises (the documentation of installTapOnBus:bufferSize:format:block: and of
  // AVAudioInputNode). The bus's format carries the device's own layout.
  bool tapMustMatchBus = true;
  // The device's own channel layout is refused for the tap's format; the same
  // channels in order are taken.
  bool ownLayoutRefused = false;
};

// The machine's audio: engines, what each microphone hears, configuration changes.
class SimAudio : public platform::Audio {
 public:
  // Without a timeline (in real time) a binding posts no change later.
  explicit SimAudio(SimHardware& hardware, SimLoop* timeline = nullptr)
      : timeline_(timeline), hardware_(hardware) {}
  ~SimAudio() override;

  std::unique_ptr<platform::AudioEngine> newEngine() override;
  std::optional<platform::TapFormat> float32Format(double sampleRate, std::uint32_t channels,
                                                   std::optional<std::uint32_t> layout) override;
  void observeConfigurationChange(const platform::AudioEngine& engine,
                                  std::function<void()> onChange) override;

  // Posts `engine`'s configuration change from the calling thread, as the engine's
  // own queue does, and waits while each observer runs (the documentation of
  // AVAudioEngineConfigurationChangeNotification and of addObserverForName: with a
  // queue). Any thread.
  void configurationChange(const platform::AudioEngine& engine);
  // Something changed on the output side (headphones plugged in, a headset
  // switching modes): every running engine stops and posts its change, as both
  // its input and output are one engine's (the documentation of
  // AVAudioEngineConfigurationChangeNotification: input or output), while the
  // microphone itself carries on.
  void outputChanged();

  // Delivers buffers of `frames` frames to every running engine, in virtual time
  // or from a real thread of its own.
  void pumpEvery(SimLoop& loop, Duration period, std::uint32_t frames = 1024);
  void pumpOnThread(Duration period, std::uint32_t frames = 1024);
  // Ends the pump's thread, if there is one, and waits for it.
  void stopPump();

  // Scripting.
  std::map<ObjectID, platform::InputFormat> formats;  // per device; else 16 kHz mono
  // What the input bus hands on where it is not the device's format: stale after
  // a change, or none yet ({0, 0}).
  std::map<ObjectID, platform::InputFormat> busFormats;
  std::map<ObjectID, std::function<Signal(Duration)>> signals;  // else silence
  std::deque<std::optional<platform::Error>> startResults;      // else success
  bool hasAudioUnit = true;
  MacBehaviours mac;
  std::atomic<bool> hung{false};  // a binding hung installTap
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

  SimLoop* timeline_;
  SimHardware& hardware_;
  std::mutex observersMutex_;
  std::vector<std::pair<const platform::AudioEngine*, std::function<void()>>> observers_;
  std::vector<float> silence_, sound_;
  // Every engine alive. The main thread adds and removes them while the pump's
  // thread walks them: the walk holds the lock, so no engine goes away under it.
  std::mutex enginesMutex_;
  std::vector<SimEngine*> engines_;
  // A plain thread and flag: a Mac's C++ library has std::jthread only from
  // macOS 11 (older toolchains not at all), above the oldest macOS we target.
  std::thread pumpThread_;
  std::mutex pumpMutex_;
  std::condition_variable pumpWake_;
  bool pumpStopped_ = false;
};

}  // namespace sim
