// Echo cancellers compared offline, on files, for what the recogniser hears: the
// five LibriVox recordings as the agent, their echo in the microphone (40 ms late
// and 9 dB down, or a small room of decaying echoes up to 62 ms), and "go forward
// ten meters" as the user, spoken over the agent (once in its first 2 s, before any
// filter has settled) and once alone after it. Everything runs in 10 ms blocks at
// 48 kHz, the inputs resampled up from their 16 kHz; the cleaned audio goes down to
// 16 kHz and is decoded by the product's model, cut into utterances as the product
// cuts them.
//
// Prints one markdown row per canceller: the agent's words transcribed with the
// agent alone (a longest common subsequence against its transcription), the
// user's words heard over the agent and alone, and the canceller's CPU per second
// of audio. `echo_offline [canceller [echo]]` runs only the cancellers and echoes
// whose names contain one of those ('|' between them; '=' for a whole name) (by default every
// canceller, the first two echoes).
#include <sherpa-onnx/c-api/c-api.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <time.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/aec1/echo_aec1.h"
#include "platform/linux/speech/model_manifest.h"
#include "platform/linux/speech/sherpa_recognizer.h"
#include "platform/linux/speech/speech_activity.h"
#include "platform/linux/speech/voice_activity.h"
#include "words.h"

namespace {

const std::string data = "/usr/share/pocketsphinx/test/data";
const std::string modelDir = VN_MODEL_DIR;
constexpr int fileRate = 16000, rate = 48000, block = rate / 100;
const std::vector<std::string> userWords = {"go", "forward", "ten", "meters"};

std::vector<std::string> split(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Samples in [-1, 1].
std::vector<float> readRaw(const std::string& path, std::size_t skip) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  for (std::size_t i = skip; i + 1 < bytes.size(); i += 2) {
    auto s = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    out.push_back(s / 32768.0f);
  }
  return out;
}

// The data chunk of a canonical 16 kHz mono WAV.
std::vector<float> readWav(const std::string& path) { return readRaw(path, 44); }

std::vector<float> resample(const std::vector<float>& in, int from, int to) {
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, from, to, 5, &err);
  std::vector<float> padded(in);
  padded.resize(in.size() + from / 100, 0.0f);  // flushes the filter's delay
  std::vector<float> out(padded.size() * to / from + 16);
  spx_uint32_t inLen = padded.size(), outLen = out.size();
  speex_resampler_process_float(r, 0, padded.data(), &inLen, out.data(), &outLen);
  const int skip = speex_resampler_get_output_latency(r);
  speex_resampler_destroy(r);
  out.resize(outLen);
  out.erase(out.begin(), out.begin() + std::min<std::size_t>(skip, out.size()));
  out.resize(in.size() * to / from, 0.0f);
  return out;
}

// One 10 ms block at a time, mono: `reference` what was played, `mic` cleaned in
// place.
class Cleaner {
 public:
  virtual ~Cleaner() = default;
  virtual void process(const float* reference, float* mic) = 0;
};

class Passthrough : public Cleaner {
 public:
  void process(const float*, float*) override {}
};

// One of the product's cancellers, as `--echo-cancel` runs it.
class Product : public Cleaner {
 public:
  using Create = linuxbackend::EchoCanceller* (*)(int, int) noexcept;
  Product(Create create, int r) : aec_(create(r, 1)) {}
  void process(const float* reference, float* mic) override {
    float* planes[] = {mic};
    aec_->process(reference, planes, 0);
  }

 private:
  std::unique_ptr<linuxbackend::EchoCanceller> aec_;
};

struct WebRtcSettings {
  int rate;
  enum { aec, aecm } kind = aec;
  webrtc::EchoCancellation::SuppressionLevel level = webrtc::EchoCancellation::kModerateSuppression;
  webrtc::EchoControlMobile::RoutingMode routing = webrtc::EchoControlMobile::kSpeakerphone;
  bool noiseSuppression = false;
  int delayMs = 0;
};

