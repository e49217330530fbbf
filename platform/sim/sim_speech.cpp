#include "platform/sim/sim_speech.h"

#include <thread>

namespace sim {

template <typename Answer, typename Value>
static void answer(SimPermissions::Mode mode, Answer fn, Value value, Answer& pending) {
  switch (mode) {
    case SimPermissions::Mode::immediately:
      fn(value);
      break;
    case SimPermissions::Mode::onThread:
      std::thread([fn = std::move(fn), value] { fn(value); }).detach();
      break;
    case SimPermissions::Mode::whenTold:
      pending = std::move(fn);
      break;
  }
}

void SimPermissions::requestSpeechAuthorization(
    std::function<void(platform::AuthorizationStatus)> fn) {
  ++speechAsked;
  answer(mode, std::move(fn), status, pendingSpeech);
}

void SimPermissions::requestMicrophoneAccess(std::function<void(bool)> fn) {
  ++microphoneAsked;
  answer(mode, std::move(fn), granted, pendingMicrophone);
}

std::shared_ptr<platform::RecognitionTask> SimRecognizer::startTask(
    std::shared_ptr<platform::RecognitionRequest> request, platform::ResultHandler handler) {
  if (thrower) thrower("startTask");
  auto t = std::make_shared<SimTask>(std::move(request), std::move(handler));
  auto* asked = dynamic_cast<SimRequest*>(t->request.get());
  if (asked != nullptr && asked->onDevice && !onDevice) t->fail();
  if (failure) t->report({}, failure);
  std::lock_guard guard(mutex);
  if (oneTaskAtATime && !failure) {
    for (const auto& earlier : tasks) {
      if (earlier->active()) {
        t->report({}, platform::Error{"kAFAssistantErrorDomain", 1100,
                                      "Trying to start recognition while an earlier instance is "
                                      "still active"});
        break;
      }
    }
  }
  if (keepTasks) tasks.push_back(t);
  return t;
}

std::shared_ptr<SimTask> SimRecognizer::lastTask() {
  std::lock_guard guard(mutex);
  return tasks.empty() ? nullptr : tasks.back();
}

std::shared_ptr<SimRecognizer> SimSpeech::make(bool available, const std::string& language) {
  auto r =
      made.emplace_back(std::make_shared<SimRecognizer>(available, onDevice, thrower, language));
  if (dictationOff) {
    r->failure = platform::Error{"kLSRErrorDomain", 201, "Siri and Dictation are disabled"};
  }
  r->tellsSpeech = tellsSpeech;
  return r;
}

std::shared_ptr<platform::Recognizer> SimSpeech::recognizerFor(const std::string& language) {
  asked.push_back(language);
  if (thrower) thrower("recognizerFor");
  auto found = languages.find(language);
  if (found == languages.end()) return nullptr;
  return make(found->second, language);
}

std::shared_ptr<platform::Recognizer> SimSpeech::defaultRecognizer() {
  asked.push_back("(default)");
  if (thrower) thrower("defaultRecognizer");
  if (!defaultAvailable) return nullptr;
  return make(*defaultAvailable, defaultLanguage);
}

std::shared_ptr<platform::RecognitionRequest> SimSpeech::newRequest() {
  if (thrower) thrower("newRequest");
  auto r = std::make_shared<SimRequest>();
  requests.push_back(r);
  return r;
}

}  // namespace sim
