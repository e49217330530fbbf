#include "platform/linux/sphinx_speech.h"

#include <pocketsphinx.h>
#include <speex/speex_resampler.h>
#include <sphinxbase/err.h>

#include <pthread.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <system_error>

#include "platform/linux/words_after.h"

namespace linuxbackend {
namespace fs = std::filesystem;

namespace {

constexpr double decoderRate = 16000;
// Beyond this the utterance is ended, so the search's memory stays bounded.
constexpr std::size_t longestUtterance = 60 * 16000;
// A request that a newer one replaced is emptied for good once the tap has
// appended to the newer one (it never goes back), or after this long without.
constexpr auto lastAppendGrace = std::chrono::seconds(1);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<fs::path> firstDirectoryNamed(const fs::path& root, const std::string& want) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && lower(it->path().filename().string()) == want) {
      found.push_back(it->path());
    }
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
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

void silent(void*, err_lvl_t, const char*, ...) {}

std::string tagOf(const fs::path& dir) {
  std::string tag = dir.filename().string();
  std::replace(tag.begin(), tag.end(), '_', '-');
  const auto dash = tag.find('-');
  if (dash != std::string::npos) {
    std::transform(tag.begin() + static_cast<std::ptrdiff_t>(dash), tag.end(),
                   tag.begin() + static_cast<std::ptrdiff_t>(dash),
                   [](unsigned char c) { return std::toupper(c); });
  }
  return tag;
}

std::vector<std::string> wordsOf(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

// Four samples at once, in the vector registers every x86-64 has.
using Floats = float __attribute__((vector_size(16)));
using Bits = std::uint32_t __attribute__((vector_size(16)));
using Mask = std::int32_t __attribute__((vector_size(16)));

inline Floats load(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What is not finite becomes silence, so one bad sample cannot poison the decoder.
inline Floats finite(Floats v) {
  const auto bits = std::bit_cast<Bits>(v);
  const auto keep = std::bit_cast<Bits>(Mask((bits & 0x7F800000u) != 0x7F800000u));
  return std::bit_cast<Floats>(bits & keep);
}

std::int16_t sample(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if ((bits & 0x7F800000u) == 0x7F800000u) return 0;
  return static_cast<std::int16_t>(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}

// Mixes `count` frames from `from` down to mono 16-bit samples into `out` in one
// pass: eight frames at a time, summed over the channels in registers and packed
// with saturation. Half the bytes of floats, and the decoder takes 16 bits anyway.
#if defined(__SSE2__)
inline __m128i packed(Floats low, Floats high, Floats scale) {
  return _mm_packs_epi32(_mm_cvtps_epi32(std::bit_cast<__m128>(finite(low * scale))),
                         _mm_cvtps_epi32(std::bit_cast<__m128>(finite(high * scale))));
}
#endif

#if defined(__x86_64__)
// Eight samples scaled and converted; what is not finite becomes silence.
__attribute__((target("avx2"), always_inline)) inline __m256i convertAvx2(const float* p,
                                                                          __m256 scale) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256i bits = _mm256_castps_si256(_mm256_mul_ps(_mm256_loadu_ps(p), scale));
  const __m256i bad = _mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent);
  return _mm256_cvtps_epi32(_mm256_castsi256_ps(_mm256_andnot_si256(bad, bits)));
}

// A mono buffer sixteen samples at a time, where the processor has AVX2; chosen
// once when the module loads, so the audio thread only tests a constant.
__attribute__((target("avx2"))) std::size_t monoAvx2(const float* in, std::size_t count,
                                                     std::int16_t* out, float gain) {
  const __m256 scale = _mm256_set1_ps(gain);
  std::size_t f = 0;
  for (; f + 16 <= count; f += 16) {
    const __m256i packed =
        _mm256_packs_epi32(convertAvx2(in + f, scale), convertAvx2(in + f + 8, scale));
    // packs works within each half: put the four quarters back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return f;
}
const bool haveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void mixDown(const platform::AudioBuffer& buffer, std::size_t from, std::size_t count,
             std::int16_t* out) {
  const std::uint32_t channels = buffer.channelCount;
  const float* const* in = buffer.channels;
  const Floats scale = Floats{} + 32768.0f / static_cast<float>(channels);
  std::size_t f = 0;
#if defined(__SSE2__)
  const float* only = channels == 1 ? in[0] : nullptr;
  if (only != nullptr) {  // the common case: no sum at all
    only += from;
#if defined(__x86_64__)
    if (haveAvx2) f = monoAvx2(only, count, out, 32768.0f);
#endif
    for (; f + 16 <= count; f += 16) {
      // The ring's lines are rarely cached: ask for them ahead of the stores.
      __builtin_prefetch(out + f + 256, 1);
      const __m128i a = packed(load(only + f), load(only + f + 4), scale);
      const __m128i b = packed(load(only + f + 8), load(only + f + 12), scale);
      std::memcpy(out + f, &a, sizeof a);
      std::memcpy(out + f + 8, &b, sizeof b);
    }
  }
  for (; f + 8 <= count; f += 8) {
    Floats low = {}, high = {};
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (in[c] == nullptr) continue;
      low += load(in[c] + from + f);
      high += load(in[c] + from + f + 4);
    }
    const __m128i p = packed(low, high, scale);
    std::memcpy(out + f, &p, sizeof p);
  }
#endif
  const float one = 1.0f / static_cast<float>(channels);
  for (; f < count; ++f) {
    float sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (in[c] != nullptr) sum += in[c][from + f];
    }
    out[f] = sample(sum * one);
  }
}

}  // namespace

