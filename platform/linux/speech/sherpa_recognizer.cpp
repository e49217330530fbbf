#include "platform/linux/speech/sherpa_recognizer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>

#include "platform/linux/speech/pass_schedule.h"
#include "platform/linux/speech/resampler.h"
#include "platform/linux/speech/utterance_bounds.h"
#include "platform/linux/speech/word_delivery.h"
#include "platform/linux/speech/words_after.h"

namespace linuxbackend {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t rate = static_cast<std::size_t>(Resampler::outputRate);
// A request that a newer one replaced is emptied for good once the tap has
// appended to the newer one (it never goes back), or after this long without.
constexpr auto lastAppendGrace = std::chrono::seconds(1);

}  // namespace

struct SherpaRecognizer::Task : platform::RecognitionTask, WordSink {
  Task(std::shared_ptr<RingRequest> r, platform::ResultHandler h, std::mutex& m)
      : request(std::move(r)), handler(std::move(h)), mutex(m) {}
  void cancel() override { cancelled = true; }
  void endedWith(const std::string& text) override {
    std::lock_guard guard(mutex);
    took = text;
  }
  bool wasCut() const override { return cancelled; }
  std::optional<std::string> taken() const override {
    std::lock_guard guard(mutex);
    return took;
  }
  bool wantsPartials() const override { return request->partialResults(); }
  bool audioEnded() const override { return request->ended(); }
  void tell(const std::string& text, bool isFinal) override {
    if (isFinal) {
      std::lock_guard guard(mutex);
      finished = true;
    }
    handler(platform::RecognitionResult{text, isFinal}, std::nullopt);
  }
  const std::shared_ptr<RingRequest> request;
  const platform::ResultHandler handler;
  std::mutex& mutex;  // the recogniser's
  std::atomic<bool> cancelled{false};
  // Under the recogniser's mutex.
  bool finished = false;  // its final or its error was reported
  bool superseded = false;
  bool endTaken = false;            // the end of its audio went to the worker
  std::optional<std::string> took;  // the host's last text of it, once it ended it
  Clock::time_point supersededAt;
};

SherpaRecognizer::SherpaRecognizer(ModelManifest model, std::string language)
    : SherpaRecognizer(std::make_unique<EngineDecoder>(std::move(model)), std::move(language)) {}

SherpaRecognizer::SherpaRecognizer(std::unique_ptr<Decoder> decoder, std::string language)
    : decoder_(std::move(decoder)), language_(std::move(language)) {
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {  // no thread, no recogniser
  }
}

SherpaRecognizer::~SherpaRecognizer() {
  {
    std::lock_guard guard(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<platform::RecognitionTask> SherpaRecognizer::startTask(
    std::shared_ptr<platform::RecognitionRequest> request, platform::ResultHandler handler) {
  auto task = std::make_shared<Task>(std::dynamic_pointer_cast<RingRequest>(request),
                                     std::move(handler), mutex_);
  if (!task->request) return task;
  {
    std::lock_guard guard(mutex_);
    const auto now = Clock::now();
    for (auto& t : tasks_) {
      if (!t->superseded) {
        t->superseded = true;
        t->supersededAt = now;
      }
    }
    tasks_.push_back(task);
    idle_ = false;
  }
  wake_.notify_all();
  return task;
}

bool SherpaRecognizer::observeSpeech(platform::SpeechHandler onChange) {
  std::lock_guard guard(mutex_);
  speech_ = std::move(onChange);
  return true;
}

void SherpaRecognizer::tellSpeech(bool speaking) {
  platform::SpeechHandler handler;
  {
    std::lock_guard guard(mutex_);
    handler = speech_;
  }
  if (handler) handler(speaking);
}

void SherpaRecognizer::setHostWait(std::chrono::milliseconds wait) { hostWaitMs_ = wait.count(); }

void SherpaRecognizer::setShortestPassGap(std::chrono::milliseconds gap) {
  shortestGapMs_ = gap.count();
}

void SherpaRecognizer::allowDecoding(std::size_t chunks) {
  {
    std::lock_guard guard(mutex_);
    allowance_ = chunks;
    idle_ = false;
  }
  wake_.notify_all();
}

bool SherpaRecognizer::waitLoaded() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return load_ != Load::pending || !worker_.joinable(); });
  return load_ == Load::loaded;
}

void SherpaRecognizer::waitIdle() {
  std::unique_lock lock(mutex_);
  // Audio the tap appended since the worker last looked is not idle.
  changed_.wait(lock, [&] {
    return (idle_ && std::none_of(tasks_.begin(), tasks_.end(),
                                  [&](const auto& t) {
                                    return allowance_ > 0 && t->request->hasAudio();
                                  })) ||
           quitting_ || load_ == Load::failed || !worker_.joinable();
  });
}

double SherpaRecognizer::longestPass() { return static_cast<double>(longestPass_.load()) / rate; }

void SherpaRecognizer::work() {
  pthread_setname_np(pthread_self(), "vn-decoder");  // told apart in profiles and benchmarks
  const bool loaded = decoder_->load();
  {
    std::lock_guard guard(mutex_);
    load_ = loaded ? Load::loaded : Load::failed;
  }
  changed_.notify_all();
  if (loaded) {
    decodeAll();
  } else {
    failAll();
  }
}

