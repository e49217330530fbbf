#include "platform/linux/speech/decoder.h"

#include <malloc.h>
#include <sherpa-onnx/c-api/c-api.h>

#include <cstdint>
#include <cstring>

#include "platform/linux/speech/bounded_text.h"
#include "platform/linux/speech/model_kinds.h"
#include "platform/linux/speech/resampler.h"

namespace linuxbackend {

namespace {
constexpr auto rate = static_cast<std::int32_t>(Resampler::outputRate);
}  // namespace

const SherpaOnnxOfflineRecognizer* createEngine(const ModelManifest& model) {
  const ModelKind* kind = modelKind(model.kind);
  if (kind == nullptr) return nullptr;
  for (auto role : kind->roles) {
    if (model.file(role) == nullptr) return nullptr;
  }
  SherpaOnnxOfflineRecognizerConfig config;
  std::memset(&config, 0, sizeof config);
  config.feat_config.sample_rate = rate;
  config.feat_config.feature_dim = kind->featureDim;
  kind->fill(config, model);
  if (const auto* tokens = model.file("tokens")) config.model_config.tokens = tokens->path.c_str();
  // One thread: the listener shares the machine with the host and its agents.
  config.model_config.num_threads = 1;
  config.model_config.provider = "cpu";
  config.decoding_method = "greedy_search";
  return SherpaOnnxCreateOfflineRecognizer(&config);
}

std::string decodeOnce(const SherpaOnnxOfflineRecognizer* engine, std::span<const float> audio,
                       bool midSpeech) {
  const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(engine);
  if (stream == nullptr) return "";
  SherpaOnnxAcceptWaveformOffline(stream, rate, audio.data(),
                                  static_cast<std::int32_t>(audio.size()));
  SherpaOnnxDecodeOfflineStream(engine, stream);
  const SherpaOnnxOfflineRecognizerResult* result = SherpaOnnxGetOfflineStreamResult(stream);
  std::string text = result != nullptr && result->text != nullptr ? result->text : "";
  if (result != nullptr) SherpaOnnxDestroyOfflineRecognizerResult(result);
  SherpaOnnxDestroyOfflineStream(stream);
  return boundedText(text, static_cast<double>(audio.size()) / rate, midSpeech);
}

EngineDecoder::~EngineDecoder() {
  voice_.reset();
  if (engine_ != nullptr) SherpaOnnxDestroyOfflineRecognizer(engine_);
}

bool EngineDecoder::load() {
  if (!contentsMatch(model_)) return false;
  const ModelKind* kind = modelKind(model_.kind);
  loops_ = kind == nullptr || kind->loops;
  // Loading leaves a third of the model's size in freed blocks of a few MiB in
  // this thread's heap, which the allocator keeps (the multilingual model: 1.1
  // GiB resident instead of 0.7). Blocks this large are mapped on their own
  // instead, and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  engine_ = createEngine(model_);
  if (const auto* vad = model_.file("vad"); vad != nullptr && engine_ != nullptr) {
    voice_ = VoiceActivity::load(vad->path);
    if (!voice_) {  // the manifest vouched for it: a model that will not load is broken
      SherpaOnnxDestroyOfflineRecognizer(engine_);
      engine_ = nullptr;
    }
  }
  return engine_ != nullptr;
}

std::string EngineDecoder::decode(std::span<const float> audio, bool midSpeech) {
  // A decoder that does not loop keeps a phrase said twice as it was said.
  return decodeOnce(engine_, audio, midSpeech && loops_);
}

}  // namespace linuxbackend
