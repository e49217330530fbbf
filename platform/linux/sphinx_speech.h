#pragma once
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/speech.h"

struct ps_decoder_s;

namespace linuxbackend {

// A request's audio, mixed down to mono on the audio thread and handed to the
// decoder's worker through a preallocated single-producer ring: appending never
// blocks, allocates or decodes; what does not fit is dropped and counted.
class SphinxRequest : public platform::RecognitionRequest {
 public:
  static constexpr std::size_t capacity = std::size_t{1} << 18;  // floats; ~5 s at 48 kHz

  SphinxRequest();
  void setShouldReportPartialResults(bool on) override { partial_ = on; }
  void setAddsPunctuation(bool) override {}
  void append(const platform::AudioBuffer& buffer) override;

  // Worker side: the next chunk of audio and its rate, or false when none is waiting.
  bool pop(std::vector<float>& samples, double& rate);
  long overruns() const { return overruns_.load(); }
  bool partialResults() const { return partial_; }

 private:
  std::unique_ptr<float[]> ring_;
  std::atomic<std::size_t> head_{0};  // written by the audio thread
  std::atomic<std::size_t> tail_{0};  // written by the worker
  std::atomic<long> overruns_{0};
  bool partial_ = false;
};

class SphinxRecognizer : public platform::Recognizer {
 public:
  // Loads the model in `modelDir` now; unavailable when it cannot be loaded.
  explicit SphinxRecognizer(const std::filesystem::path& modelDir);
  ~SphinxRecognizer() override;

  bool isAvailable() override { return decoder_ != nullptr; }
  std::shared_ptr<platform::RecognitionTask> startTask(
      std::shared_ptr<platform::RecognitionRequest> request,
      platform::ResultHandler handler) override;

 private:
  struct Task;
  void work();
  void decode(Task& task);

  ps_decoder_s* decoder_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Task> current_;
  bool quitting_ = false;
  std::thread worker_;
};

class SphinxSpeech : public platform::Speech {
 public:
  explicit SphinxSpeech(std::filesystem::path modelRoot = "/usr/share/pocketsphinx/model")
      : root_(std::move(modelRoot)) {}
  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override { return false; }

  // The model folder for a language tag: the full tag, then the language alone,
  // compared without regard to case.
  std::optional<std::filesystem::path> modelFor(const std::string& language) const;

 private:
  std::filesystem::path root_;
};

}  // namespace linuxbackend
