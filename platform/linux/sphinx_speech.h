#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/sphinx_model.h"
#include "platform/speech.h"

struct ps_decoder_s;

namespace linuxbackend {

// A request's audio, mixed down to mono 16-bit samples on the audio thread and handed to the
// decoder's worker through a preallocated single-producer ring: appending never
// blocks, allocates or decodes; what does not fit is dropped and counted.
class SphinxRequest : public platform::RecognitionRequest {
 public:
  // Samples: about 11 s at 48 kHz, as far as a decoder starved of CPU falls behind
  // in a long sentence.
  static constexpr std::size_t capacity = std::size_t{1} << 19;

  SphinxRequest();
  void setShouldReportPartialResults(bool on) override { partial_ = on; }
  void setAddsPunctuation(bool) override {}
  void setRequiresOnDeviceRecognition(bool) override {}  // nothing ever leaves the machine
  void append(const platform::AudioBuffer& buffer) override;
  void endAudio() override { ended_.store(true, std::memory_order_release); }

  // Worker side: the next chunk of audio and its rate, or false when none is waiting.
  bool pop(std::vector<std::int16_t>& samples, double& rate);
  bool hasAudio() const;
  long overruns() const { return overruns_.load(); }
  bool partialResults() const { return partial_; }
  // No audio follows what the ring holds.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  static constexpr std::size_t header = 4;
  std::unique_ptr<std::int16_t[]> ring_;
  std::atomic<std::size_t> head_{0};  // written by the audio thread
  std::atomic<std::size_t> tail_{0};  // written by the worker
  std::atomic<long> overruns_{0};
  std::atomic<bool> partial_{false};
  std::atomic<bool> ended_{false};
};

// pocketsphinx on a thread of its own. Creating it checks the model's files; the
// model itself loads on that thread, and audio appended meanwhile waits in its
// request. Audio is never dropped between requests: what a cancelled request
// still holds is decoded at the head of the next one, in the same utterance, and
// its words are reported to the next request.
class SphinxRecognizer : public platform::Recognizer {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  explicit SphinxRecognizer(const std::filesystem::path& modelDir);
  ~SphinxRecognizer() override;

  bool isAvailable() override { return worker_.joinable(); }
  bool supportsOnDeviceRecognition() override { return true; }
  // Its errors are one request's: a decoder that could not work at all made no
  // recogniser.
  bool meansUnusable(const platform::Error&) override { return false; }
  bool mayPass(const platform::Error&) override { return false; }
  bool meansThrottled(const platform::Error&) override { return false; }
  bool meansNotAllowed(const platform::Error&) override { return false; }
  // A cancelled request's audio is decoded at the head of the next one.
  bool carriesAudioOverACut() override { return true; }
  // The model folder's name as a tag: "en-us" gives "en-US".
  std::string language() override { return language_; }
  std::shared_ptr<platform::RecognitionTask> startTask(
      std::shared_ptr<platform::RecognitionRequest> request,
      platform::ResultHandler handler) override;

  // Lets the worker decode `chunks` more chunks of audio, then hold; `unlimited`
  // lets it run. For tests that need the decoder to fall behind.
  void allowDecoding(std::size_t chunks);
  // Waits until the model load has ended; whether the model loaded.
  bool waitLoaded();
  // Waits until the worker has no audio it may decode.
  void waitIdle();

 private:
  struct Task;
  struct Utterance;
  void work();
  bool load();
  void decodeAll();
  void failAll();
  bool nextChunk(std::vector<std::int16_t>& samples, double& rate, std::shared_ptr<Task>& target);

  std::optional<SphinxModel> model_;
  std::string language_;
  ps_decoder_s* decoder_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable changed_;          // load ended, or the worker went idle
  std::deque<std::shared_ptr<Task>> tasks_;  // oldest first; the front is decoded
  enum class Load { pending, loaded, failed } load_ = Load::pending;
  std::size_t allowance_ = unlimited;
  bool idle_ = false;
  bool quitting_ = false;
  std::thread worker_;
};

class SphinxSpeech : public platform::Speech {
 public:
  explicit SphinxSpeech(std::filesystem::path modelRoot = "/usr/share/pocketsphinx/model")
      : root_(std::move(modelRoot)) {}
  // None when the language has no model, or the model is not usable; never throws.
  std::shared_ptr<platform::Recognizer> recognizerFor(const std::string& language) override;
  std::shared_ptr<platform::Recognizer> defaultRecognizer() override;
  std::shared_ptr<platform::RecognitionRequest> newRequest() override;
  bool punctuationSupported() override { return false; }

  // The model folder for a language tag: the full tag, then the language alone,
  // compared without regard to case.
  std::optional<std::filesystem::path> modelFor(const std::string& language) const;

 private:
  std::shared_ptr<platform::Recognizer> recognizerIn(
      const std::optional<std::filesystem::path>& dir);
  std::filesystem::path root_;
};

}  // namespace linuxbackend
