#include "platform/linux/speech/sherpa_recognizer.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>
#include <system_error>

#include "platform/linux/speech/pass_pacing.h"
#include "platform/linux/speech/resampler.h"
#include "platform/linux/speech/speech_activity.h"
#include "platform/linux/speech/words_after.h"

namespace linuxbackend {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t rate = static_cast<std::size_t>(Resampler::outputRate);
// Audio kept from before speech starts: the onset of a first word is quieter
// than what is told as speech.
constexpr std::size_t preRoll = rate * 3 / 10;
// The model does best on sentences; past this an utterance ends at the next
// short pause, and past the longest at once.
constexpr std::size_t longUtterance = rate * 20;
constexpr std::size_t longestUtterance = rate * 28;
constexpr std::size_t shortPauseFrames = 15;
// A pass takes time in proportion to the audio it decodes. Once the part of an
// utterance still being decoded holds this much, a pause in the voice ends that
// part when a pass heard all of it: that pass's text is kept, and later passes
// decode only what comes after the pause. Cut in a pause, no word is split, and
// passes stay short however long the utterance goes on with pauses in it.
constexpr std::size_t shortestPart = rate * 8;
// Frames past the start of a pause before it may end a part: a stop inside a
// word is shorter.
constexpr std::size_t partPauseFrames = 5;
// How long after a voice begins it is told: the voice model's window and the
// speech it wants before it counts as one; the level's three loud frames.
constexpr std::size_t voiceOnsetLag = rate * 15 / 100;
constexpr std::size_t levelOnsetLag = rate * 3 / 100;
// A pass that ended this close after the last sound already heard all of it.
constexpr std::size_t settled = rate / 10;
// Loud frames an utterance needs before it is decoded at all: the model makes a
// word ("The.") of a click or a bump, and no word is shorter than this.
constexpr std::size_t fewestLoudFrames = 15;
// A request that a newer one replaced is emptied for good once the tap has
// appended to the newer one (it never goes back), or after this long without.
constexpr auto lastAppendGrace = std::chrono::seconds(1);

std::string joinText(const std::string& before, const std::string& after) {
  if (before.empty()) return after;
  if (after.empty()) return before;
  return before + " " + after;
}

// How many words two texts begin with alike, as said.
std::size_t wordsAgreed(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && said(a[n]) == said(b[n])) ++n;
  return n;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(std::move(w));
  return words;
}

}  // namespace

struct SherpaRecognizer::Task : platform::RecognitionTask {
  Task(std::shared_ptr<RingRequest> r, platform::ResultHandler h)
      : request(std::move(r)), handler(std::move(h)) {}
  void cancel() override { cancelled = true; }
  const std::shared_ptr<RingRequest> request;
  const platform::ResultHandler handler;
  std::atomic<bool> cancelled{false};
  // Under the recogniser's mutex.
  bool finished = false;  // its final or its error was reported
  bool superseded = false;
  bool endTaken = false;  // the end of its audio went to the worker
  Clock::time_point supersededAt;
};

