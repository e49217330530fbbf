#pragma once
#include <filesystem>
#include <optional>

namespace linuxbackend {

// The files of a pocketsphinx model folder: the acoustic model's folder, the
// binary language model and the pronunciation dictionary.
struct SphinxModel {
  std::filesystem::path hmm;
  std::filesystem::path lm;
  std::filesystem::path dict;
};

// The model in `dir` when every file the decoder needs is there, readable and as
// long as its own header says. The decoder ends the process on some truncated or
// unreadable files instead of failing, so nothing reaches it that this refuses.
// Reads headers and sizes only (and the language model's word list); never throws.
std::optional<SphinxModel> checkModel(const std::filesystem::path& dir) noexcept;

}  // namespace linuxbackend
