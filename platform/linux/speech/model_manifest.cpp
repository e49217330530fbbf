#include "platform/linux/speech/model_manifest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/linux/speech/model_kinds.h"

namespace linuxbackend {
namespace fs = std::filesystem;

namespace {

bool isHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A plain name in the folder: nothing that climbs out of it.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool readable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char c;
  return in.good() && (in.read(&c, 1) || in.eof());
}

std::string sha256Of(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  std::vector<unsigned char> block(1 << 20);
  while (std::size_t n = std::fread(block.data(), 1, block.size(), in.get())) {
    if (EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return "";
  }
  if (std::ferror(in.get())) return "";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

}  // namespace

const ModelManifest::File* ModelManifest::file(std::string_view role) const {
  auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.role == role; });
  return it == files.end() ? nullptr : &*it;
}

std::optional<ModelManifest> readManifest(const fs::path& dir) noexcept {
  try {
    std::ifstream in(dir / "manifest");
    if (!in) return std::nullopt;
    ModelManifest manifest;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "kind") {
        words >> manifest.kind;
      } else if (key == "file") {
        ModelManifest::File f;
        std::string name;
        if (!(words >> f.role >> f.size >> f.sha256 >> name)) return std::nullopt;
        if (!isHexDigest(f.sha256) || !isPlainName(name)) return std::nullopt;
        f.path = dir / name;
        manifest.files.push_back(std::move(f));
      } else if (key == "languages") {
        for (std::string language; words >> language;) {
          std::transform(language.begin(), language.end(), language.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          manifest.languages.push_back(std::move(language));
        }
      }
    }
    const ModelKind* kind = modelKind(manifest.kind);
    if (kind == nullptr) return std::nullopt;
    for (auto role : kind->roles) {
      if (manifest.file(role) == nullptr) return std::nullopt;
    }
    for (const auto& f : manifest.files) {  // the optional ones too: all are read
      std::error_code ec;
      if (!fs::is_regular_file(f.path, ec) || fs::file_size(f.path, ec) != f.size || ec ||
          !readable(f.path)) {
        return std::nullopt;
      }
    }
    return manifest;
  } catch (...) {
    return std::nullopt;
  }
}

bool contentsMatch(const ModelManifest& manifest) noexcept {
  try {
    return std::all_of(manifest.files.begin(), manifest.files.end(),
                       [](const auto& f) { return sha256Of(f.path) == f.sha256; });
  } catch (...) {
    return false;
  }
}

}  // namespace linuxbackend
