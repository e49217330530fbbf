#pragma once
#include <cstdint>
#include <span>
#include <string_view>

struct SherpaOnnxOfflineRecognizerConfig;

namespace linuxbackend {

struct ModelManifest;

// What the listener knows of each kind of model that a manifest may name: the
// files it needs, how the engine is set up for it and how its text is taken.
// All but the engine's fields come from model_kinds.tsv, which the model
// preparation reads too.
struct ModelKind {
  std::string_view name;  // the manifest's "kind"
  // The roles it needs. Any kind may also have a "vad": the voice activity model
  // that tells the end of speech (without one, the level alone does).
  std::span<const std::string_view> roles;
  std::int32_t featureDim;
  // Sets the engine's model fields from the manifest, whose paths it points at:
  // the manifest outlives the config. Every role is there.
  void (*fill)(SherpaOnnxOfflineRecognizerConfig& config, const ModelManifest& model);
  // Whether its decoder may loop on a word cut mid-way ("co, unless to be rather
  // co,"): an autoregressive decoder does, a transducer emits at most a few
  // tokens per frame and does not.
  bool loops;
};

// The kind of this name, or none for a kind the listener does not run.
const ModelKind* modelKind(std::string_view name);

}  // namespace linuxbackend
