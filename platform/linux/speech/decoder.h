#pragma once
#include <memory>
#include <span>
#include <string>

#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/voice_activity.h"

struct SherpaOnnxOfflineRecognizer;

namespace linuxbackend {

// What the recogniser asks of a model, on its worker's thread: the utterance
// logic around it runs as well on a stand-in, without a model.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Loads the model; whether it loaded. Called once, before anything else.
  virtual bool load() = 0;
  // The text of 16 kHz audio decoded in one pass; `midSpeech` when the audio
  // ends while the voice goes on.
  virtual std::string decode(std::span<const float> audio, bool midSpeech) = 0;
  // Its voice activity model once loaded, or none: the level alone tells speech.
  virtual VoiceActivity* voice() = 0;
};

// The engine for a model, set up as the listener runs it (its kind's entry in
// the table of kinds); none when it does not load. Reads the files: check them
// first (`contentsMatch`).
const SherpaOnnxOfflineRecognizer* createEngine(const ModelManifest& model);
// The text of 16 kHz audio decoded in one pass, bounded by the audio's length;
// `midSpeech` when the audio ends while the voice goes on (`boundedText`).
std::string decodeOnce(const SherpaOnnxOfflineRecognizer* engine, std::span<const float> audio,
                       bool midSpeech = false);

// The engine on a model folder's files, checked byte for byte as it loads.
class EngineDecoder : public Decoder {
 public:
  explicit EngineDecoder(ModelManifest model) : model_(std::move(model)) {}
  ~EngineDecoder() override;
  EngineDecoder(const EngineDecoder&) = delete;
  EngineDecoder& operator=(const EngineDecoder&) = delete;
  bool load() override;
  std::string decode(std::span<const float> audio, bool midSpeech) override;
  VoiceActivity* voice() override { return voice_.get(); }

 private:
  const ModelManifest model_;
  const SherpaOnnxOfflineRecognizer* engine_ = nullptr;
  std::unique_ptr<VoiceActivity> voice_;
  bool loops_ = true;
};

}  // namespace linuxbackend