SphinxRequest::SphinxRequest() : ring_(new std::int16_t[capacity]) {}

// A record is a header (the rate and the frame count, each in two halves) and the
// frames, padded to eight samples so that every record starts on 16 bytes.
void SphinxRequest::append(const platform::AudioBuffer& buffer) {
  if (buffer.channels == nullptr || buffer.channelCount == 0 || buffer.frameLength == 0) return;
  const std::size_t frames = buffer.frameLength;
  const std::size_t need = header + ((frames + 7) & ~std::size_t{7});
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  if (capacity - (head - tail) < need) {
    overruns_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t mask = capacity - 1;
  const auto rate = static_cast<std::uint32_t>(std::lround(buffer.sampleRate));
  const auto count = static_cast<std::uint32_t>(frames);
  std::int16_t* h = &ring_[head & mask];
  h[0] = static_cast<std::int16_t>(rate & 0xFFFF);
  h[1] = static_cast<std::int16_t>(rate >> 16);
  h[2] = static_cast<std::int16_t>(count & 0xFFFF);
  h[3] = static_cast<std::int16_t>(count >> 16);
  // The samples in at most two runs, where the ring wraps.
  const std::size_t start = (head + header) & mask;
  const std::size_t first = std::min(frames, capacity - start);
  mixDown(buffer, 0, first, &ring_[start]);
  if (first < frames) mixDown(buffer, first, frames - first, &ring_[0]);
  head_.store(head + need, std::memory_order_release);
}

bool SphinxRequest::hasAudio() const {
  return head_.load(std::memory_order_acquire) != tail_.load(std::memory_order_relaxed);
}

bool SphinxRequest::pop(std::vector<std::int16_t>& samples, double& rate) {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  if (head == tail) return false;
  const std::size_t mask = capacity - 1;
  const std::int16_t* h = &ring_[tail & mask];
  auto half = [h](int i) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(h[i])); };
  rate = static_cast<double>(half(0) | (half(1) << 16));
  const std::size_t frames = half(2) | (half(3) << 16);
  samples.resize(frames);
  const std::size_t start = (tail + header) & mask;
  const std::size_t first = std::min(frames, capacity - start);
  std::copy_n(&ring_[start], first, samples.begin());
  std::copy_n(&ring_[0], frames - first, samples.begin() + static_cast<std::ptrdiff_t>(first));
  tail_.store(tail + header + ((frames + 7) & ~std::size_t{7}), std::memory_order_release);
  return true;
}

struct SphinxRecognizer::Task : platform::RecognitionTask {
  Task(std::shared_ptr<SphinxRequest> r, platform::ResultHandler h)
      : request(std::move(r)), handler(std::move(h)) {}
  void cancel() override { cancelled = true; }
  const std::shared_ptr<SphinxRequest> request;
  const platform::ResultHandler handler;
  std::atomic<bool> cancelled{false};
  // Under the recogniser's mutex.
  bool finished = false;  // its final or its error was reported
  bool superseded = false;
  bool endTaken = false;  // the end of its audio went to the worker
  std::chrono::steady_clock::time_point supersededAt;
};

// The decoder's utterance and where its words go; the worker's alone.
struct SphinxRecognizer::Utterance {
  bool open = false;
  bool heard = false;
  std::size_t samples = 0;
  // The words that earlier requests took with them: the utterance goes on under
  // a newer request, which is told only the words after these.
  std::vector<std::string> delivered;
  std::shared_ptr<Task> target;
  bool targetTold = false;
  std::vector<std::string> toldHyp;  // the whole hypothesis when the target was last told
  std::string toldText;
  std::string pendingFinal;  // ended while no request was open
};

