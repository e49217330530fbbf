#pragma once
#include "platform/speech.h"

namespace macbackend {

// Recognition through the Speech framework. Main thread; the result handlers run
// on the recogniser's queue, the main operation queue, and a request takes its
// audio on the engine's audio thread.
class SFSpeech : public platform::Speech {
 public:
  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override;
};

}  // namespace macbackend
