#include "platform/linux/speech/voice_activity.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <cstdint>
#include <cstring>

#include "platform/linux/speech/speech_activity.h"

namespace linuxbackend {

const SherpaOnnxVoiceActivityDetector* createVoiceDetector(const std::filesystem::path& model,
                                                           float silence) {
  SherpaOnnxVadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = model.c_str();
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = silence;
  config.silero_vad.min_speech_duration = 0.1f;
  config.silero_vad.window_size = 512;
  // The listener cuts utterances sooner; this keeps the detector's own copy of
  // one within the 60 s it holds.
  config.silero_vad.max_speech_duration = 30.0f;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  return SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f);
}

namespace {

bool push(const SherpaOnnxVoiceActivityDetector* vad, const float* frame) {
  SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, frame,
                                                static_cast<std::int32_t>(SpeechActivity::frame));
  // The detector keeps a copy of each segment it heard: the audio is ours already.
  while (SherpaOnnxVoiceActivityDetectorEmpty(vad) == 0) SherpaOnnxVoiceActivityDetectorPop(vad);
  return SherpaOnnxVoiceActivityDetectorDetected(vad) != 0;
}

}  // namespace

std::unique_ptr<VoiceActivity> VoiceActivity::load(const std::filesystem::path& model) {
  // Measured on the benchmarks' recordings in three rooms (bench/vad_offline):
  // 0.3 s ends speech 0.3-0.46 s after its last word and never inside a
  // sentence; 0.25 s cut one in a loud room.
  const auto* pause = createVoiceDetector(model, 0.1f);
  const auto* end = createVoiceDetector(model, 0.3f);
  if (pause == nullptr || end == nullptr) {
    if (pause != nullptr) SherpaOnnxDestroyVoiceActivityDetector(pause);
    if (end != nullptr) SherpaOnnxDestroyVoiceActivityDetector(end);
    return nullptr;
  }
  return std::unique_ptr<VoiceActivity>(new VoiceActivity(pause, end));
}

VoiceActivity::~VoiceActivity() {
  SherpaOnnxDestroyVoiceActivityDetector(pause_);
  SherpaOnnxDestroyVoiceActivityDetector(end_);
}

VoiceActivity::State VoiceActivity::push(const float* frame) {
  return {linuxbackend::push(pause_, frame), linuxbackend::push(end_, frame)};
}

void VoiceActivity::reset() {
  SherpaOnnxVoiceActivityDetectorReset(pause_);
  SherpaOnnxVoiceActivityDetectorReset(end_);
}

}  // namespace linuxbackend
