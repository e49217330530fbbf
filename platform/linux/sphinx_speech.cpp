#include "platform/linux/sphinx_speech.h"

#include <pocketsphinx.h>
#include <speex/speex_resampler.h>
#include <sphinxbase/err.h>

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace linuxbackend {
namespace fs = std::filesystem;

namespace {

constexpr double decoderRate = 16000;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The first entry of `dir` that `want` accepts.
std::optional<fs::path> findIn(const fs::path& dir,
                               const std::function<bool(const fs::directory_entry&)>& want) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (want(e)) found.push_back(e.path());
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  return found.front();
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The system's language as a tag ("en_US.UTF-8" gives "en-US").
std::string systemLanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string tag(v);
    tag = tag.substr(0, tag.find_first_of(".@"));
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (tag == "C" || tag == "POSIX") return "";
    return tag;
  }
  return "";
}

}  // namespace

SphinxRequest::SphinxRequest() : ring_(new float[capacity]) {}

namespace {

// Mixes `count` frames from `from` down to mono into `out`; what is not finite
// becomes silence, so one bad sample cannot poison the decoder.
void mixDown(const platform::AudioBuffer& buffer, std::size_t from, std::size_t count, float* out) {
  std::fill(out, out + count, 0.0f);
  for (std::uint32_t c = 0; c < buffer.channelCount; ++c) {
    const float* in = buffer.channels[c];
    if (in == nullptr) continue;
    in += from;
    for (std::size_t f = 0; f < count; ++f) out[f] += in[f];
  }
  const float scale = 1.0f / static_cast<float>(buffer.channelCount);
  for (std::size_t f = 0; f < count; ++f) {
    // Branchless, so that it runs on whole vectors.
    const auto bits = std::bit_cast<std::uint32_t>(out[f] * scale);
    const std::uint32_t keep = 0u - std::uint32_t((bits & 0x7F800000u) != 0x7F800000u);
    out[f] = std::bit_cast<float>(bits & keep);
  }
}

}  // namespace

void SphinxRequest::append(const platform::AudioBuffer& buffer) {
  if (buffer.channels == nullptr || buffer.channelCount == 0 || buffer.frameLength == 0) return;
  const std::size_t frames = buffer.frameLength;
  const std::size_t need = 2 + frames;
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  if (capacity - (head - tail) < need) {
    overruns_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t mask = capacity - 1;
  ring_[head & mask] = static_cast<float>(buffer.sampleRate);
  ring_[(head + 1) & mask] = static_cast<float>(frames);
  // The samples in at most two runs, where the ring wraps.
  const std::size_t start = (head + 2) & mask;
  const std::size_t first = std::min(frames, capacity - start);
  mixDown(buffer, 0, first, &ring_[start]);
  mixDown(buffer, first, frames - first, &ring_[0]);
  head_.store(head + need, std::memory_order_release);
}

bool SphinxRequest::pop(std::vector<float>& samples, double& rate) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  if (head == tail) return false;
  const std::size_t mask = capacity - 1;
  rate = ring_[tail & mask];
  auto frames = static_cast<std::size_t>(ring_[(tail + 1) & mask]);
  samples.resize(frames);
  const std::size_t start = (tail + 2) & mask;
  const std::size_t first = std::min(frames, capacity - start);
  std::copy_n(&ring_[start], first, samples.begin());
  std::copy_n(&ring_[0], frames - first, samples.begin() + static_cast<std::ptrdiff_t>(first));
  tail_.store(tail + 2 + frames, std::memory_order_release);
  return true;
}

struct SphinxRecognizer::Task : platform::RecognitionTask {
  Task(std::shared_ptr<SphinxRequest> r, platform::ResultHandler h)
      : request(std::move(r)), handler(std::move(h)) {}
  void cancel() override { cancelled = true; }
  std::shared_ptr<SphinxRequest> request;
  platform::ResultHandler handler;
  std::atomic<bool> cancelled{false};
};

SphinxRecognizer::SphinxRecognizer(const fs::path& dir) {
  err_set_logfp(nullptr);  // its own log would go to standard error
  auto hmm = findIn(dir, [](const auto& e) { return e.is_directory(); });
  auto lm = findIn(dir, [](const auto& e) {
    auto name = e.path().filename().string();
    return endsWith(name, ".lm.bin") && name.find("phone") == std::string::npos;
  });
  auto dict =
      findIn(dir, [](const auto& e) { return endsWith(e.path().filename().string(), ".dict"); });
  if (!hmm || !lm || !dict) return;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm->c_str(), "-lm", lm->c_str(),
                                 "-dict", dict->c_str(), "-logfn", "/dev/null", nullptr);
  if (config == nullptr) return;
  decoder_ = ps_init(config);
  cmd_ln_free_r(config);
  if (decoder_ != nullptr) worker_ = std::thread([this] { work(); });
}