class WebRtc : public Cleaner {
 public:
  explicit WebRtc(const WebRtcSettings& s)
      : stream_(s.rate, 1), scratch_(s.rate / 100), delay_(s.delayMs) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    if (s.kind == WebRtcSettings::aec) {
      apm_->echo_cancellation()->Enable(true);
      apm_->echo_cancellation()->set_suppression_level(s.level);
    } else {
      apm_->echo_control_mobile()->Enable(true);
      apm_->echo_control_mobile()->set_routing_mode(s.routing);
      apm_->echo_control_mobile()->enable_comfort_noise(false);
    }
    if (s.noiseSuppression) {
      apm_->noise_suppression()->Enable(true);
      apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    }
    webrtc::ProcessingConfig formats{{stream_, stream_, stream_, stream_}};
    apm_->Initialize(formats);
  }
  void process(const float* reference, float* mic) override {
    const float* in[] = {reference};
    float* out[] = {scratch_.data()};
    apm_->ProcessReverseStream(in, stream_, stream_, out);
    apm_->set_stream_delay_ms(delay_);
    float* planes[] = {mic};
    apm_->ProcessStream(planes, stream_, stream_, planes);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_;
  std::vector<float> scratch_;
  int delay_;
};

struct SpeexSettings {
  int rate;
  int tailMs = 250;
  bool residual = false;     // the preprocessor's residual-echo suppression
  int suppress = -40;        // dB, the echo alone
  int suppressActive = -15;  // dB, the user speaking
  int noise = -15;           // dB; the preprocessor suppresses the echo only while denoising
};

class Speex : public Cleaner {
 public:
  explicit Speex(const SpeexSettings& s) : n_(s.rate / 100), ref_(n_), in_(n_), out_(n_) {
    echo_ = speex_echo_state_init(n_, s.rate * s.tailMs / 1000);
    int r = s.rate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    if (s.residual) {
      pre_ = speex_preprocess_state_init(n_, s.rate);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
      int on = 1, off = 0, v = s.suppress, va = s.suppressActive, noise = s.noise;
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &on);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &v);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &va);
    }
  }
  ~Speex() override {
    if (pre_ != nullptr) speex_preprocess_state_destroy(pre_);
    speex_echo_state_destroy(echo_);
  }
  void process(const float* reference, float* mic) override {
    for (int i = 0; i < n_; ++i) {
      ref_[i] = toInt(reference[i]);
      in_[i] = toInt(mic[i]);
    }
    speex_echo_cancellation(echo_, in_.data(), ref_.data(), out_.data());
    if (pre_ != nullptr) speex_preprocess_run(pre_, out_.data());
    for (int i = 0; i < n_; ++i) mic[i] = out_[i] / 32768.0f;
  }

 private:
  static spx_int16_t toInt(float v) {
    return static_cast<spx_int16_t>(std::clamp(std::lround(v * 32768.0f), -32768L, 32767L));
  }
  int n_;
  SpeexEchoState* echo_;
  SpeexPreprocessState* pre_ = nullptr;
  std::vector<spx_int16_t> ref_, in_, out_;
};

// Two in turn: the first's output is the second's microphone.
class Chain : public Cleaner {
 public:
  Chain(std::unique_ptr<Cleaner> a, std::unique_ptr<Cleaner> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  void process(const float* reference, float* mic) override {
    a_->process(reference, mic);
    b_->process(reference, mic);
  }

 private:
  std::unique_ptr<Cleaner> a_, b_;
};

// An inner canceller at 16 kHz on 48 kHz blocks: both streams down, the cleaned
// one up again.
class At16k : public Cleaner {
 public:
  explicit At16k(std::unique_ptr<Cleaner> inner) : inner_(std::move(inner)), ref_(160), mic_(160) {
    int err = 0;
    downRef_ = speex_resampler_init(1, rate, 16000, 5, &err);
    downMic_ = speex_resampler_init(1, rate, 16000, 5, &err);
    up_ = speex_resampler_init(1, 16000, rate, 5, &err);
    speex_resampler_skip_zeros(downRef_);
    speex_resampler_skip_zeros(downMic_);
    speex_resampler_skip_zeros(up_);
  }
  ~At16k() override {
    speex_resampler_destroy(downRef_);
    speex_resampler_destroy(downMic_);
    speex_resampler_destroy(up_);
  }
  void process(const float* reference, float* mic) override {
    spx_uint32_t inLen = block, outLen = 160;
    speex_resampler_process_float(downRef_, 0, reference, &inLen, ref_.data(), &outLen);
    inLen = block, outLen = 160;
    speex_resampler_process_float(downMic_, 0, mic, &inLen, mic_.data(), &outLen);
    inner_->process(ref_.data(), mic_.data());
    inLen = 160, outLen = block;
    speex_resampler_process_float(up_, 0, mic_.data(), &inLen, mic, &outLen);
  }

