#pragma once
#include "platform/permissions.h"

namespace macbackend {

// The system's own prompts. Each answer is given on the thread the platform
// calls it on, which is not the main thread.
class SystemPermissions : public platform::Permissions {
 public:
  void requestSpeechAuthorization(
      std::function<void(platform::AuthorizationStatus)> answer) override;
  void requestMicrophoneAccess(std::function<void(bool)> answer) override;
};

}  // namespace macbackend
