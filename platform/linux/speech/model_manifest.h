#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {

// A model folder's `manifest`: the engine's kind of model ("kind moonshine"), a
// line per file, "file ROLE SIZE SHA-256 NAME", NAME in the folder itself, and
// perhaps the languages the model speaks ("languages es fr de").
// The engine ends the whole process on some broken files (a tokens file that is
// not its format), so nothing reaches it that the manifest does not vouch for.
struct ModelManifest {
  struct File {
    std::string role;
    std::uintmax_t size = 0;
    std::string sha256;  // lower-case hex
    std::filesystem::path path;
  };
  std::string kind;
  std::vector<File> files;
  std::vector<std::string> languages;  // lower case, as listed

  // The file with this role, or none.
  const File* file(std::string_view role) const;
};

// The folder's manifest when it names a kind the listener runs (`modelKind`), with a
// file for each role that kind needs, and every file it names there, readable and
// of its size. Reads the
// manifest and the files' sizes only: quick enough for start-up. Never throws.
std::optional<ModelManifest> readManifest(const std::filesystem::path& dir) noexcept;

// Whether every file is what the manifest says, byte for byte (by SHA-256). Reads
// each file whole: for the decoder's thread, before the engine reads them.
bool contentsMatch(const ModelManifest& manifest) noexcept;

}  // namespace linuxbackend
