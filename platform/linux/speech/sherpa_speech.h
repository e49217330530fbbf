#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace linuxbackend {

// Recognisers from the model folders under the given roots, each with its
// manifest: a folder named for a language tag ("en-US", or a private-use one
// such as "en-x-moonshine"), or a model that lists the languages it speaks.
class SherpaSpeech : public platform::Speech {
 public:
  explicit SherpaSpeech(std::vector<std::filesystem::path> roots) : roots_(std::move(roots)) {}
  // None when the language has no model, or its model is not usable; never throws.
  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override { return true; }

  struct Model {
    std::filesystem::path dir;
    std::string language;  // the tag it serves: its folder's, or the one asked for
  };
  // The model folder for a language tag: the folder named for the full tag, then
  // for the language alone, compared without regard to case, the first root that
  // has one; then the first usable model, in the order of roots and names, whose
  // manifest lists the language.
  std::optional<Model> modelFor(const std::string& language) const;

 private:
  std::shared_ptr<platform::Recognizer> recognizerIn(const std::optional<Model>& model);
  std::vector<std::filesystem::path> roots_;
};

}  // namespace linuxbackend