 private:
  std::unique_ptr<Cleaner> inner_;
  SpeexResamplerState *downRef_, *downMic_, *up_;
  std::vector<float> ref_, mic_;
};

struct Span {
  std::size_t start, end;  // samples at 16 kHz
};

// The agent's track at 16 kHz: the five recordings with 0.6 s between them, and
// where each one is; then 1.5 s of quiet, the user alone, 1 s of quiet.
struct Scene {
  std::vector<float> agent, user;
  std::vector<Span> sentences, overAgent;
  Span alone{};
  std::vector<std::vector<std::string>> said;
};

Scene makeScene() {
  Scene s;
  std::ifstream ids(data + "/librivox/fileids"), text(data + "/librivox/transcription");
  for (std::string id, line; std::getline(ids, id) && std::getline(text, line);) {
    auto words = split(line);
    words.erase(
        std::remove_if(words.begin(), words.end(),
                       [](const std::string& w) { return w.front() == '<' || w.front() == '('; }),
        words.end());
    std::string kept;
    for (const auto& w : words) kept += w + " ";
    s.said.push_back(test::wordsOf(kept));
    auto audio = readWav(data + "/librivox/" + id + ".wav");
    s.sentences.push_back({s.agent.size(), s.agent.size() + audio.size()});
    s.agent.insert(s.agent.end(), audio.begin(), audio.end());
    s.agent.resize(s.agent.size() + fileRate * 6 / 10, 0.0f);
  }
  const std::size_t agentEnd = s.agent.size();
  s.user = readRaw(data + "/goforward.raw", 0);
  for (std::size_t start :
       {std::size_t{fileRate / 2}, agentEnd * 3 / 10, agentEnd * 55 / 100, agentEnd * 8 / 10}) {
    s.overAgent.push_back({start, start + s.user.size()});
  }
  s.alone = {agentEnd + fileRate * 3 / 2, agentEnd + fileRate * 3 / 2 + s.user.size()};
  s.agent.resize(s.alone.end + fileRate, 0.0f);
  return s;
}

// What the microphone hears of the agent: taps of (delay ms, gain dB), each delay
// growing by `driftMs` over the whole track (a clock running apart). A negative
// delay is an echo that comes before its reference is read.
std::vector<float> echoOf(const std::vector<float>& agent,
                          const std::vector<std::pair<int, double>>& taps, double driftMs = 0) {
  std::vector<float> out(agent.size(), 0.0f);
  const auto n = static_cast<double>(agent.size());
  for (auto [ms, db] : taps) {
    const float g = static_cast<float>(std::pow(10.0, db / 20.0));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double from = static_cast<double>(i) - (ms + driftMs * i / n) * fileRate / 1000.0;
      const auto j = static_cast<long>(std::floor(from));
      if (j < 0 || j + 1 >= static_cast<long>(agent.size())) continue;
      const float t = static_cast<float>(from - static_cast<double>(j));
      out[i] += g * ((1 - t) * agent[j] + t * agent[j + 1]);
    }
  }
  return out;
}

