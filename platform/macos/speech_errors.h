#pragma once
// Plain C++: the simulated machine, which plays a Mac, answers with the same list.
#include <cstddef>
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
    {"kLSRErrorDomain", 102},  // assets are not installed
    {"kLSRErrorDomain", 201},  // Siri or Dictation is disabled
    {"kLSRErrorDomain", 300},  // failed to initialize the recognizer
};

// Of those, the ones that may pass: assets that are still downloading, and a
// recognition service that the system restarts (users report 1101 and 1107 as
// it does, errors of one request).
inline constexpr SpeechErrorCode passingErrors[] = {
    {"kLSRErrorDomain", 102},
    {"kLSRErrorDomain", 300},
};

// A failure that can be the server's quota, 1,000 requests an hour per device
// (developer.apple.com/library/archive/qa/qa1951): "Quota limit reached".
inline constexpr SpeechErrorCode throttledErrors[] = {
    {"kAFAssistantErrorDomain", 203},
};

// The request is not authorized: the user's refusal, not a missing recogniser.
inline constexpr SpeechErrorCode notAllowedErrors[] = {
    {"kAFAssistantErrorDomain", 1700},
};

template <std::size_t N>
bool listed(const SpeechErrorCode (&codes)[N], std::string_view domain, long code) {
  for (const auto& e : codes) {
    if (e.domain == domain && e.code == code) return true;
  }
  return false;
}

inline bool meansNoRecognizer(std::string_view domain, long code) {
  return listed(noRecognizerErrors, domain, code);
}

inline bool mayPass(std::string_view domain, long code) {
  return listed(passingErrors, domain, code);
}

inline bool meansThrottled(std::string_view domain, long code) {
  return listed(throttledErrors, domain, code);
}

inline bool meansNotAllowed(std::string_view domain, long code) {
  return listed(notAllowedErrors, domain, code);
}

}  // namespace macbackend
