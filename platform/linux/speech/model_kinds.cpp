/*
 * Joins, at compile time, each row of the kinds table with the function that fills the engine's
 * config for that kind, and finds the result by name. A row with no such function stops the build,
 * so callers of modelKind may call fill without testing it.
 */
#include "platform/linux/speech/model_kinds.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <algorithm>
#include <array>

#include "model_kinds_table.h"
#include "platform/linux/speech/model_manifest.h"

namespace linuxbackend {

namespace {

const char* pathOf(const ModelManifest& model, std::string_view role) {
  // The role must be in the manifest, since file() returns null for one that is not and the result
  // is used untested. Both readManifest and createEngine check the kind's roles before this can
  // run.
  return model.file(role)->path.c_str();
}

using Fill = void (*)(SherpaOnnxOfflineRecognizerConfig&, const ModelManifest&);

// The engine's fields of each kind: what the table cannot say.
struct EngineFields {
  std::string_view kind;
  Fill fill;
};

constexpr std::array engineFields{
    EngineFields{"moonshine",
                 [](SherpaOnnxOfflineRecognizerConfig& c, const ModelManifest& m) {
                   c.model_config.moonshine.encoder = pathOf(m, "encoder");
                   c.model_config.moonshine.merged_decoder = pathOf(m, "merged_decoder");
                 }},
    // A token-and-duration transducer: it finds the language itself.
    EngineFields{"nemo_transducer",
                 [](SherpaOnnxOfflineRecognizerConfig& c, const ModelManifest& m) {
                   c.model_config.transducer.encoder = pathOf(m, "encoder");
                   c.model_config.transducer.decoder = pathOf(m, "decoder");
                   c.model_config.transducer.joiner = pathOf(m, "joiner");
                   c.model_config.model_type = "nemo_transducer";
                 }},
};

constexpr Fill fillOf(std::string_view kind) {
  for (const auto& fields : engineFields) {
    if (fields.kind == kind) return fields.fill;
  }
  return nullptr;
}

// Follows the table's rows: an entry of engineFields whose name has no row there is never picked
// up.
constexpr auto kinds = [] {
  std::array<ModelKind, table::kinds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& row = table::kinds[i];
    out[i] = ModelKind{row.name, row.roles, row.featureDim, fillOf(row.name), row.loops};
  }
  return out;
}();
static_assert(std::ranges::all_of(kinds, [](const ModelKind& k) { return k.fill != nullptr; }),
              "a kind in model_kinds.tsv has no engine fields here");

}  // namespace

const ModelKind* modelKind(std::string_view name) {
  for (const auto& kind : kinds) {
    // Points into a constant array, so it stays valid for the whole run and nobody frees it.
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

}  // namespace linuxbackend