SphinxRecognizer::~SphinxRecognizer() {
  {
    std::lock_guard guard(mutex_);
    quitting_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  if (decoder_ != nullptr) ps_free(decoder_);
}

std::shared_ptr<platform::RecognitionTask> SphinxRecognizer::startTask(
    std::shared_ptr<platform::RecognitionRequest> request, platform::ResultHandler handler) {
  auto task =
      std::make_shared<Task>(std::dynamic_pointer_cast<SphinxRequest>(request), std::move(handler));
  {
    std::lock_guard guard(mutex_);
    if (task->request) current_ = task;
  }
  wake_.notify_all();
  return task;
}

void SphinxRecognizer::work() {
  pthread_setname_np(pthread_self(), "vn-decoder");  // told apart in profiles and benchmarks
  std::shared_ptr<Task> task;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quitting_ || (current_ && current_ != task); });
      if (quitting_) return;
      task = current_;
    }
    decode(*task);
  }
}

// Decodes one task's audio until its utterance ends, it is cancelled or replaced.
void SphinxRecognizer::decode(Task& task) {
  int err = 0;
  SpeexResamplerState* resampler = nullptr;
  double rate = 0;
  std::vector<float> in, out;
  std::vector<std::int16_t> pcm;
  std::string last;
  bool heard = false;
  ps_start_utt(decoder_);
  auto replaced = [&] {
    std::lock_guard guard(mutex_);
    return quitting_ || current_.get() != &task;
  };
  while (!task.cancelled && !replaced()) {
    double chunkRate = 0;
    if (!task.request->pop(in, chunkRate)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (chunkRate != rate || resampler == nullptr) {  // the format changed under the request
      if (resampler != nullptr) speex_resampler_destroy(resampler);
      rate = chunkRate;
      resampler = speex_resampler_init(1, static_cast<spx_uint32_t>(std::lround(rate)),
                                       static_cast<spx_uint32_t>(decoderRate), 5, &err);
      if (resampler == nullptr) continue;
    }
    out.resize(static_cast<std::size_t>(in.size() * decoderRate / rate) + 64);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(in.size());
    spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size());
    speex_resampler_process_float(resampler, 0, in.data(), &inLen, out.data(), &outLen);
    pcm.resize(outLen);
    for (std::size_t i = 0; i < outLen; ++i) {
      pcm[i] = static_cast<std::int16_t>(std::clamp(out[i] * 32768.0f, -32768.0f, 32767.0f));
    }
    if (ps_process_raw(decoder_, pcm.data(), pcm.size(), FALSE, FALSE) < 0) {
      task.handler(std::nullopt, platform::Error{"pocketsphinx", -1, "decoding failed"});
      break;
    }
    bool speaking = ps_get_in_speech(decoder_) != 0;
    heard = heard || speaking;
    const char* hyp = ps_get_hyp(decoder_, nullptr);
    std::string text = hyp ? hyp : "";
    if (text != last && task.request->partialResults()) {
      last = text;
      task.handler(platform::RecognitionResult{text, false}, std::nullopt);
    }
    if (heard && !speaking) {
      ps_end_utt(decoder_);
      const char* final = ps_get_hyp(decoder_, nullptr);
      task.handler(platform::RecognitionResult{final ? final : "", true}, std::nullopt);
      if (resampler != nullptr) speex_resampler_destroy(resampler);
      return;
    }
  }
  ps_end_utt(decoder_);
  if (resampler != nullptr) speex_resampler_destroy(resampler);
}

std::optional<fs::path> SphinxSpeech::modelFor(const std::string& language) const {
  if (language.empty()) return std::nullopt;
  std::string full = lower(language);
  std::string alone = full.substr(0, full.find_first_of("-_"));
  for (const std::string& want : {full, alone}) {
    auto found = findIn(root_, [&](const auto& e) {
      return e.is_directory() && lower(e.path().filename().string()) == want;
    });
    if (found) return found;
  }
  return std::nullopt;
}

std::shared_ptr<platform::Recognizer> SphinxSpeech::recognizerFor(const std::string& language) {
  auto dir = modelFor(language);
  if (!dir) return nullptr;
  return std::make_shared<SphinxRecognizer>(*dir);
}

std::shared_ptr<platform::Recognizer> SphinxSpeech::defaultRecognizer() {
  auto dir = modelFor(systemLanguage());
  if (!dir) dir = modelFor("en-US");
  if (!dir) return nullptr;
  return std::make_shared<SphinxRecognizer>(*dir);
}

std::shared_ptr<platform::RecognitionRequest> SphinxSpeech::newRequest() {
  return std::make_shared<SphinxRequest>();
}

}  // namespace linuxbackend
