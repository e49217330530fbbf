#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/speech_errors.h"
#include "platform/permissions.h"
#include "platform/sim/sim_hardware.h"
#include "platform/speech.h"

namespace sim {

// Answers the permission requests: at once (posting from the caller's thread), from
// a thread of its own, or only when the test says.
class SimPermissions : public platform::Permissions {
 public:
  enum class Mode { immediately, onThread, whenTold };
  Mode mode = Mode::immediately;
  platform::AuthorizationStatus status = platform::authorized;
  bool granted = true;

  void requestSpeechAuthorization(
      std::function<void(platform::AuthorizationStatus)> answer) override;
  void requestMicrophoneAccess(std::function<void(bool)> answer) override;

  int speechAsked = 0;
  int microphoneAsked = 0;
  // With Mode::whenTold: the pending answers, called by the test.
  std::function<void(platform::AuthorizationStatus)> pendingSpeech;
  std::function<void(bool)> pendingMicrophone;
};

class SimRequest : public platform::RecognitionRequest {
 public:
  void setShouldReportPartialResults(bool on) override { partialResults = on; }
  void setAddsPunctuation(bool on) override { punctuation = on; }
  void setRequiresOnDeviceRecognition(bool on) override { onDevice = on; }
  void append(const platform::AudioBuffer& buffer) override {
    appending.fetch_add(1, std::memory_order_seq_cst);
    if (whileAppending) whileAppending();
    buffers.fetch_add(1, std::memory_order_relaxed);
    frames.fetch_add(buffer.frameLength, std::memory_order_relaxed);
    double first = 0;
    if (!rate.compare_exchange_strong(first, buffer.sampleRate) && first != buffer.sampleRate) {
      mixedRates = true;
    }
    appending.fetch_sub(1, std::memory_order_seq_cst);
  }
  // Nothing documents endAudio as safe beside an append in progress: it is
  // recorded as a fault.
  void endAudio() override {
    if (appending.load(std::memory_order_seq_cst) > 0) endedWhileAppending = true;
    ended = true;
  }
  // Run inside each append, on the appending thread; set before any audio comes.
  std::function<void()> whileAppending;
  std::atomic<int> appending{0};
  std::atomic<bool> endedWhileAppending{false};
  bool partialResults = false;
  std::atomic<bool> ended{false};
  bool punctuation = false;
  bool onDevice = false;
  std::atomic<long> buffers{0};
  std::atomic<long> frames{0};
  std::atomic<double> rate{0};  // of the first buffer appended
  // Buffers of another rate followed: the recogniser would misread them.
  std::atomic<bool> mixedRates{false};
};

class SimTask : public platform::RecognitionTask {
 public:
  SimTask(std::shared_ptr<platform::RecognitionRequest> r, platform::ResultHandler h)
      : request(std::move(r)), handler(std::move(h)) {}
  void cancel() override { cancelled = true; }
  void endedWith(const std::string& text) override {
    std::lock_guard guard(endMutex);
    ended = text;
  }
  std::optional<std::string> endedText() {
    std::lock_guard guard(endMutex);
    return ended;
  }

  // Reports to the handler as the recogniser would, on the caller's thread.
  void report(std::optional<platform::RecognitionResult> r, std::optional<platform::Error> e) {
    if (e || (r && r->isFinal)) finished = true;
    handler(std::move(r), std::move(e));
  }
  void partial(const std::string& text) { report(platform::RecognitionResult{text, false}, {}); }
  void final(const std::string& text) { report(platform::RecognitionResult{text, true}, {}); }
  void fail(long code = 1) {
    report({}, platform::Error{"sim.speech", code, "recognition failed"});
  }
  // Neither cancelled nor done: its final result or its error is still to come.
  bool active() const { return !cancelled && !finished; }

  std::shared_ptr<platform::RecognitionRequest> request;
  platform::ResultHandler handler;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};

 private:
  std::mutex endMutex;
  std::optional<std::string> ended;  // as the host ended it
};

class SimRecognizer : public platform::Recognizer {
 public:
  SimRecognizer(bool available, bool onDevice, Thrower thrower, std::string language = "en-US")
      : available(available),
        onDevice(onDevice),
        thrower(std::move(thrower)),
        tag(std::move(language)) {}
  bool isAvailable() override {
    if (thrower) thrower("isAvailable");
    return available;
  }
  bool supportsOnDeviceRecognition() override { return onDevice; }
  // As a Mac's recogniser: the errors Apple documents as meaning there is none.
  bool meansUnusable(const platform::Error& error) override {
    return macbackend::meansNoRecognizer(error.domain, error.code);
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
  bool carriesAudioOverACut() override { return carriesOver; }
  std::string language() override { return tag; }
  bool observeSpeech(platform::SpeechHandler onChange) override {
    if (!tellsSpeech) return false;
    speechHandler = std::move(onChange);
    return true;
  }
  // As the recogniser's own detector would, on the caller's thread.
  void speech(bool speaking) {
    if (speechHandler) speechHandler(speaking);
  }
  std::shared_ptr<platform::RecognitionTask> startTask(
      std::shared_ptr<platform::RecognitionRequest> request,
      platform::ResultHandler handler) override;
  bool available;
  bool onDevice;
  // As a Mac's: what a cancelled task had not recognised is lost.
  bool carriesOver = false;
  // As a Mac's: speech is told by the tap's level. Set, as Linux's: by the
  // recogniser, through `speech`.
  bool tellsSpeech = false;
  platform::SpeechHandler speechHandler;
  Thrower thrower;                         // also asked by startTask
  std::optional<platform::Error> failure;  // every task started fails with it at once
  // A task started while an earlier one is active fails at once with
  // kAFAssistantErrorDomain 1100, "Trying to start recognition while an earlier
  // instance is still active" (Apple's table of recognition errors): as a cut
  // does, whose old task drains while the next one starts. Needs keepTasks.
  bool oneTaskAtATime = false;
  std::string tag;
  std::mutex mutex;
  bool keepTasks = true;  // off where a test must see real lifetimes
  std::vector<std::shared_ptr<SimTask>> tasks;
  std::shared_ptr<SimTask> lastTask();
};

class SimSpeech : public platform::Speech {
 public:
  // Languages with a recogniser, and whether that recogniser is available.
  std::map<std::string, bool> languages;
  // The default language's recogniser exists when set.
  std::optional<bool> defaultAvailable = true;
  bool punctuation = true;
  // Whether the recognisers made can keep the audio on the machine. A request that
  // requires it of one that cannot fails at once (the documentation of
  // requiresOnDeviceRecognition and of supportsOnDeviceRecognition).
  bool onDevice = true;
  std::string defaultLanguage = "en-US";  // the system's
  // Siri and Dictation switched off in System Settings: every task of every
  // recogniser made fails at once with kLSRErrorDomain 201, "Siri or Dictation
  // is disabled" (Apple's table of recognition errors); the recogniser itself is
  // made and says it is available.
  bool dictationOff = false;
  bool tellsSpeech = false;  // handed to each recogniser made
  Thrower thrower;           // asked by the calls below and handed to each recogniser made

  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override { return punctuation; }

  std::vector<std::string> asked;  // what recognizerFor was asked, in order
  std::vector<std::shared_ptr<SimRecognizer>> made;
  std::vector<std::weak_ptr<SimRequest>> requests;  // every request made, in order

 private:
  std::shared_ptr<SimRecognizer> make(bool available, const std::string& language);
};

}  // namespace sim
