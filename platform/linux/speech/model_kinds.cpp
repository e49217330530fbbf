#include "platform/linux/speech/model_kinds.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <array>

#include "platform/linux/speech/model_manifest.h"

namespace linuxbackend {

namespace {

const char* pathOf(const ModelManifest& model, std::string_view role) {
  return model.file(role)->path.c_str();
}

constexpr std::array<std::string_view, 3> moonshineRoles{"encoder", "merged_decoder", "tokens"};
constexpr std::array<std::string_view, 4> transducerRoles{"encoder", "decoder", "joiner", "tokens"};

constexpr std::array kinds{
    ModelKind{"moonshine", moonshineRoles, 80,
              [](SherpaOnnxOfflineRecognizerConfig& c, const ModelManifest& m) {
                c.model_config.moonshine.encoder = pathOf(m, "encoder");
                c.model_config.moonshine.merged_decoder = pathOf(m, "merged_decoder");
              },
              true},
    // A token-and-duration transducer: 128 mel bands, and it finds the language
    // itself.
    ModelKind{"nemo_transducer", transducerRoles, 128,
              [](SherpaOnnxOfflineRecognizerConfig& c, const ModelManifest& m) {
                c.model_config.transducer.encoder = pathOf(m, "encoder");
                c.model_config.transducer.decoder = pathOf(m, "decoder");
                c.model_config.transducer.joiner = pathOf(m, "joiner");
                c.model_config.model_type = "nemo_transducer";
              },
              false},
};

}  // namespace

const ModelKind* modelKind(std::string_view name) {
  for (const auto& kind : kinds) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

}  // namespace linuxbackend
