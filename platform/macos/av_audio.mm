// Main thread, except two blocks. The tap block may run off the main thread (the
// documentation says no more): it only builds a view on the stack, copies into a
// buffer made beforehand, and calls the core's tap. The configuration-change observer runs on the
// thread that posts the notification, which waits for it: it only calls the core, which posts.
#include "platform/macos/av_audio.h"

#import <AVFoundation/AVFoundation.h>
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/CoreAudio.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/macos/fresh_buffers.h"
#include "platform/macos/strings.h"
#include "platform/platform.h"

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
// channel too, so the host is told about what the recogniser hears. Apple does
// not say that a request copies what it is appended, so each tap call copies
// into a buffer nobody has had, made beforehand on the main thread: one that a
// recogniser still reads is never written again. Mono too: the engine reuses its
// own buffers whatever their channels, and a built-in microphone is mono.
struct FirstChannel {
  FreshBuffers<AVAudioPCMBuffer*> buffers;
  AVAudioFormat* mono = nil;
  AVAudioFrameCount capacity = 0;

  // Main thread. None when no buffer can be made.
  static std::shared_ptr<FirstChannel> make(double sampleRate, std::uint32_t channels,
                                            std::uint32_t bufferSize) {
    if (channels == 0) return nullptr;
    auto copies = std::make_shared<FirstChannel>();
    copies->mono = [[AVAudioFormat alloc] initWithCommonFormat:AVAudioPCMFormatFloat32
                                                    sampleRate:sampleRate
                                                      channels:1
                                                   interleaved:NO];
    if (copies->mono == nil) return nullptr;
    // Tap buffers are documented at 100 to 400 ms, whatever was asked for.
    copies->capacity =
        std::max<AVAudioFrameCount>(bufferSize, static_cast<AVAudioFrameCount>(sampleRate / 2));
    copies->refill();
    return copies;
  }

  // Main thread: the buffers handed on are let go of here; a request that keeps
  // one holds it.
  void refill() {
    buffers.refill([this]() -> AVAudioPCMBuffer* {
      AVAudioPCMBuffer* b = [[AVAudioPCMBuffer alloc] initWithPCMFormat:mono
                                                          frameCapacity:capacity];
      return b != nil && b.floatChannelData != nullptr ? b : nil;
    });
  }

  // Audio thread: no allocation, no lock. The slot taken, or -1 when the main
  // thread has fallen behind and this call reaches no request.
  int copy(AVAudioPCMBuffer* __unsafe_unretained from) {
    float* const* data = from.floatChannelData;
    if (data == nullptr) return -1;
    const int slot = buffers.take();
    if (slot < 0) return -1;
    AVAudioPCMBuffer* __unsafe_unretained to = buffers.at(slot);
    const AVAudioFrameCount n = std::min(from.frameLength, capacity);
    std::memcpy(to.floatChannelData[0], data[0], std::size_t(n) * sizeof(float));
    to.frameLength = n;
    return slot;
  }
};

// The copies of the tap installed last, refilled by one timer on the main thread
// for the rest of the process. Main thread only.
std::weak_ptr<FirstChannel> currentCopies;
bool refilling = false;

void refillOnTheMainThread(const std::shared_ptr<FirstChannel>& copies) {
  currentCopies = copies;
  if (refilling || !copies) return;
  refilling = true;
  platform::services().loop->repeatEvery(std::chrono::milliseconds(100), [] {
    if (auto c = currentCopies.lock()) c->refill();
  });
}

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

  // The hardware's format, read afresh; what the bus hands on may lag behind it.
  platform::InputFormat inputFormat(std::uint32_t bus) override { return busFormat(bus, false); }
  platform::InputFormat outputFormat(std::uint32_t bus) override { return busFormat(bus, true); }

  // The bus's own format is passed as none: the engine then taps with the format
  // it hands on, which it requires.
  void installTap(std::uint32_t bus, std::uint32_t bufferSize, const platform::TapFormat& format,
                  platform::TapBlock block) override {
    tapError_.reset();
    AVAudioFormat* tapFormat =
        format.own ? nil : standardFormat(format.sampleRate, format.channelCount, format.layout);
    std::shared_ptr<FirstChannel> first =
        FirstChannel::make(format.sampleRate, format.channelCount, bufferSize);
    refillOnTheMainThread(first);
    @try {
      [input() installTapOnBus:bus
                    bufferSize:bufferSize
                        format:tapFormat
                         block:^(AVAudioPCMBuffer* buffer, AVAudioTime*) {
                           // Off the main thread, for hours: what the engine's
                           // thread autoreleases is drained at each call.
                           @autoreleasepool {
                             // Scalars only, read from the engine's own buffer, and
                             // the first channel copied into a buffer of its own.
                             AVAudioFormat* __unsafe_unretained bufferFormat = buffer.format;
                             const void* heard = (__bridge const void*)buffer;
                             int slot = -1;
                             if (first) {
                               slot = first->copy(buffer);
                               AVAudioPCMBuffer* __unsafe_unretained copied =
                                   slot >= 0 ? first->buffers.at(slot) : nil;
                               heard = (__bridge const void*)copied;
                             }
                             platform::AudioBuffer view{
                                 buffer.floatChannelData, bufferFormat.channelCount,
                                 buffer.frameLength, bufferFormat.sampleRate, heard};
                             block(view);
                             if (slot >= 0) first->buffers.spent(slot);
                           }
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
  platform::InputFormat busFormat(std::uint32_t bus, bool handedOn) {
    @try {
      AVAudioFormat* format =
          handedOn ? [input() outputFormatForBus:bus] : [input() inputFormatForBus:bus];
      return platform::InputFormat{format.sampleRate, format.channelCount,
                                   selfContained(format.channelLayout)};
    } @catch (NSException*) {
      return platform::InputFormat{};
    }
  }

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

  // The tap's buffers are what the engine hands on, a few tens of milliseconds.
  void setPromptDelivery(bool) override {}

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
