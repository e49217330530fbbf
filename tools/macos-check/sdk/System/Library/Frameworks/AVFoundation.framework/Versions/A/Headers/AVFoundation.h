/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/avfaudio/ (the engine, its nodes,
   formats and buffers) and .../documentation/avfoundation/avcapturedevice. Only
   what the macOS backend uses is declared. */
#pragma once
#include <AudioToolbox/AudioToolbox.h>
#include <Foundation/Foundation.h>
#include <check_availability.h>

/* .../avfaudio/avaudionodebus, .../avaudioframecount, .../avaudiochannelcount */
typedef NSUInteger AVAudioNodeBus;
typedef uint32_t AVAudioFrameCount;
typedef uint32_t AVAudioChannelCount;

/* .../avfaudio/avaudiocommonformat */
typedef NSUInteger AVAudioCommonFormat;
enum : NSUInteger { AVAudioPCMFormatFloat32 = 1 };

/* .../avfaudio/avaudiochannellayout: initWithLayoutTag:, layoutTag */
CHECK_MACOS(10.10)
@interface AVAudioChannelLayout : NSObject
- (instancetype)initWithLayoutTag:(AudioChannelLayoutTag)layoutTag;
@property(nonatomic, readonly) AudioChannelLayoutTag layoutTag;
@end

/* .../avfaudio/avaudioformat: initWithCommonFormat:sampleRate:channels:interleaved:,
   initWithCommonFormat:sampleRate:interleaved:channelLayout:, sampleRate,
   channelCount, channelLayout */
CHECK_MACOS(10.10)
@interface AVAudioFormat : NSObject
- (instancetype)initWithCommonFormat:(AVAudioCommonFormat)format
                          sampleRate:(double)sampleRate
                            channels:(AVAudioChannelCount)channels
                         interleaved:(BOOL)interleaved;
- (instancetype)initWithCommonFormat:(AVAudioCommonFormat)format
                          sampleRate:(double)sampleRate
                         interleaved:(BOOL)interleaved
                       channelLayout:(AVAudioChannelLayout*)layout;
@property(nonatomic, readonly) double sampleRate;
@property(nonatomic, readonly) AVAudioChannelCount channelCount;
@property(nonatomic, readonly) AVAudioChannelLayout* channelLayout;
@end

/* .../avfaudio/avaudiobuffer: format; .../avfaudio/avaudiopcmbuffer:
   initWithPCMFormat:frameCapacity:, floatChannelData, frameLength */
CHECK_MACOS(10.10)
@interface AVAudioBuffer : NSObject
@property(nonatomic, readonly) AVAudioFormat* format;
@end
CHECK_MACOS(10.10)
@interface AVAudioPCMBuffer : AVAudioBuffer
- (instancetype)initWithPCMFormat:(AVAudioFormat*)format
                    frameCapacity:(AVAudioFrameCount)frameCapacity;
@property(nonatomic, readonly) float* const* floatChannelData;
@property(nonatomic) AVAudioFrameCount frameLength;
@end

/* .../avfaudio/avaudiotime */
CHECK_MACOS(10.10)
@interface AVAudioTime : NSObject
@end

/* .../avfaudio/avaudionodetapblock; .../avfaudio/avaudionode:
   inputFormatForBus:, outputFormatForBus:, installTapOnBus:bufferSize:format:block:,
   removeTapOnBus: */
typedef void (^AVAudioNodeTapBlock)(AVAudioPCMBuffer* buffer, AVAudioTime* when);
CHECK_MACOS(10.10)
@interface AVAudioNode : NSObject
- (AVAudioFormat*)inputFormatForBus:(AVAudioNodeBus)bus;
- (AVAudioFormat*)outputFormatForBus:(AVAudioNodeBus)bus;
- (void)installTapOnBus:(AVAudioNodeBus)bus
             bufferSize:(AVAudioFrameCount)bufferSize
                 format:(AVAudioFormat*)format
                  block:(AVAudioNodeTapBlock)tapBlock;
- (void)removeTapOnBus:(AVAudioNodeBus)bus;
@end

/* .../avfaudio/avaudioionode: audioUnit; .../avfaudio/avaudioinputnode */
CHECK_MACOS(10.10)
@interface AVAudioIONode : AVAudioNode
@property(nonatomic, readonly) AudioUnit audioUnit;
@end
CHECK_MACOS(10.10)
@interface AVAudioInputNode : AVAudioIONode
@end

/* .../avfaudio/avaudioengine: init, inputNode, prepare, startAndReturnError:,
   stop, reset, isRunning; .../avfaudio/avaudioengineconfigurationchangenotification */
CHECK_MACOS(10.10)
@interface AVAudioEngine : NSObject
- (instancetype)init;
@property(readonly) AVAudioInputNode* inputNode;
- (void)prepare;
- (BOOL)startAndReturnError:(NSError**)outError;
- (void)stop;
- (void)reset;
@property(readonly, getter=isRunning) BOOL running;
@end
CHECK_EXTERN_C NSNotificationName const AVAudioEngineConfigurationChangeNotification
    CHECK_MACOS(10.10);

/* .../avfoundation/avmediatype, .../avfoundation/avmediatypeaudio;
   .../avfoundation/avcapturedevice: requestAccessForMediaType:completionHandler: */
typedef NSString* AVMediaType;
CHECK_EXTERN_C AVMediaType const AVMediaTypeAudio CHECK_MACOS(10.7);
CHECK_MACOS(10.7)
@interface AVCaptureDevice : NSObject
+ (void)requestAccessForMediaType:(AVMediaType)mediaType
                completionHandler:(void (^)(BOOL granted))handler CHECK_MACOS(10.14);
@end
