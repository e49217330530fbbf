#include "platform/linux/speech/voice_activity.h"

#include <sherpa-onnx/c-api/c-api.h>

#include <cstdint>
#include <cstring>

#include "platform/linux/speech/speech_activity.h"

namespace linuxbackend {

std::unique_ptr<VoiceActivity> VoiceActivity::load(const std::filesystem::path& model) {
  const std::string path = model.string();
  SherpaOnnxVadModelConfig config;
  std::memset(&config, 0, sizeof config);
  config.silero_vad.model = path.c_str();
  config.silero_vad.threshold = 0.5f;
  // Measured on the benchmarks' recordings in three rooms (bench/vad_offline):
  // 0.3 s ends speech 0.3-0.46 s after its last word and never inside a
  // sentence; 0.25 s cut one in a loud room.
  config.silero_vad.min_silence_duration = 0.3f;
  config.silero_vad.min_speech_duration = 0.1f;
  config.silero_vad.window_size = 512;
  // The listener cuts utterances sooner; this keeps the detector's own copy of
  // one within the 60 s it holds.
  config.silero_vad.max_speech_duration = 30.0f;
  config.sample_rate = 16000;
  config.num_threads = 1;
  config.provider = "cpu";
  const auto* vad = SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f);
  if (vad == nullptr) return nullptr;
  return std::unique_ptr<VoiceActivity>(new VoiceActivity(vad));
}

VoiceActivity::~VoiceActivity() { SherpaOnnxDestroyVoiceActivityDetector(vad_); }

bool VoiceActivity::push(const float* frame) {
  SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad_, frame,
                                                static_cast<std::int32_t>(SpeechActivity::frame));
  // The detector keeps a copy of each segment it heard: the audio is ours already.
  while (SherpaOnnxVoiceActivityDetectorEmpty(vad_) == 0) SherpaOnnxVoiceActivityDetectorPop(vad_);
  return SherpaOnnxVoiceActivityDetectorDetected(vad_) != 0;
}

void VoiceActivity::reset() { SherpaOnnxVoiceActivityDetectorReset(vad_); }

}  // namespace linuxbackend
