#pragma once
#include <thread>

#include "platform/permissions.h"

namespace linuxbackend {

// Nothing to ask on this system: both are granted, answered on a thread of our
// own as the platform would.
class GrantedPermissions : public platform::Permissions {
 public:
  void requestSpeechAuthorization(
      std::function<void(platform::AuthorizationStatus)> answer) override {
    std::thread([answer = std::move(answer)] { answer(platform::authorized); }).detach();
  }
  void requestMicrophoneAccess(std::function<void(bool)> answer) override {
    std::thread([answer = std::move(answer)] { answer(true); }).detach();
  }
};

}  // namespace linuxbackend
