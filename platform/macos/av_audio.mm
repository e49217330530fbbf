// Main thread, except two blocks. The tap block may run off the main thread (the
// documentation says no more): it only builds a view on the stack and calls the
// core's tap. The configuration-change observer runs on the thread that posts
// the notification, which waits for it: it only calls the core, which posts.
#include "platform/macos/av_audio.h"

#import <AVFoundation/AVFoundation.h>
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/macos/strings.h"

namespace macbackend {
namespace {

// A misused engine raises an Objective-C exception (a tap format that does not
// match the hardware, input that vanished); it becomes a failed start instead
// of the end of the process.
platform::Error fromException(NSException* e) {
  return platform::Error{utf8(e.name), 0, utf8(e.reason)};
}

// Float32, non-interleaved. Without a layout the format is nil above two
// channels; with one, its channels are the layout's.
AVAudioFormat* standardFormat(double sampleRate, std::uint32_t channels,
                              std::optional<std::uint32_t> layoutTag) {
  @try {
    if (!layoutTag) {
      return [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                              sampleRate:sampleRate
                                                channels:channels
                                             interleaved:NO];
    }
    AVAudioChannelLayout* layout = [[AVAudioChannelLayout alloc] initWithLayoutTag:*layoutTag];
    if (layout == nil) return nil;
    AVAudioFormat* format = [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                                             sampleRate:sampleRate
                                                            interleaved:NO
                                                          channelLayout:layout];
    return format != nil && format.channelCount == channels ? format : nil;
  } @catch (NSException*) {
    return nil;
  }
}

// A tag that names its channels by itself; the two that defer to a description
// or a bitmap make no layout of their own.
std::optional<std::uint32_t> selfContained(AVAudioChannelLayout* layout) {
  if (layout == nil) return std::nullopt;
  AudioChannelLayoutTag tag = layout.layoutTag;
  if ((tag >> 16) <= 1) return std::nullopt;
  return tag;
}

// The recogniser takes one channel: the first. Voice processing puts the voice it
// cleaned there, and a mix of an interface's separate inputs would add their
// noise and can cancel out what differs in phase; the sound test judges the first
// channel too, so the host is told about what the recogniser hears. Copies are
// made on the audio thread into buffers made beforehand, a ring of them, since
// a request may still hold the ones it was given.
struct FirstChannel {
  static constexpr std::size_t ring = 16;
  std::vector<AVAudioPCMBuffer*> buffers;
  std::vector<float*> samples;
  AVAudioFrameCount capacity = 0;
  std::size_t next = 0;  // the audio thread's alone

  // Main thread. None when the format has one channel, or a buffer cannot be made.
  static std::shared_ptr<FirstChannel> make(double sampleRate, std::uint32_t channels,
                                            std::uint32_t bufferSize) {
    if (channels <= 1) return nullptr;
    AVAudioFormat* mono = [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                                           sampleRate:sampleRate
                                                             channels:1
                                                          interleaved:NO];
    if (mono == nil) return nullptr;
    auto copies = std::make_shared<FirstChannel>();
    // Tap buffers are documented at 100 to 400 ms, whatever was asked for.
    copies->capacity =
        std::max<AVAudioFrameCount>(bufferSize, static_cast<AVAudioFrameCount>(sampleRate / 2));
    for (std::size_t i = 0; i < ring; ++i) {
      AVAudioPCMBuffer* b = [[AVAudioPCMBuffer alloc] initWithPCMFormat:mono
                                                          frameCapacity:copies->capacity];
      if (b == nil || b.floatChannelData == nullptr) return nullptr;
      copies->buffers.push_back(b);
      copies->samples.push_back(b.floatChannelData[0]);
    }
    return copies;
  }

  // Audio thread: no allocation, no lock.
  const void* copy(AVAudioPCMBuffer* __unsafe_unretained from) {
    float* const* data = from.floatChannelData;
    if (data == nullptr) return nullptr;
    const AVAudioFrameCount n = std::min(from.frameLength, capacity);
    const std::size_t i = next++ % ring;
    std::memcpy(samples[i], data[0], std::size_t(n) * sizeof(float));
    AVAudioPCMBuffer* __unsafe_unretained to = buffers[i];
    to.frameLength = n;
    return (__bridge const void*)to;
  }
};

class MacAudioUnit : public platform::AudioUnit {
 public:
  ::AudioUnit unit = nullptr;

  // Unbound, the unit sits on a hidden aggregate the system made for the
  // default devices: what it says here decides nothing.
  platform::ObjectID currentDevice() override {
    AudioDeviceID id = kAudioObjectUnknown;
    UInt32 size = sizeof(id);
    OSStatus status = AudioUnitGetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                           kAudioUnitScope_Global, 0, &id, &size);
    return status == 0 ? id : kAudioObjectUnknown;
  }

  // It does (public reports): the engine stops and uninitialises, its
  // connections keep the old formats, and the change is posted.
  bool bindingReconfigures() override { return true; }

  platform::Status setCurrentDevice(platform::ObjectID device) override {
    AudioDeviceID id = device;
    return AudioUnitSetProperty(unit, kAudioOutputUnitProperty_CurrentDevice,
                                kAudioUnitScope_Global, 0, &id, sizeof(id));
  }
};

class MacInputNode : public platform::InputNode {
 public:
  explicit MacInputNode(AVAudioEngine* engine) : engine_(engine) {}
  void setEngine(AVAudioEngine* engine) { engine_ = engine; }

  platform::AudioUnit* audioUnit() override {
    unit_.unit = input().audioUnit;
    return unit_.unit != nullptr ? &unit_ : nullptr;
  }

