#pragma once
// Plain C++: the simulated machine, which plays a Mac, answers with the same list.
#include <cstddef>
#include <string_view>

namespace macbackend {

// Errors of a recognition task that Apple documents as meaning that recognition
// cannot work on this machine as it is set up, whatever the next request does
// (developer.apple.com/documentation/speech/sfspeechrecognitiontask/error).
// Cancellation, no speech, a failed or throttled request and a lost connection
// are a request's own trouble, and are not here; nor is Siri and Dictation
// switched off, which is one switch in System Settings, not a missing language.
struct SpeechErrorCode {
  std::string_view domain;
  long code;
};
inline constexpr SpeechErrorCode noRecognizerErrors[] = {
    {"kLSRErrorDomain", 102},  // assets are not installed
    {"kLSRErrorDomain", 300},  // failed to initialize the recognizer
};

// Of those, the ones that may pass: assets that are still downloading, and a
// recognition service that the system restarts (users report 1101 and 1107 as
// it does, errors of one request).
inline constexpr SpeechErrorCode passingErrors[] = {
    {"kLSRErrorDomain", 102},
    {"kLSRErrorDomain", 300},
};

// The user's refusal, not a missing recogniser: the request is not authorized,
// or Siri and Dictation are switched off (which a command-line tool needs on).
inline constexpr SpeechErrorCode notAllowedErrors[] = {
    {"kAFAssistantErrorDomain", 1700},
    {"kLSRErrorDomain", 201},
};

// A task started while an earlier one is still active ("Trying to start
// recognition while an earlier instance is still active").
inline constexpr SpeechErrorCode earlierStillActiveErrors[] = {
    {"kAFAssistantErrorDomain", 1100},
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

// The server's quota, 1,000 requests an hour per device
// (developer.apple.com/library/archive/qa/qa1951), comes as 203 "Quota limit
// reached"; but 203 is any "Failure occurred during speech recognition", so only
// a description that says quota or limit is taken as a spent quota.
inline bool meansThrottled(std::string_view description) {
  auto says = [description](std::string_view word) {
    for (std::size_t at = 0; at + word.size() <= description.size(); ++at) {
      std::size_t i = 0;
      while (i < word.size()) {
        char c = description[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) break;
        ++i;
      }
      if (i == word.size()) return true;
    }
    return false;
  };
  return says("quota") || says("limit");
}

inline bool meansEarlierStillActive(std::string_view domain, long code) {
  return listed(earlierStillActiveErrors, domain, code);
}

inline bool meansNotAllowed(std::string_view domain, long code) {
  return listed(notAllowedErrors, domain, code);
}

}  // namespace macbackend
