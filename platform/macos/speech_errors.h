#pragma once
// Plain C++: the simulated machine, which plays a Mac, answers with the same list.
#include <string_view>

namespace macbackend {

// Errors of a recognition task that Apple documents as meaning that recognition
// cannot work on this machine as it is set up, whatever the next request does
// (developer.apple.com/documentation/speech/sfspeechrecognitiontask/error).
// Cancellation, no speech, a failed or throttled request and a lost connection
// are a request's own trouble, and are not here.
struct SpeechErrorCode {
  std::string_view domain;
  long code;
};
inline constexpr SpeechErrorCode noRecognizerErrors[] = {
    {"kLSRErrorDomain", 102},           // assets are not installed
    {"kLSRErrorDomain", 201},           // Siri or Dictation is disabled
    {"kLSRErrorDomain", 300},           // failed to initialize the recognizer
    {"kAFAssistantErrorDomain", 1700},  // the request is not authorized
};

inline bool meansNoRecognizer(std::string_view domain, long code) {
  for (const auto& e : noRecognizerErrors) {
    if (e.domain == domain && e.code == code) return true;
  }
  return false;
}

}  // namespace macbackend
