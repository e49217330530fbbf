#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/speech/decoder.h"
#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/ring_request.h"
#include "platform/speech.h"

namespace linuxbackend {

// An offline model made to stream, on a thread of its own. The model loads
// there (its files checked first), and audio appended meanwhile waits in its
// request. Speech starts with its level and ends with the voice (the model's
// voice activity model; without one, with the level); the utterance so far is
// decoded again whenever new audio has come, paced by `pacePasses` (once it is
// long, only the part after its last pause: the text before is kept), and its text
// is the partial result (when passes are so slow that the host may end a request
// before the next, only the words two passes agree on); the end of speech
// decodes it once more for the final one. Audio is never dropped between
// requests: an utterance that a cut request was in goes on under the next one,
// which is told only the words after those the cut one reported.
class SherpaRecognizer : public platform::Recognizer {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  SherpaRecognizer(ModelManifest model, std::string language);
  // On another decoder: a stand-in for tests.
  SherpaRecognizer(std::unique_ptr<Decoder> decoder, std::string language);
  ~SherpaRecognizer() override;

  bool isAvailable() override { return worker_.joinable(); }
  bool supportsOnDeviceRecognition() override { return true; }
  // Its errors are one request's: a model that could not load made no recogniser.
  bool meansUnusable(const platform::Error&) override { return false; }
  bool mayPass(const platform::Error&) override { return false; }
  bool meansThrottled(const platform::Error&) override { return false; }
  bool meansNotAllowed(const platform::Error&) override { return false; }
  // A cancelled request's audio is decoded at the head of the next one.
  bool carriesAudioOverACut() override { return true; }
  std::string language() override { return language_; }
  // Speech starts with the level and ends with the voice, as utterances do.
  bool observeSpeech(platform::SpeechHandler onChange) override;
  std::shared_ptr<platform::RecognitionTask> startTask(
      std::shared_ptr<platform::RecognitionRequest> request,
      platform::ResultHandler handler) override;

  // How long the host waits for a change of text before it ends a request with
  // the text it has (1.2 s). Zero for tests: every partial told while the voice
  // goes on may be a request's last.
  void setHostWait(std::chrono::milliseconds wait);
  // The shortest time between the starts of two passes (0.1 s). Shorter for
  // tests on a decoder that takes no time.
  void setShortestPassGap(std::chrono::milliseconds gap);

  // Lets the worker take `chunks` more chunks of audio, then hold; `unlimited`
  // lets it run. For tests that need the decoder to fall behind.
  void allowDecoding(std::size_t chunks);
  // Waits until the model load has ended; whether the model loaded.
  bool waitLoaded();
  // Waits until the worker has taken all the audio it may and decoded it.
  void waitIdle();
  // The most audio one pass has decoded, in seconds.
  double longestPass();

 private:
  struct Task;
  enum class Next { chunk, none, quit };

  void work();
  void decodeAll();
  void failAll();
  // `echoOnly`: the chunk came marked as the far end's echo alone.
  Next nextChunk(std::vector<std::int16_t>& samples, double& rate, bool& echoOnly,
                 std::shared_ptr<Task>& target);
  std::string decode(std::span<const float> audio, bool midSpeech = false);
  void tellSpeech(bool speaking);

  const std::unique_ptr<Decoder> decoder_;  // the worker's alone, once it runs
  const std::string language_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable changed_;          // load ended, or the worker went idle
  std::deque<std::shared_ptr<Task>> tasks_;  // oldest first; the front is decoded
  enum class Load { pending, loaded, failed } load_ = Load::pending;
  std::size_t allowance_ = unlimited;
  std::atomic<std::chrono::milliseconds::rep> hostWaitMs_{1200};
  std::atomic<std::chrono::milliseconds::rep> shortestGapMs_{100};
  bool idle_ = false;
  std::atomic<std::size_t> longestPass_{0};  // samples; the worker writes it
  bool quitting_ = false;
  platform::SpeechHandler speech_;  // under mutex_
  std::thread worker_;
};

}  // namespace linuxbackend
