#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/linux/echo/echo_path.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/linux/pulse/pulse_hardware.h"
#include "platform/run_loop.h"

namespace linuxbackend {

// Capture from one source through a record stream on a connection of its own; the
// tap is called on that connection's thread with 1,024-frame float32 buffers.
class PulseEngine : public platform::AudioEngine,
                    private platform::InputNode,
                    private platform::AudioUnit {
 public:
  explicit PulseEngine(PulseHardware& hardware);
  ~PulseEngine() override;

  platform::InputNode& inputNode() override { return *this; }
  void prepare() override {}
  std::optional<platform::Error> start() override;
  void stop() override;
  void reset() override {}
  bool isRunning() override;
  void followDefaultInput() override;
  bool canBindDefaultInput() override { return true; }
  std::optional<platform::Error> setEchoCancellation(bool on) override;
  void setPromptDelivery(bool on) override;

  // Calls `onChange` at every configuration change of this engine, on the
  // connection's thread.
  void addObserver(std::function<void()> onChange);

 private:
  platform::AudioUnit* audioUnit() override { return this; }
  platform::InputFormat inputFormat(std::uint32_t bus) override;
  // A stream takes whatever format it is asked for: the bus hands on the source's.
  platform::InputFormat outputFormat(std::uint32_t bus) override { return inputFormat(bus); }
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::TapFormat& format,
                  platform::TapBlock block) override;
  void removeTap(std::uint32_t bus) override;
  // A stream left unbound follows the server's default, which the server may move:
  // it is tied to no device, so a chosen device is always bound.
  platform::ObjectID currentDevice() override;
  platform::Status setCurrentDevice(platform::ObjectID device) override;
  bool bindingReconfigures() override { return false; }  // the next start connects there

  // On the connection's thread.
  static void readable(pa_stream* s, std::size_t nbytes, void* self);
  static void streamState(pa_stream* s, void* self);
  static void moved(pa_stream* s, void* self);
  void serverChanged();
  void consume(const float* interleaved, std::size_t frames, bool echoOnly);
  void flushTap();
  void changed();
  void stopAndSayChanged();
  void closeStream();
  std::optional<platform::Error> connect();

  PulseHardware& hardware_;
  Pulse pulse_;
  // Guarded by the connection's lock (written on the main thread, read on the
  // connection's by serverChanged).
  std::optional<std::string> bound_;  // the source asked for; none: the default
  platform::ObjectID boundID_ = platform::unknownObject;
  platform::TapBlock tap_;
  platform::TapFormat format_;
  std::uint32_t frames_ = 1024;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  std::string recordingFrom_;
  std::vector<float> storage_;  // preallocated: one array of `frames_` per channel
  std::vector<float*> channels_;
  std::uint32_t filled_ = 0;
  bool echoOnly_ = false;  // every frame of the tap buffer being filled is echo alone
  bool echoCancellation_ = false;
  bool prompt_ = false;             // guarded as bound_
  std::unique_ptr<EchoPath> echo_;  // while capturing with echo cancellation

  std::mutex observersMutex_;
  std::vector<std::function<void()>> observers_;
};

class PulseAudio : public platform::Audio {
 public:
  explicit PulseAudio(PulseHardware& hardware) : hardware_(hardware) {}
  std::unique_ptr<platform::AudioEngine> newEngine() override;
  std::optional<platform::TapFormat> float32Format(double sampleRate, std::uint32_t channels,
                                                   std::optional<std::uint32_t> layout) override;
  void observeConfigurationChange(const platform::AudioEngine& engine,
                                  std::function<void()> onChange) override;

 private:
  PulseHardware& hardware_;
};

}  // namespace linuxbackend