// Decodes as the product does, on whole utterances: speech starts with its
// level and ends when the voice model says so (by its level where the model
// folder has none), and each utterance is decoded once by the product's model.
// Each final's words, and the sample where the final came.
class Decoder {
 public:
  Decoder() {
    const auto model = linuxbackend::readManifest(modelDir);
    engine_ = model ? linuxbackend::createEngine(*model) : nullptr;
    if (engine_ == nullptr) {
      std::fprintf(stderr, "the model in %s did not load\n", modelDir.c_str());
      std::exit(1);
    }
  }
  ~Decoder() { SherpaOnnxDestroyOfflineRecognizer(engine_); }
  std::vector<std::pair<std::size_t, std::vector<std::string>>> finals(
      const std::vector<std::int16_t>& pcm) {
    std::vector<std::pair<std::size_t, std::vector<std::string>>> out;
    linuxbackend::SpeechActivity level;
    auto voice = linuxbackend::VoiceActivity::load(modelDir + "/silero_vad.onnx");
    std::vector<float> frame(160);
    bool open = false, voiced = false;
    std::size_t from = 0;
    for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
      for (std::size_t i = 0; i < 160; ++i) frame[i] = pcm[at + i] / 32768.0f;
      const auto change = level.push(frame.data());
      const bool speaking = voice && voice->push(frame.data()).speaking;
      if (!open && change == linuxbackend::SpeechActivity::Change::started) {
        open = true, voiced = speaking;
        from = at > fileRate * 3 / 10 ? at - fileRate * 3 / 10 : 0;  // as the product keeps
      }
      if (!open) continue;
      const bool voiceEnded = voiced && !speaking;
      voiced = voiced || speaking;
      if (change == linuxbackend::SpeechActivity::Change::ended || voiceEnded) {
        out.emplace_back(at + 160, decode(pcm, from, at + 160));
        open = false;
        if (level.speaking()) open = true, voiced = false, from = at + 160;
      }
    }
    if (open) out.emplace_back(pcm.size(), decode(pcm, from, pcm.size()));
    return out;
  }

 private:
  std::vector<std::string> decode(const std::vector<std::int16_t>& pcm, std::size_t from,
                                  std::size_t to) {
    std::vector<float> audio(to - from);
    for (std::size_t i = from; i < to; ++i) audio[i - from] = pcm[i] / 32768.0f;
    return test::wordsOf(linuxbackend::decodeOnce(engine_, audio));
  }

  const SherpaOnnxOfflineRecognizer* engine_;
};

struct Figures {
  std::size_t leak = 0, over = 0, alone = 0;
  double cpuMs = 0;   // per second of audio
  std::string heard;  // over the agent
};

double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// `mic` and `reference` at 48 kHz; the cleaned microphone at 16 kHz, 16-bit.
std::vector<std::int16_t> clean(Cleaner& c, const std::vector<float>& reference,
                                std::vector<float> mic, double& cpuMs) {
  const double before = threadMs();
  for (std::size_t at = 0; at + block <= mic.size(); at += block) {
    c.process(reference.data() + at, mic.data() + at);
  }
  cpuMs = (threadMs() - before) / (static_cast<double>(mic.size()) / rate);
  auto down = resample(mic, rate, fileRate);
  std::vector<std::int16_t> pcm(down.size());
  for (std::size_t i = 0; i < down.size(); ++i) {
    pcm[i] =
        static_cast<std::int16_t>(std::clamp(std::lround(down[i] * 32768.0f), -32768L, 32767L));
  }
  return pcm;
}