std::string SherpaRecognizer::decode(std::span<const float> audio, bool midSpeech) {
  if (audio.size() > longestPass_) longestPass_ = audio.size();
  return decoder_->decode(audio, midSpeech);
}

// Without a model, each request ends with an error once audio reaches it.
void SherpaRecognizer::failAll() {
  for (;;) {
    std::vector<std::shared_ptr<Task>> failing;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(10));
      if (quitting_) return;
      for (auto& t : tasks_) {
        if (!t->finished && !t->cancelled && (t->request->hasAudio() || t->request->ended())) {
          t->finished = true;
          failing.push_back(t);
        }
      }
      std::erase_if(tasks_, [](const auto& t) { return t->finished || t->cancelled; });
    }
    for (auto& t : failing) {
      t->handler(std::nullopt, platform::Error{"sherpa-onnx", -1, "the model did not load"});
    }
  }
}

// The next chunk to decode, from the oldest request that may still hold audio,
// and the request that its words go to. An empty chunk is the end of the newest
// request's audio.
SherpaRecognizer::Next SherpaRecognizer::nextChunk(std::vector<std::int16_t>& samples,
                                                   double& chunkRate, bool& echoOnly,
                                                   std::shared_ptr<Task>& target) {
  std::lock_guard guard(mutex_);
  if (quitting_) return Next::quit;
  bool got = false;
  while (allowance_ > 0 && !tasks_.empty()) {
    auto& front = tasks_.front();
    if (front->request->pop(samples, chunkRate, &echoOnly)) {
      got = true;
      break;
    }
    if (tasks_.size() == 1) break;
    const bool movedOn = tasks_.back()->request->ended() ||
                         std::any_of(tasks_.begin() + 1, tasks_.end(),
                                     [](const auto& t) { return t->request->hasAudio(); });
    if (!movedOn && Clock::now() - front->supersededAt < lastAppendGrace) break;
    if (front->request->pop(samples, chunkRate, &echoOnly)) {  // appended before the tap moved on
      got = true;
      break;
    }
    tasks_.pop_front();
  }
  target = nullptr;
  if (!tasks_.empty() && !tasks_.back()->cancelled && !tasks_.back()->finished) {
    target = tasks_.back();
  }
  if (got) {
    idle_ = false;
    if (allowance_ != unlimited) --allowance_;
    return Next::chunk;
  }
  if (!tasks_.empty()) {
    auto& last = tasks_.back();
    if (last->request->ended() && !last->endTaken && !last->cancelled && !last->finished &&
        std::none_of(tasks_.begin(), tasks_.end(),
                     [](const auto& t) { return t->request->hasAudio(); })) {
      last->endTaken = true;
      samples.clear();
      target = last;
      return Next::chunk;
    }
  }
  return Next::none;
}

void SherpaRecognizer::decodeAll() {
  Resampler resampler;
  PassSchedule passes(
      [this](std::span<const float> audio, bool midSpeech) { return decode(audio, midSpeech); });
  WordDelivery words;
  // What the start and the end of an utterance set going.
  struct Wiring final : UtteranceBounds::Events {
    Wiring(SherpaRecognizer& r, PassSchedule& p, WordDelivery& w) : rec(r), passes(p), words(w) {}
    void opened() override {
      passes.restart(Clock::now());
      words.restart();
    }
    // The far end's echo opens and fills an utterance like any audio, so that
    // none of the near end's words in it is lost once its speech starts; an
    // utterance whose speech never started is the echo's alone, and its words
    // are the far end's.
    void started() override { rec.tellSpeech(true); }
    void closing(const UtteranceBounds& bounds) override {
      if (bounds.startTold()) rec.tellSpeech(false);
      const bool noise = bounds.noise() || !bounds.startTold();
      words.final(noise ? "" : joinText(bounds.kept(), passes.lastText(bounds)), noise);
    }
    void partKept() override { passes.partKept(); }
    SherpaRecognizer& rec;
    PassSchedule& passes;
    WordDelivery& words;
  } wiring(*this, passes, words);
  UtteranceBounds bounds(decoder_->voice(), wiring);

  std::vector<std::int16_t> in;
  std::vector<float> fresh;
  std::shared_ptr<Task> target;
  double chunkRate = 0;
  bool echoOnly = false;
  for (;;) {
    bool worked = false;
    for (;;) {
      const Next next = nextChunk(in, chunkRate, echoOnly, target);
      if (next == Next::quit) return;
      if (next == Next::none) break;
      worked = true;
      words.retarget(target, bounds.isOpen());
      if (in.empty()) {  // the request's audio ended: so does the utterance, with what it has
        if (!bounds.end()) words.endUnspoken();
        continue;
      }
      fresh.clear();
      resampler.process(in.data(), in.size(), chunkRate, fresh);
      bounds.hear(fresh, echoOnly);
    }
    words.retarget(target, bounds.isOpen());
    const bool due = passes.due(bounds);
    if (due && passes.ready(bounds, Clock::now())) {
      const auto hyp = passes.pass(bounds, std::chrono::milliseconds(hostWaitMs_.load()),
                                   std::chrono::milliseconds(shortestGapMs_.load()));
      if (hyp && bounds.startTold()) words.partial(*hyp);
      continue;
    }
    if (worked) continue;
    std::unique_lock lock(mutex_);
    if (quitting_) return;
    if (!due) {
      idle_ = true;
      changed_.notify_all();
    }
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace linuxbackend