SphinxRecognizer::SphinxRecognizer(const fs::path& dir) : language_(tagOf(dir)) {
  model_ = checkModel(dir);
  if (!model_) return;
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {  // no thread, no recogniser
  }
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
  if (!task->request) return task;
  {
    std::lock_guard guard(mutex_);
    const auto now = std::chrono::steady_clock::now();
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

void SphinxRecognizer::allowDecoding(std::size_t chunks) {
  {
    std::lock_guard guard(mutex_);
    allowance_ = chunks;
    idle_ = false;
  }
  wake_.notify_all();
}

bool SphinxRecognizer::waitLoaded() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return load_ != Load::pending || !worker_.joinable(); });
  return load_ == Load::loaded;
}

void SphinxRecognizer::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock,
                [&] { return idle_ || quitting_ || load_ == Load::failed || !worker_.joinable(); });
}

void SphinxRecognizer::work() {
  pthread_setname_np(pthread_self(), "vn-decoder");  // told apart in profiles and benchmarks
  const bool loaded = load();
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

bool SphinxRecognizer::load() {
  // Its log would go to standard error.
  err_set_callback(silent, nullptr);
  err_set_logfp(nullptr);
  cmd_ln_t* config =
      cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model_->hmm.c_str(), "-lm", model_->lm.c_str(),
                  "-dict", model_->dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (config == nullptr) return false;
  decoder_ = ps_init(config);
  cmd_ln_free_r(config);
  return decoder_ != nullptr;
}

// Without a model, each request ends with an error once audio reaches it.
void SphinxRecognizer::failAll() {
  for (;;) {
    std::vector<std::shared_ptr<Task>> failing;
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(10));
      if (quitting_) return;
      for (auto& t : tasks_) {
        if (!t->finished && !t->cancelled && t->request->hasAudio()) {
          t->finished = true;
          failing.push_back(t);
        }
      }
      std::erase_if(tasks_, [](const auto& t) { return t->finished || t->cancelled; });
    }
    for (auto& t : failing) {
      t->handler(std::nullopt, platform::Error{"pocketsphinx", -1, "the model did not load"});
    }
  }
}

