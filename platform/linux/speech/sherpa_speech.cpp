#include "platform/linux/speech/sherpa_speech.h"

#include <algorithm>
#include <cstdlib>

#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/ring_request.h"
#include "platform/linux/speech/sherpa_recognizer.h"

namespace linuxbackend {
namespace fs = std::filesystem;

namespace {

// A tag as compared: "en_US" and "EN-us" are "en-us".
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return c == '_' ? '-' : std::tolower(c); });
  return s;
}

std::optional<fs::path> firstDirectoryNamed(const fs::path& root, const std::string& want) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && lower(it->path().filename().string()) == want) {
      found.push_back(it->path());
    }
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

// The system's language as a tag ("en_US.UTF-8" gives "en-US").
std::string systemLanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string tag(v);
    tag = tag.substr(0, tag.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag == "C" || tag == "POSIX") return "";
    return tag;
  }
  return "";
}

// The folder's name as a tag: "en-us" gives "en-US".
std::string tagOf(const fs::path& dir) {
  std::string tag = dir.filename().string();
  std::replace(tag.begin(), tag.end(), '_', '-');
  const auto dash = tag.find('-');
  if (dash != std::string::npos) {
    std::transform(tag.begin() + static_cast<std::ptrdiff_t>(dash), tag.end(),
                   tag.begin() + static_cast<std::ptrdiff_t>(dash),
                   [](unsigned char c) { return std::toupper(c); });
  }
  return tag;
}

}  // namespace

std::optional<fs::path> SherpaSpeech::modelFor(const std::string& language) const {
  if (language.empty()) return std::nullopt;
  const std::string full = lower(language);
  const std::string alone = full.substr(0, full.find('-'));
  for (const std::string& want : {full, alone}) {
    for (const auto& root : roots_) {
      if (auto found = firstDirectoryNamed(root, want)) return found;
    }
  }
  return std::nullopt;
}

std::shared_ptr<platform::Recognizer> SherpaSpeech::recognizerIn(
    const std::optional<fs::path>& dir) {
  if (!dir) return nullptr;
  auto manifest = readManifest(*dir);
  if (!manifest) return nullptr;
  try {
    auto recognizer = std::make_shared<SherpaRecognizer>(std::move(*manifest), tagOf(*dir));
    return recognizer->isAvailable() ? recognizer : nullptr;
  } catch (...) {  // out of memory, or anything else: no recogniser
    return nullptr;
  }
}

std::shared_ptr<platform::Recognizer> SherpaSpeech::recognizerFor(const std::string& language) {
  try {
    return recognizerIn(modelFor(language));
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<platform::Recognizer> SherpaSpeech::defaultRecognizer() {
  try {
    auto dir = modelFor(systemLanguage());
    if (!dir) dir = modelFor("en-US");
    return recognizerIn(dir);
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<platform::RecognitionRequest> SherpaSpeech::newRequest() {
  return std::make_shared<RingRequest>();
}

}  // namespace linuxbackend