Figures measure(const std::function<std::unique_ptr<Cleaner>()>& make, const Scene& scene,
                const std::vector<float>& echo) {
  // A decoder of its own: what one has heard shifts what it hears next.
  Decoder decoder;
  // A faint noise floor, as any microphone has (about -66 dBFS).
  std::vector<float> noise(echo.size());
  unsigned seed = 7;
  for (float& v : noise) {
    seed = seed * 1103515245u + 12345u;
    v = (static_cast<float>((seed >> 16) % 2001) - 1000.0f) / 1000.0f * 0.0009f;
  }
  const auto reference = resample(scene.agent, fileRate, rate);
  Figures f;

  std::vector<float> alone(echo.size());
  for (std::size_t i = 0; i < alone.size(); ++i) alone[i] = echo[i] + noise[i];
  auto c = make();
  double cpu = 0;
  auto pcm = clean(*c, reference, resample(alone, fileRate, rate), cpu);
  std::vector<std::string> agentSaid, heard;
  for (const auto& said : scene.said) agentSaid.insert(agentSaid.end(), said.begin(), said.end());
  for (auto& [at, words] : decoder.finals(pcm))
    heard.insert(heard.end(), words.begin(), words.end());
  f.leak = test::wordsInOrder(heard, agentSaid);

  std::vector<float> both = alone;
  std::vector<Span> spans = scene.overAgent;
  spans.push_back(scene.alone);
  for (Span s : spans) {
    for (std::size_t i = 0; i < scene.user.size(); ++i) both[s.start + i] += scene.user[i];
  }
  c = make();
  pcm = clean(*c, reference, resample(both, fileRate, rate), f.cpuMs);
  f.cpuMs = (f.cpuMs + cpu) / 2;
  std::vector<std::string> userSaid, over, afterwards;
  for (std::size_t i = 0; i < scene.overAgent.size(); ++i) {
    userSaid.insert(userSaid.end(), userWords.begin(), userWords.end());
  }
  for (auto& [at, words] : decoder.finals(pcm)) {
    auto& into = at <= scene.alone.start ? over : afterwards;
    into.insert(into.end(), words.begin(), words.end());
    if (at > scene.alone.start) continue;
    for (const auto& w : words) f.heard += (f.heard.empty() ? "" : " ") + w;
    f.heard += " /";
  }
  f.over = test::wordsInOrder(over, userSaid);
  f.alone = test::wordsInOrder(afterwards, userWords);
  return f;
}

// Whether `name` contains one of the '|'-separated parts of `pattern`, or is one
// that starts with '='.
bool matches(const std::string& name, const std::string& pattern) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t bar = pattern.find('|', from);
    const std::string part = pattern.substr(from, bar - from);
    if (part.starts_with('=') ? name == part.substr(1) : name.find(part) != std::string::npos) {
      return true;
    }
    if (bar == std::string::npos) return false;
    from = bar + 1;
  }
}

struct Variant {
  std::string name;
  std::function<std::unique_ptr<Cleaner>()> make;
};

