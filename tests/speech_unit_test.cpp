// The Linux recogniser's logic without a model: which model folder serves a
// language.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/sherpa_speech.h"

namespace {
namespace fs = std::filesystem;

// A scratch folder of model roots, removed with it.
class Roots {
 public:
  Roots() {
    char templ[] = "/tmp/vn-roots-XXXXXX";
    base_ = mkdtemp(templ);
  }
  ~Roots() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // A model folder whose manifest names `kind`, a small file for each role, and
  // `languages` when there are any. The contents are not what a model needs:
  // finding a folder reads only the manifest and the files' sizes.
  void add(const std::string& root, const std::string& name, const std::string& kind,
           const std::vector<std::string>& roles, const std::string& languages = "") {
    const fs::path dir = base_ / root / name;
    fs::create_directories(dir);
    std::ofstream manifest(dir / "manifest");
    manifest << "kind " << kind << "\n";
    for (const auto& role : roles) {
      const std::string bytes = role + " of " + name;
      std::ofstream(dir / (role + ".bin")) << bytes;
      manifest << "file " << role << " " << bytes.size() << " " << std::string(64, '0') << " "
               << role << ".bin\n";
    }
    if (!languages.empty()) manifest << "languages " << languages << "\n";
  }
  fs::path operator/(const std::string& root) const { return base_ / root; }

 private:
  fs::path base_;
};

const std::vector<std::string> moonshine{"encoder", "merged_decoder", "tokens", "vad"};
const std::vector<std::string> transducer{"encoder", "decoder", "joiner", "tokens", "vad"};
const std::string parakeetLanguages =
    "bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk";

// A folder named for the tag, then for its language, in any root, comes first;
// then a usable model that lists the language. The tag told is the folder's, or
// the one asked for.
TEST(Lookup, ATagFindsItsFolderThenAModelThatListsItsLanguage) {
  Roots roots;
  roots.add("a", "en-US", "moonshine", moonshine);
  roots.add("a", "parakeet-tdt-0.6b-v3", "nemo_transducer", transducer, parakeetLanguages);
  // Listed first, but not usable: a role missing, a kind not run.
  roots.add("a", "aaa-no-joiner", "nemo_transducer", {"encoder", "decoder", "tokens"}, "es ja");
  roots.add("a", "aab-unknown-kind", "whisper", {"encoder", "tokens"}, "es ko");
  roots.add("b", "fr", "moonshine", moonshine);
  roots.add("b", "zz-other", "moonshine", moonshine, "sv nl zh");
  linuxbackend::SherpaSpeech speech({roots / "a", roots / "b"});
  struct Case {
    const char* tag;
    const char* folder;  // none: no model speaks it
    const char* language;
  } cases[] = {
      {"es-AR", "parakeet-tdt-0.6b-v3", "es-AR"},
      {"es-mx", "parakeet-tdt-0.6b-v3", "es-MX"},
      {"ES_419", "parakeet-tdt-0.6b-v3", "es-419"},
      {"de", "parakeet-tdt-0.6b-v3", "de"},
      {"en-US", "en-US", "en-US"},
      {"en-GB", "parakeet-tdt-0.6b-v3", "en-GB"},
      {"fr-FR", "fr", "fr"},                       // named for the language, in a later root
      {"sv-SE", "parakeet-tdt-0.6b-v3", "sv-SE"},  // the first root that lists it
      {"zh-CN", "zz-other", "zh-CN"},
      {"ja-JP", nullptr, ""},
      {"ko", nullptr, ""},
      {"xx-YY", nullptr, ""},
      {"", nullptr, ""},
      {"-AR", nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto found = speech.modelFor(c.tag);
    if (c.folder == nullptr) {
      EXPECT_FALSE(found) << c.tag << " found " << found->dir;
      continue;
    }
    ASSERT_TRUE(found) << c.tag;
    EXPECT_EQ(found->dir.filename(), c.folder) << c.tag;
    EXPECT_EQ(found->language, c.language) << c.tag;
  }
  // The recogniser tells the tag it was found for.
  auto rec = speech.recognizerFor("es-AR");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->language(), "es-AR");
}

// What each kind needs: a file for each of its roles.
TEST(Manifest, EachKindNeedsItsRoles) {
  Roots roots;
  struct Case {
    const char* kind;
    std::vector<std::string> roles;
    bool usable;
  } cases[] = {
      {"moonshine", moonshine, true},
      {"moonshine", {"encoder", "tokens"}, false},
      {"nemo_transducer", transducer, true},
      {"nemo_transducer", {"encoder", "decoder", "joiner", "tokens"}, true},
      {"nemo_transducer", {"encoder", "decoder", "tokens", "vad"}, false},
      {"nemo_transducer", moonshine, false},
      {"", transducer, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "m" + std::to_string(n++);
    roots.add("r", name, c.kind, c.roles, "Es fr");
    const auto manifest = linuxbackend::readManifest(roots / "r" / name);
    EXPECT_EQ(manifest.has_value(), c.usable) << c.kind << " with " << c.roles.size() << " roles";
    if (manifest) {
      EXPECT_EQ(manifest->languages, (std::vector<std::string>{"es", "fr"}));
    }
  }
}

}  // namespace
