/* Declarations for the Linux-side build check only; never used on a Mac.
   From developer.apple.com/documentation/speech/. Only what the macOS backend
   uses is declared, with the availability its page states. */
#pragma once
#include <AVFoundation/AVFoundation.h>
#include <Foundation/Foundation.h>
#include <check_availability.h>

/* .../speech/sfspeechrecognizerauthorizationstatus */
typedef NSInteger SFSpeechRecognizerAuthorizationStatus;
enum : NSInteger {
  SFSpeechRecognizerAuthorizationStatusNotDetermined = 0,
  SFSpeechRecognizerAuthorizationStatusDenied = 1,
  SFSpeechRecognizerAuthorizationStatusRestricted = 2,
  SFSpeechRecognizerAuthorizationStatusAuthorized = 3
};

/* .../speech/sftranscription: formattedString */
CHECK_MACOS(10.15)
@interface SFTranscription : NSObject
@property(nonatomic, readonly, copy) NSString* formattedString;
@end

/* .../speech/sfspeechrecognitionresult: bestTranscription, isFinal */
CHECK_MACOS(10.15)
@interface SFSpeechRecognitionResult : NSObject
@property(nonatomic, readonly, copy) SFTranscription* bestTranscription;
@property(nonatomic, readonly, getter=isFinal) BOOL final;
@end

/* .../speech/sfspeechrecognitionrequest: shouldReportPartialResults,
   requiresOnDeviceRecognition, addsPunctuation (macOS 13.0) */
CHECK_MACOS(10.15)
@interface SFSpeechRecognitionRequest : NSObject
@property(nonatomic) BOOL shouldReportPartialResults;
@property(nonatomic) BOOL requiresOnDeviceRecognition CHECK_MACOS(10.15);
@property(nonatomic) BOOL addsPunctuation CHECK_MACOS(13.0);
@end

/* .../speech/sfspeechaudiobufferrecognitionrequest: appendAudioPCMBuffer:, endAudio */
CHECK_MACOS(10.15)
@interface SFSpeechAudioBufferRecognitionRequest : SFSpeechRecognitionRequest
- (void)appendAudioPCMBuffer:(AVAudioPCMBuffer*)audioPCMBuffer;
- (void)endAudio;
@end

/* .../speech/sfspeechrecognitiontask: cancel */
CHECK_MACOS(10.15)
@interface SFSpeechRecognitionTask : NSObject
- (void)cancel;
@end

/* .../speech/sfspeechrecognizer: init, initWithLocale:, isAvailable,
   supportsOnDeviceRecognition, locale, requestAuthorization:,
   recognitionTaskWithRequest:resultHandler: */
CHECK_MACOS(10.15)
@interface SFSpeechRecognizer : NSObject
- (instancetype)init;
- (instancetype)initWithLocale:(NSLocale*)locale;
@property(nonatomic, readonly, getter=isAvailable) BOOL available;
@property(nonatomic) BOOL supportsOnDeviceRecognition CHECK_MACOS(10.15);
@property(nonatomic, readonly, copy) NSLocale* locale;
+ (void)requestAuthorization:(void (^)(SFSpeechRecognizerAuthorizationStatus status))handler;
- (SFSpeechRecognitionTask*)
    recognitionTaskWithRequest:(SFSpeechRecognitionRequest*)request
                 resultHandler:(void (^)(SFSpeechRecognitionResult* result, NSError* error))
                                   resultHandler;
@end
