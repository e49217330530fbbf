// Any thread: both requests return at once and answer on a platform thread.
#include "platform/macos/permissions.h"

#import <AVFoundation/AVFoundation.h>
#import <Speech/Speech.h>

namespace macbackend {

// The platform's status values are the interface's: 0 not determined, 1 denied,
// 2 restricted, 3 authorised.
static_assert(SFSpeechRecognizerAuthorizationStatusNotDetermined == 0);
static_assert(SFSpeechRecognizerAuthorizationStatusDenied == 1);
static_assert(SFSpeechRecognizerAuthorizationStatusRestricted == 2);
static_assert(SFSpeechRecognizerAuthorizationStatusAuthorized == platform::authorized);

void SystemPermissions::requestSpeechAuthorization(
    std::function<void(platform::AuthorizationStatus)> answer) {
  [SFSpeechRecognizer requestAuthorization:^(SFSpeechRecognizerAuthorizationStatus status) {
    answer(static_cast<platform::AuthorizationStatus>(status));
  }];
}

void SystemPermissions::requestMicrophoneAccess(std::function<void(bool)> answer) {
  [AVCaptureDevice requestAccessForMediaType:AVMediaTypeAudio
                           completionHandler:^(BOOL granted) {
                             answer(granted != NO);
                           }];
}

}  // namespace macbackend
