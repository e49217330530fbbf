#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace linuxbackend {

// Recognisers from the model folders under the given roots, one folder per
// language tag ("en-US"), each with its manifest.
class SherpaSpeech : public platform::Speech {
 public:
  explicit SherpaSpeech(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
  // None when the language has no model, or its model is not usable; never throws.
  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override { return true; }

  // The model folder for a language tag: the full tag, then the language alone,
  // compared without regard to case; the first root that has one.
  std::optional<std::filesystem::path> modelFor(const std::string& language) const;

 private:
  std::shared_ptr<platform::Recognizer> recognizerIn(
      const std::optional<std::filesystem::path>& dir);
  std::vector<std::filesystem::path> roots_;
};

}  // namespace linuxbackend