  platform::InputFormat inputFormat(std::uint32_t bus) override {
    @try {
      AVAudioFormat* format = [input() inputFormatForBus:bus];
      return platform::InputFormat{format.sampleRate, format.channelCount,
                                   selfContained(format.channelLayout)};
    } @catch (NSException*) {
      return platform::InputFormat{};
    }
  }

  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::TapFormat& format,
                  platform::TapBlock block) override {
    tapError_.reset();
    AVAudioFormat* tapFormat =
        standardFormat(format.sampleRate, format.channelCount, format.layout);
    std::shared_ptr<FirstChannel> first =
        FirstChannel::make(format.sampleRate, format.channelCount, bufferSize);
    @try {
      [input() installTapOnBus:bus
                    bufferSize:bufferSize
                        format:tapFormat
                         block:^(AVAudioPCMBuffer* buffer, AVAudioTime*) {
                           // Scalars only, read from the engine's own buffer, and the
                           // first channel copied into a buffer made beforehand.
                           AVAudioFormat* __unsafe_unretained bufferFormat = buffer.format;
                           const void* heard = (__bridge const void*)buffer;
                           if (first && bufferFormat.channelCount > 1) heard = first->copy(buffer);
                           platform::AudioBuffer view{buffer.floatChannelData,
                                                      bufferFormat.channelCount, buffer.frameLength,
                                                      bufferFormat.sampleRate, heard};
                           block(view);
                         }];
    } @catch (NSException* e) {
      tapError_ = fromException(e);
    }
  }

  void removeTap(std::uint32_t bus) override {
    @try {
      [input() removeTapOnBus:bus];
    } @catch (NSException*) {
    }
  }

  // What went wrong when the last tap was installed, if anything.
  const std::optional<platform::Error>& tapError() const { return tapError_; }

 private:
  AVAudioInputNode* input() {
    @try {
      return engine_.inputNode;
    } @catch (NSException*) {
      return nil;
    }
  }

  AVAudioEngine* engine_;
  MacAudioUnit unit_;
  std::optional<platform::Error> tapError_;
};

class MacEngine : public platform::AudioEngine {
 public:
  MacEngine() : engine_([[AVAudioEngine alloc] init]), input_(engine_) {}
  ~MacEngine() override { forgetObservers(); }

  platform::InputNode& inputNode() override { return input_; }

  void prepare() override {
    @try {
      [engine_ prepare];
    } @catch (NSException*) {
    }
  }

  std::optional<platform::Error> start() override {
    if (input_.tapError()) return input_.tapError();
    @try {
      NSError* error = nil;
      if ([engine_ startAndReturnError:&error]) return std::nullopt;
      return error != nil ? fromError(error) : platform::Error{};
    } @catch (NSException* e) {
      return fromException(e);
    }
  }

  void stop() override {
    @try {
      [engine_ stop];
    } @catch (NSException*) {
    }
  }

  void reset() override {
    @try {
      [engine_ reset];
    } @catch (NSException*) {
    }
  }

  bool isRunning() override { return engine_.isRunning; }

  bool canBindDefaultInput() override { return false; }

  // The only way back to the default input without binding it (binding it can
  // hang the tap): an engine that was never bound, with the same observers.
  void followDefaultInput() override {
    forgetObservers();
    stop();
    engine_ = [[AVAudioEngine alloc] init];
    input_.setEngine(engine_);
    for (const auto& onChange : observers_) listen(onChange);
  }

  // No queue: the block runs on the engine's own queue as it posts. With a queue
  // the poster would wait until that queue ran the block, and the core stops and
  // resets the engine on the main queue, which can deadlock; the core only posts
  // from here.
  void observe(std::function<void()> onChange) {
    observers_.push_back(onChange);
    listen(std::move(onChange));
  }
  // Refused, so that the start fails and the host is told, rather than claimed:
  // voice processing takes out only what this engine itself plays, and the voice
  // to cancel comes from another process. A tap of the system's output (macOS
  // 14.2) would give that reference, but the system has no canceller to give it
  // to, and only its own libraries are there at run time.
  std::optional<platform::Error> setEchoCancellation(bool on) override {
    if (!on) return std::nullopt;
    return platform::Error{"vn-speech", 5, "echo cancellation is not available on macOS"};
  }

  AVAudioEngine* engine() const { return engine_; }

 private:
  void listen(std::function<void()> onChange) {
    id token = [[NSNotificationCenter defaultCenter]
        addObserverForName:AVAudioEngineConfigurationChangeNotification
                    object:engine_
                     queue:nil
                usingBlock:^(NSNotification*) {
                  onChange();
                }];
    if (token != nil) tokens_.push_back(token);
  }

  void forgetObservers() {
    for (id token : tokens_) [[NSNotificationCenter defaultCenter] removeObserver:token];
    tokens_.clear();
  }

  AVAudioEngine* engine_;
  MacInputNode input_;
  std::vector<std::function<void()>> observers_;
  std::vector<id> tokens_;
};

}  // namespace

std::unique_ptr<platform::AudioEngine> AVAudio::newEngine() {
  return std::make_unique<MacEngine>();
}

std::optional<platform::TapFormat> AVAudio::float32Format(double sampleRate, std::uint32_t channels,
                                                          std::optional<std::uint32_t> layout) {
  AVAudioFormat* format = standardFormat(sampleRate, channels, layout);
  if (format == nil) return std::nullopt;
  return platform::TapFormat{format.sampleRate, format.channelCount, layout};
}

void AVAudio::observeConfigurationChange(const platform::AudioEngine& engine,
                                         std::function<void()> onChange) {
  // The engine keeps it for as long as it lives, across a renewal of its own.
  const_cast<MacEngine&>(static_cast<const MacEngine&>(engine)).observe(std::move(onChange));
}

}  // namespace macbackend
