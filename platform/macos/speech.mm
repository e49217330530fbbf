// Main thread, except append, which runs on the engine's audio thread and only
// hands the request the buffer the tap filled for it.
#include "platform/macos/speech.h"

#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>
#import <Speech/Speech.h>

#include "platform/macos/speech_errors.h"
#include "platform/macos/strings.h"

namespace macbackend {
namespace {

class MacRequest : public platform::RecognitionRequest {
 public:
  void setShouldReportPartialResults(bool on) override { request.shouldReportPartialResults = on; }

  void setAddsPunctuation(bool on) override {
    if (@available(macOS 13, *)) request.addsPunctuation = on;
  }

  // Only ever set where the recogniser supports it: set elsewhere, recognition
  // fails outright.
  void setRequiresOnDeviceRecognition(bool on) override {
    request.requiresOnDeviceRecognition = on;
  }

  void append(const platform::AudioBuffer& buffer) override {
    // The buffer object the tap hands on (its first channel alone, made
    // beforehand), never a copy made here: the view carries it for this.
    if (buffer.native == nullptr) return;
    [request appendAudioPCMBuffer:(__bridge AVAudioPCMBuffer*)const_cast<void*>(buffer.native)];
  }

  // The task then recognises what it has and reports its final result.
  void endAudio() override { [request endAudio]; }

  SFSpeechAudioBufferRecognitionRequest* const request =
      [[SFSpeechAudioBufferRecognitionRequest alloc] init];
};

class MacTask : public platform::RecognitionTask {
 public:
  explicit MacTask(SFSpeechRecognitionTask* task) : task_(task) {}
  void cancel() override { [task_ cancel]; }
  // What a cancelled task had not reported is lost with it.
  void endedWith(const std::string&) override {}

 private:
  SFSpeechRecognitionTask* task_;
};

class MacRecognizer : public platform::Recognizer {
 public:
  explicit MacRecognizer(SFSpeechRecognizer* recognizer) : recognizer_(recognizer) {}

  bool isAvailable() override { return recognizer_.isAvailable; }
  bool supportsOnDeviceRecognition() override { return recognizer_.supportsOnDeviceRecognition; }
  bool meansUnusable(const platform::Error& error) override {
    return meansNoRecognizer(error.domain, error.code);
  }
  bool mayPass(const platform::Error& error) override {
    return macbackend::mayPass(error.domain, error.code);
  }
  bool meansThrottled(const platform::Error& error) override {
    return macbackend::meansThrottled(error.description);
  }
  bool meansNotAllowed(const platform::Error& error) override {
    return macbackend::meansNotAllowed(error.domain, error.code);
  }
  bool meansEarlierStillActive(const platform::Error& error) override {
    return macbackend::meansEarlierStillActive(error.domain, error.code);
  }
  // A cancelled task drops what it had not recognised.
  bool carriesAudioOverACut() override { return false; }

  // The locale's identifier ("en_US") as a tag ("en-US").
  std::string language() override {
    std::string tag = utf8(recognizer_.locale.localeIdentifier);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    return tag;
  }

  // The results say nothing of where speech starts: the tap's level does.
  bool observeSpeech(platform::SpeechHandler) override { return false; }

  std::shared_ptr<platform::RecognitionTask> startTask(
      std::shared_ptr<platform::RecognitionRequest> request,
      platform::ResultHandler handler) override {
    auto& ours = static_cast<MacRequest&>(*request);
    SFSpeechRecognitionTask* task = [recognizer_
        recognitionTaskWithRequest:ours.request
                     resultHandler:^(SFSpeechRecognitionResult* result, NSError* error) {
                       std::optional<platform::RecognitionResult> said;
                       if (result != nil) {
                         said = platform::RecognitionResult{
                             utf8(result.bestTranscription.formattedString), result.isFinal != NO};
                       }
                       std::optional<platform::Error> failed;
                       if (error != nil) failed = fromError(error);
                       handler(std::move(said), std::move(failed));
                     }];
    return std::make_shared<MacTask>(task);
  }

 private:
  SFSpeechRecognizer* recognizer_;
};

std::shared_ptr<platform::Recognizer> wrap(SFSpeechRecognizer* recognizer) {
  if (recognizer == nil) return nullptr;
  return std::make_shared<MacRecognizer>(recognizer);
}

}  // namespace

std::shared_ptr<platform::Recognizer> SFSpeech::recognizerFor(const std::string& language) {
  // Text that is not UTF-8 names no locale, so no recogniser.
  NSString* identifier = [NSString stringWithUTF8String:language.c_str()];
  if (identifier == nil) return nullptr;
  NSLocale* locale = [[NSLocale alloc] initWithLocaleIdentifier:identifier];
  return wrap([[SFSpeechRecognizer alloc] initWithLocale:locale]);
}

std::shared_ptr<platform::Recognizer> SFSpeech::defaultRecognizer() {
  return wrap([[SFSpeechRecognizer alloc] init]);
}

std::shared_ptr<platform::RecognitionRequest> SFSpeech::newRequest() {
  return std::make_shared<MacRequest>();
}

bool SFSpeech::punctuationSupported() {
  if (@available(macOS 13, *)) return true;
  return false;
}

}  // namespace macbackend