// The next chunk to decode, from the oldest request that may still hold audio,
// and the request that its words go to; false when quitting.
bool SphinxRecognizer::nextChunk(std::vector<std::int16_t>& samples, double& rate,
                                 std::shared_ptr<Task>& target) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quitting_) return false;
    bool got = false;
    while (allowance_ > 0 && !tasks_.empty()) {
      auto& front = tasks_.front();
      if (front->request->pop(samples, rate)) {
        got = true;
        break;
      }
      if (tasks_.size() == 1) break;
      bool movedOn = tasks_.back()->request->ended() ||
                     std::any_of(tasks_.begin() + 1, tasks_.end(),
                                 [](const auto& t) { return t->request->hasAudio(); });
      if (!movedOn && std::chrono::steady_clock::now() - front->supersededAt < lastAppendGrace) {
        break;
      }
      if (front->request->pop(samples, rate)) {  // appended before the tap moved on
        got = true;
        break;
      }
      tasks_.pop_front();
    }
    if (got) {
      if (allowance_ != unlimited) --allowance_;
      target = nullptr;
      if (!tasks_.empty() && !tasks_.back()->cancelled && !tasks_.back()->finished) {
        target = tasks_.back();
      }
      return true;
    }
    // Every ring is empty and the newest request's audio has ended: no samples,
    // which ends the utterance for it.
    if (!tasks_.empty()) {
      auto& last = tasks_.back();
      if (last->request->ended() && !last->endTaken && !last->cancelled && !last->finished &&
          std::none_of(tasks_.begin(), tasks_.end(),
                       [](const auto& t) { return t->request->hasAudio(); })) {
        last->endTaken = true;
        samples.clear();
        target = last;
        return true;
      }
    }
    idle_ = true;
    changed_.notify_all();
    wake_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void SphinxRecognizer::decodeAll() {
  int err = 0;
  SpeexResamplerState* resampler = nullptr;
  double rate = 0;
  std::vector<std::int16_t> in, pcm;
  Utterance u;

  auto tell = [&](const std::shared_ptr<Task>& task, const std::string& text, bool isFinal) {
    if (isFinal) {
      std::lock_guard guard(mutex_);
      task->finished = true;
    }
    task->handler(platform::RecognitionResult{text, isFinal}, std::nullopt);
  };
  auto retarget = [&](const std::shared_ptr<Task>& next) {
    if (next == u.target) return;
    if (u.target && u.targetTold && u.open) u.delivered = u.toldHyp;
    u.target = next;
    u.targetTold = false;
    u.toldText.clear();
    if (u.target && !u.pendingFinal.empty()) {
      tell(u.target, u.pendingFinal, true);
      u.pendingFinal.clear();
      u.target = nullptr;
    }
  };
  auto endUtterance = [&] {
    ps_end_utt(decoder_);
    u.open = false;
    std::string text = wordsAfter(wordsOf(ps_get_hyp(decoder_, nullptr)), u.delivered);
    if (u.target) {
      tell(u.target, text, true);
      u.target = nullptr;
    } else if (!text.empty()) {
      u.pendingFinal += (u.pendingFinal.empty() ? "" : " ") + text;
    }
  };

  std::shared_ptr<Task> target;
  double chunkRate = 0;
  while (nextChunk(in, chunkRate, target)) {
    retarget(target);
    if (in.empty()) {  // the request's audio ended: so does the utterance, with what it has
      if (u.open) {
        endUtterance();
      } else if (u.target) {
        tell(u.target, "", true);
        u.target = nullptr;
      }
      continue;
    }
    if (chunkRate != rate || resampler == nullptr) {  // the format changed under the request
      if (resampler != nullptr) speex_resampler_destroy(resampler);
      rate = chunkRate;
      resampler = speex_resampler_init(1, static_cast<spx_uint32_t>(std::lround(rate)),
                                       static_cast<spx_uint32_t>(decoderRate), 5, &err);
      if (resampler == nullptr) continue;
    }
    pcm.resize(static_cast<std::size_t>(in.size() * decoderRate / rate) + 64);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(in.size());
    spx_uint32_t outLen = static_cast<spx_uint32_t>(pcm.size());
    speex_resampler_process_int(resampler, 0, in.data(), &inLen, pcm.data(), &outLen);
    pcm.resize(outLen);
    if (!u.open) {
      ps_start_utt(decoder_);
      u.open = true;
      u.heard = false;
      u.samples = 0;
      u.delivered.clear();
      u.targetTold = false;
      u.toldText.clear();
    }
    if (ps_process_raw(decoder_, pcm.data(), pcm.size(), FALSE, FALSE) < 0) {
      ps_end_utt(decoder_);
      u.open = false;
      if (u.target) {
        {
          std::lock_guard guard(mutex_);
          u.target->finished = true;
        }
        u.target->handler(std::nullopt, platform::Error{"pocketsphinx", -1, "decoding failed"});
        u.target = nullptr;
      }
      continue;
    }
    u.samples += pcm.size();
    const bool speaking = ps_get_in_speech(decoder_) != 0;
    u.heard = u.heard || speaking;
    auto hyp = wordsOf(ps_get_hyp(decoder_, nullptr));
    std::string text = wordsAfter(hyp, u.delivered);
    if (u.target && text != u.toldText && u.target->request->partialResults()) {
      u.toldText = text;
      u.toldHyp = hyp;
      u.targetTold = true;
      tell(u.target, text, false);
    }
    if ((u.heard && !speaking) || u.samples > longestUtterance) endUtterance();
  }
  if (u.open) ps_end_utt(decoder_);
  if (resampler != nullptr) speex_resampler_destroy(resampler);
}

std::optional<fs::path> SphinxSpeech::modelFor(const std::string& language) const {
  if (language.empty()) return std::nullopt;
  std::string full = lower(language);
  std::string alone = full.substr(0, full.find_first_of("-_"));
  for (const std::string& want : {full, alone}) {
    if (auto found = firstDirectoryNamed(root_, want)) return found;
  }
  return std::nullopt;
}

std::shared_ptr<platform::Recognizer> SphinxSpeech::recognizerIn(
    const std::optional<fs::path>& dir) {
  if (!dir) return nullptr;
  try {
    return std::make_shared<SphinxRecognizer>(*dir);
  } catch (...) {  // out of memory, or anything else: no recogniser
    return nullptr;
  }
}

std::shared_ptr<platform::Recognizer> SphinxSpeech::recognizerFor(const std::string& language) {
  try {
    return recognizerIn(modelFor(language));
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<platform::Recognizer> SphinxSpeech::defaultRecognizer() {
  try {
    auto dir = modelFor(systemLanguage());
    if (!dir) dir = modelFor("en-US");
    return recognizerIn(dir);
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<platform::RecognitionRequest> SphinxSpeech::newRequest() {
  return std::make_shared<SphinxRequest>();
}

}  // namespace linuxbackend
