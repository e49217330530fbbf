#include "platform/linux/speech/sherpa_speech.h"

#include <algorithm>
#include <cctype>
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

// The folders in a root, by name.
std::vector<fs::path> directoriesIn(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<fs::path> firstDirectoryNamed(const fs::path& root, const std::string& want) {
  for (const auto& dir : directoriesIn(root)) {
    if (lower(dir.filename().string()) == want) return dir;
  }
  return std::nullopt;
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

// A folder's name or a tag as compared, cased as a tag is written: the language
// lower, a script title ("Hant"), a region upper ("US", "419"), all else lower,
// and everything after a singleton ("x", "u") too. "en-us" gives "en-US",
// "EN-X-MOONSHINE" gives "en-x-moonshine".
std::string tagOf(const std::string& name) {
  std::string tag = lower(name);
  bool first = true, extension = false;
  for (std::size_t start = 0; start <= tag.size();) {
    const std::size_t end = std::min(tag.find('-', start), tag.size());
    const std::size_t length = end - start;
    if (first && length == 1) {  // wholly private use ("x-ab")
      extension = true;
    } else if (!first && !extension) {
      if (length == 1) {
        extension = true;
      } else if (length == 2) {
        for (std::size_t i = start; i < end; ++i)
          tag[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[i])));
      } else if (length == 4) {
        tag[start] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[start])));
      }
    }
    first = false;
    start = end + 1;
  }
  return tag;
}

}  // namespace

std::optional<SherpaSpeech::Model> SherpaSpeech::modelFor(const std::string& language) const {
  if (language.empty()) return std::nullopt;
  const std::string full = lower(language);
  const std::string alone = full.substr(0, full.find('-'));
  if (alone.empty()) return std::nullopt;
  for (const std::string& want : {full, alone}) {
    for (const auto& root : roots_) {
      if (auto found = firstDirectoryNamed(root, want))
        return Model{*found, tagOf(found->filename().string())};
    }
  }
  for (const auto& root : roots_) {
    for (const auto& dir : directoriesIn(root)) {
      const auto manifest = readManifest(dir);
      if (manifest && std::ranges::find(manifest->languages, alone) != manifest->languages.end()) {
        return Model{dir, tagOf(full)};
      }
    }
  }
  return std::nullopt;
}

std::shared_ptr<platform::Recognizer> SherpaSpeech::recognizerIn(
    const std::optional<Model>& model) {
  if (!model) return nullptr;
  auto manifest = readManifest(model->dir);
  if (!manifest) return nullptr;
  try {
    auto recognizer = std::make_shared<SherpaRecognizer>(std::move(*manifest), model->language);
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