std::vector<Variant> variants() {
  using E = webrtc::EchoCancellation;
  using M = webrtc::EchoControlMobile;
  std::vector<Variant> v;
  auto webrtc = [](WebRtcSettings s) -> std::function<std::unique_ptr<Cleaner>()> {
    if (s.rate == rate) return [s] { return std::make_unique<WebRtc>(s); };
    return [s] { return std::make_unique<At16k>(std::make_unique<WebRtc>(s)); };
  };
  auto speex = [](SpeexSettings s) -> std::function<std::unique_ptr<Cleaner>()> {
    if (s.rate == rate) return [s] { return std::make_unique<Speex>(s); };
    return [s] { return std::make_unique<At16k>(std::make_unique<Speex>(s)); };
  };
  v.push_back({"none", [] { return std::make_unique<Passthrough>(); }});
  v.push_back(
      {"product canceller", [] { return std::make_unique<Product>(vnCreateEchoCanceller, rate); }});
  v.push_back({"aec1 48k", [] { return std::make_unique<Product>(vnCreateAec1Canceller, rate); }});
  v.push_back({"aec3 48k", [] { return std::make_unique<Product>(vnCreateAec3Canceller, rate); }});
  v.push_back({"aec3 16k", [] {
                 return std::make_unique<At16k>(
                     std::make_unique<Product>(vnCreateAec3Canceller, 16000));
               }});
  const std::pair<const char*, E::SuppressionLevel> levels[] = {
      {"low", E::kLowSuppression},
      {"moderate", E::kModerateSuppression},
      {"high", E::kHighSuppression}};
  for (int r : {rate, 16000}) {
    for (auto [name, level] : levels) {
      v.push_back({std::string("webrtc aec ") + name + (r == rate ? " 48k" : " 16k"),
                   webrtc({.rate = r, .level = level})});
    }
  }
  v.push_back({"webrtc aec moderate 48k + ns", webrtc({.rate = rate, .noiseSuppression = true})});
  v.push_back({"webrtc aec moderate 16k + ns", webrtc({.rate = 16000, .noiseSuppression = true})});
  const std::pair<const char*, M::RoutingMode> routes[] = {
      {"quiet earpiece", M::kQuietEarpieceOrHeadset},
      {"earpiece", M::kEarpiece},
      {"loud earpiece", M::kLoudEarpiece},
      {"speakerphone", M::kSpeakerphone},
      {"loud speakerphone", M::kLoudSpeakerphone}};
  for (auto [name, route] : routes) {
    v.push_back({std::string("webrtc aecm 16k ") + name,
                 webrtc({.rate = 16000, .kind = WebRtcSettings::aecm, .routing = route})});
  }
  for (int r : {rate, 16000}) {
    const std::string at = r == rate ? " 48k" : " 16k";
    for (int tail : {100, 250}) {
      v.push_back(
          {"speex " + std::to_string(tail) + " ms" + at, speex({.rate = r, .tailMs = tail})});
    }
    for (auto [s, a] : {std::pair{-40, -15}, std::pair{-20, -6}, std::pair{-12, -3}}) {
      v.push_back(
          {"speex 250 ms" + at + " + residual " + std::to_string(s) + "/" + std::to_string(a),
           speex({.rate = r, .residual = true, .suppress = s, .suppressActive = a})});
    }
  }
  // speex's long linear filter first, then WebRTC's canceller on what is left.
  const std::tuple<int, int, const char*, E::SuppressionLevel> chains[] = {
      {rate, 150, "low", E::kLowSuppression},
      {rate, 150, "moderate", E::kModerateSuppression},
      {rate, 250, "low", E::kLowSuppression},
      {rate, 250, "moderate", E::kModerateSuppression},
      {16000, 150, "low", E::kLowSuppression}};
  for (auto [r, tail, name, level] : chains) {
    auto make = [r, tail, level]() -> std::unique_ptr<Cleaner> {
      auto chain = std::make_unique<Chain>(
          std::make_unique<Speex>(SpeexSettings{.rate = r, .tailMs = tail}),
          std::make_unique<WebRtc>(WebRtcSettings{.rate = r, .level = level}));
      if (r == rate) return chain;
      return std::make_unique<At16k>(std::move(chain));
    };
    v.push_back({"speex " + std::to_string(tail) + " ms + webrtc aec " + name +
                     (r == rate ? " 48k" : " 16k"),
                 make});
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const Scene scene = makeScene();
  std::size_t agentWords = 0;
  for (const auto& s : scene.said) agentWords += s.size();
  struct Room {
    std::string name;
    std::vector<std::pair<int, double>> taps;
    double driftMs = 0;
  };
  const std::vector<Room> rooms = {{"pure delay", {{40, -9}}},
                                   {"room", {{40, -9}, {45, -13}, {51, -16}, {56, -20}, {62, -24}}},
                                   {"10 ms early", {{-10, -9}}},
                                   {"0 ms", {{0, -9}}},
                                   {"120 ms", {{120, -9}}},
                                   {"drift 40-70 ms", {{40, -9}}, 30},
                                   {"agent 6 dB louder", {{40, -3}}}};
  std::printf(
      "| canceller | echo | agent alone: leaked of %zu | user over agent: of %zu | user "
      "alone: of 4 | CPU per s | heard over the agent |\n|---|---|---|---|---|---|---|\n",
      agentWords, scene.overAgent.size() * userWords.size());
  for (const auto& v : variants()) {
    if (!matches(v.name, only)) continue;
    for (std::size_t r = 0; r < rooms.size(); ++r) {
      const auto& [room, taps, drift] = rooms[r];
      // The pure delay and the room unless asked for others.
      if (argc > 2 ? !matches(room, argv[2]) : r > 1) continue;
      const auto echo = echoOf(scene.agent, taps, drift);
      Figures f = measure(v.make, scene, echo);
      std::printf("| %s | %s | %zu | %zu | %zu | %.1f ms | %s |\n", v.name.c_str(), room.c_str(),
                  f.leak, f.over, f.alone, f.cpuMs, f.heard.c_str());
      std::fflush(stdout);
    }
  }
}
