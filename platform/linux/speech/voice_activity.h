#pragma once
#include <filesystem>
#include <memory>

struct SherpaOnnxVoiceActivityDetector;

namespace linuxbackend {

// A Silero detector that ends a voice after `silence` seconds without one, as the
// listener sets it up; none when the model does not load.
const SherpaOnnxVoiceActivityDetector* createVoiceDetector(const std::filesystem::path& model,
                                                           float silence);

// Tells a voice from the room with the Silero model: unlike the level, a fan or
// a hum does not count, so the end of speech is told when the voice stops, 0.3 s
// after its last word, wherever the room's noise is. A pause of 0.1 s is told
// too, so that the utterance can be decoded while the end is still uncertain.
// Fed 10 ms frames at 16 kHz.
class VoiceActivity {
 public:
  struct State {
    bool voice = false;     // heard within the last 0.1 s
    bool speaking = false;  // heard within the last 0.3 s: the utterance goes on
  };

  // None when the model does not load.
  static std::unique_ptr<VoiceActivity> load(const std::filesystem::path& model);
  ~VoiceActivity();
  VoiceActivity(const VoiceActivity&) = delete;
  VoiceActivity& operator=(const VoiceActivity&) = delete;

  State push(const float* frame);
  void reset();

 private:
  VoiceActivity(const SherpaOnnxVoiceActivityDetector* pause,
                const SherpaOnnxVoiceActivityDetector* end)
      : pause_(pause), end_(end) {}
  const SherpaOnnxVoiceActivityDetector* pause_;
  const SherpaOnnxVoiceActivityDetector* end_;
};

}  // namespace linuxbackend
