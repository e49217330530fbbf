#pragma once
#include <filesystem>
#include <memory>

struct SherpaOnnxVoiceActivityDetector;

namespace linuxbackend {

// Tells a voice from the room with the Silero model: unlike the level, a fan or
// a hum does not count, so the end of speech is told when the voice stops, 0.3 s
// after its last word, wherever the room's noise is. Fed 10 ms frames at 16 kHz.
class VoiceActivity {
 public:
  // None when the model does not load.
  static std::unique_ptr<VoiceActivity> load(const std::filesystem::path& model);
  ~VoiceActivity();
  VoiceActivity(const VoiceActivity&) = delete;
  VoiceActivity& operator=(const VoiceActivity&) = delete;

  // Whether a voice is heard, up to this frame.
  bool push(const float* frame);
  void reset();

 private:
  explicit VoiceActivity(const SherpaOnnxVoiceActivityDetector* vad) : vad_(vad) {}
  const SherpaOnnxVoiceActivityDetector* vad_;
};

}  // namespace linuxbackend
