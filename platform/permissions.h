#pragma once
#include <functional>

namespace platform {

// Speech-recognition authorisation status: 0 not determined, 1 denied,
// 2 restricted, 3 authorised.
using AuthorizationStatus = int;
inline constexpr AuthorizationStatus authorized = 3;

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Both return at once; the answer comes once, on a thread of the platform's choosing.
  virtual void requestSpeechAuthorization(std::function<void(AuthorizationStatus)> answer) = 0;
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> answer) = 0;
};

}  // namespace platform
