#pragma once
#include <memory>
#include <string>

#include "platform/speech.h"

namespace linuxbackend {

// The module of what only listening needs (the recogniser, the echo canceller),
// found relative to the executable and opened at the first call; none without it.
void* listeningModule();

// Speech recognition from the module found relative to the executable, loaded at
// the first use. Without the module there is no recogniser.
class LazySpeech : public platform::Speech {
 public:
  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override;

 private:
  platform::Speech* loaded();
  bool tried_ = false;
  platform::Speech* speech_ = nullptr;  // lives as long as the process
};

}  // namespace linuxbackend