// The utterance being heard and where its words go; the worker's alone.
struct SherpaRecognizer::Utterance {
  bool open = false;
  std::vector<float> audio;  // at 16 kHz, from a little before speech started
  std::size_t heard = 0;     // samples up to the end of the last voiced (or loud) frame
  bool pausing = false;      // no voice (or sound) for a moment: perhaps the end
  bool spoke = false;        // a voice (or sound) was heard since it opened
  std::size_t loudFrames = 0;
  bool voiced = false;          // the voice model heard a voice in it
  std::size_t pauseFrames = 0;  // frames since `pausing` was set
  // Where the part still being decoded starts, and the text of all before it.
  std::size_t partStart = 0;
  std::size_t partLoudFrames = 0;  // `loudFrames` where that part starts
  std::string kept;
  struct Heard {
    std::size_t end;
    std::string text;
  };
  std::optional<Heard> pauseText;  // the first pass in this pause to hear all the part
  std::size_t passed = 0;          // samples the last pass decoded
  std::string passText;            // its text, of the part
  // The last pass decoded nothing while the part had words: a hiccup of the
  // decoder's, not a retraction. `passText` keeps the words of the pass before.
  bool hiccup = false;
  Clock::time_point nextPass;
  // The words that earlier requests took with them: the utterance goes on under
  // a newer request, which is told only the words after these.
  std::vector<std::string> delivered;
  std::shared_ptr<Task> target;
  bool targetTold = false;
  std::vector<std::string> toldHyp;  // the whole hypothesis when the target was last told
  std::string toldText;
  std::string pendingFinal;  // ended while no request was open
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
  auto task =
      std::make_shared<Task>(std::dynamic_pointer_cast<RingRequest>(request), std::move(handler));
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
                                                   double& chunkRate,
                                                   std::shared_ptr<Task>& target) {
  std::lock_guard guard(mutex_);
  if (quitting_) return Next::quit;
  bool got = false;
  while (allowance_ > 0 && !tasks_.empty()) {
    auto& front = tasks_.front();
    if (front->request->pop(samples, chunkRate)) {
      got = true;
      break;
    }
    if (tasks_.size() == 1) break;
    const bool movedOn = tasks_.back()->request->ended() ||
                         std::any_of(tasks_.begin() + 1, tasks_.end(),
                                     [](const auto& t) { return t->request->hasAudio(); });
    if (!movedOn && Clock::now() - front->supersededAt < lastAppendGrace) break;
    if (front->request->pop(samples, chunkRate)) {  // appended before the tap moved on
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
  SpeechActivity activity;
  Utterance u;
  VoiceActivity* const voiceModel = decoder_->voice();
  // A pass this far past the last voiced frame heard all of it. The voice model
  // counts a voice as heard until 0.1 s after it stops: that margin is in `heard`.
  const std::size_t margin = voiceModel ? 0 : settled;
  const std::size_t onsetLag = voiceModel ? voiceOnsetLag : levelOnsetLag;
  std::vector<float> history;  // the latest audio while no utterance is open
  std::vector<float> fresh;
  std::vector<std::int16_t> in;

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
  auto open = [&] {
    u.open = true;
    u.audio.swap(history);
    history.clear();
    u.heard = u.audio.size();
    u.loudFrames = 0;
    u.voiced = false;
    u.pausing = false;
    u.spoke = false;
    u.pauseFrames = 0;
    u.partStart = 0;
    u.partLoudFrames = 0;
    u.kept.clear();
    u.pauseText.reset();
    u.passed = 0;
    u.passText.clear();
    u.hiccup = false;
    u.nextPass = Clock::now();
    u.delivered.clear();
    u.targetTold = false;
    u.toldText.clear();
    tellSpeech(true);
  };
  // The part still being decoded; none when it is too short to hold a word.
  auto part = [&]() -> std::optional<std::span<const float>> {
    if (u.loudFrames - u.partLoudFrames < fewestLoudFrames) return std::nullopt;
    return std::span<const float>(u.audio).subspan(u.partStart);
  };
  auto pass = [&] {
    const auto audio = part();
    if (!audio) {
      u.passed = u.audio.size();
      return;
    }
    const auto previous = wordsOf(joinText(u.kept, u.passText));
    const auto start = Clock::now();
    // Before the voice is first told, the audio ends in the first word.
    const bool midSpeech = !(u.pausing && u.spoke);
    std::string decoded = decode(*audio, midSpeech);
    u.hiccup = decoded.empty() && !u.passText.empty();
    if (!u.hiccup) u.passText = std::move(decoded);
    u.passed = u.audio.size();
    if (u.pausing && !u.pauseText && !u.hiccup && u.passed >= u.heard + margin) {
      u.pauseText = Utterance::Heard{u.passed, u.passText};
    }
    const auto end = Clock::now();
    const auto pacing = pacePasses(end - start, std::chrono::milliseconds(hostWaitMs_.load()),
                                   std::chrono::milliseconds(shortestGapMs_.load()));
    u.nextPass = end + pacing.gap;
    auto hyp = wordsOf(joinText(u.kept, u.passText));
    // While the voice goes on, the audio may end inside a word, and the model
    // may make up words after it ("young young man", "An, an," of a first
    // syllable). Any partial may be a request's last: the host ends it when the
    // next comes too late, and a host stopped for a moment (the machine took its
    // processor away) wakes past its wait. So while the voice goes on, only the
    // words that this pass and the one before agree on are told; the next request
    // goes on from there. Agreed from the start: a decoder that loops may loop
    // alike in both ("woman, him him him, he married a more amiable woman").
    if (midSpeech) hyp.resize(wordsAgreed(hyp, previous));
    std::string text = wordsAfter(hyp, u.delivered);
    // A request cut while this pass ran (a slow one outlasts the host's wait for a
    // change) ended with what it was told before: its words go to the next. Text
    // once told never goes back to nothing.
    if (u.target && !u.target->cancelled && text != u.toldText && !(text.empty() && u.targetTold) &&
        u.target->request->partialResults()) {
      u.toldText = text;
      u.toldHyp = hyp;
      u.targetTold = true;
      tell(u.target, text, false);
    }
  };
  auto close = [&] {
    tellSpeech(false);
    // A pass that heard everything up to the end of the sound is the final text.
    const bool noise = u.loudFrames < fewestLoudFrames;
    const auto audio = part();
    std::string last;
    if (!noise && audio) {
      last = u.passed >= u.heard + margin && !u.hiccup ? u.passText : decode(*audio);
      if (last.empty()) last = u.passText;  // a hiccup: the words the part had
    }
    const std::string whole = noise ? "" : joinText(u.kept, last);
    u.open = false;
    if (noise && u.toldText.empty() && !(u.target && u.target->request->ended())) {
      u.audio.clear();  // nothing was said: no final, the request goes on
      return;
    }
    // Cut while this was decoded (a slow pass outlasts the host's wait for a
    // change): that request ended with what it was told, and the rest goes to the next.
    if (u.target && u.target->cancelled) {
      if (u.targetTold) u.delivered = u.toldHyp;
      u.target = nullptr;
    }
    std::string text = wordsAfter(wordsOf(whole), u.delivered);
    // An utterance with words ends in a final with words.
    if (text.empty() && u.target && u.targetTold) text = u.toldText;
    if (u.target) {
      tell(u.target, text, true);
      u.target = nullptr;
    } else if (!text.empty()) {
      u.pendingFinal += (u.pendingFinal.empty() ? "" : " ") + text;
    }
    u.audio.clear();
  };
  std::vector<float> frame;
  auto hear = [&](const std::vector<float>& samples) {
    for (float s : samples) {
      frame.push_back(s);
      if (frame.size() < SpeechActivity::frame) continue;
      auto& into = u.open ? u.audio : history;
      into.insert(into.end(), frame.begin(), frame.end());
      const auto change = activity.push(frame.data());
      const auto voice = voiceModel ? voiceModel->push(frame.data()) : VoiceActivity::State{};
      frame.clear();
      if (!u.open) {
        if (history.size() > preRoll) {
          history.erase(history.begin(),
                        history.begin() + static_cast<std::ptrdiff_t>(history.size() - preRoll));
        }
        if (change == SpeechActivity::Change::started) {
          open();
          u.voiced = voice.speaking;  // the voice may have been told first
        }
        continue;
      }
      if (activity.quietFrames() == 0) ++u.loudFrames;
      // With a voice model the voice is what is heard: the fading tail of a word
      // and the room are not waited for.
      const bool heard = voiceModel ? voice.voice : activity.quietFrames() == 0;
      // The voice goes on after a pause that a pass heard all the part up to: that
      // pass's text is kept, and the next part starts in the pause. The voice is
      // told a little after it resumes, so a pass that ended that close to it may
      // have heard the next word begin.
      if (heard && u.pausing && u.pauseText && u.pauseFrames >= partPauseFrames &&
          u.pauseText->end + onsetLag <= u.audio.size() &&
          u.heard + margin - u.partStart >= shortestPart) {
        u.kept = joinText(u.kept, u.pauseText->text);
        u.passText.clear();
        u.partStart = u.heard + margin;
        u.partLoudFrames = u.loudFrames;
      }
      if (heard) u.heard = u.audio.size();
      u.spoke = u.spoke || heard;
      const bool pausing = voiceModel ? !voice.voice : activity.quietFrames() >= shortPauseFrames;
      u.pauseFrames = pausing && u.pausing ? u.pauseFrames + 1 : 0;
      if (!pausing) u.pauseText.reset();
      u.pausing = pausing;
      // The voice that was heard has stopped: the end, though the room is loud.
      const bool voiceEnded = u.voiced && !voice.speaking;
      u.voiced = u.voiced || voice.speaking;
      const bool tooLong =
          u.audio.size() > longestUtterance ||
          (u.audio.size() > longUtterance && activity.quietFrames() >= shortPauseFrames);
      if (change == SpeechActivity::Change::ended || voiceEnded || tooLong) {
        close();
        if (activity.speaking()) open();  // cut while speech goes on
      }
    }
  };

  std::shared_ptr<Task> target;
  double chunkRate = 0;
  for (;;) {
    bool worked = false;
    for (;;) {
      const Next next = nextChunk(in, chunkRate, target);
      if (next == Next::quit) return;
      if (next == Next::none) break;
      worked = true;
      retarget(target);
      if (in.empty()) {  // the request's audio ended: so does the utterance, with what it has
        if (!frame.empty() && u.open) u.audio.insert(u.audio.end(), frame.begin(), frame.end());
        frame.clear();
        if (u.open) {
          u.heard = u.audio.size();
          close();
        } else if (u.target) {
          tell(u.target, "", true);
          u.target = nullptr;
        }
        activity.reset();
        if (voiceModel) voiceModel->reset();
        continue;
      }
      fresh.clear();
      resampler.process(in.data(), in.size(), chunkRate, fresh);
      hear(fresh);
    }
    retarget(target);
    const bool due = u.open && u.audio.size() > u.passed;
    // A pause that may be the end: the pass that hears all of it goes at once, so
    // that the final is ready when the pause is long enough to end the utterance.
    const bool pausing = due && u.pausing && u.passed < u.heard + margin;
    if (due && (pausing || Clock::now() >= u.nextPass)) {
      pass();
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
