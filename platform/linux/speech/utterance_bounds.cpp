#include "platform/linux/speech/utterance_bounds.h"

#include "platform/linux/speech/resampler.h"
#include "platform/linux/speech/words_after.h"

namespace linuxbackend {

namespace {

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
// Enough to keep the loudest remnant of the far end the canceller leaves
// (-38 dBFS) under the level of speech; a voice taken for echo still starts it.
constexpr float echoHeld = 0.056f;  // -25 dB

}  // namespace

UtteranceBounds::UtteranceBounds(VoiceActivity* voice, Events& events)
    : voice_(voice),
      events_(events),
      margin_(voice ? 0 : settled),
      onsetLag_(voice ? voiceOnsetLag : levelOnsetLag),
      held_(SpeechActivity::frame) {}

std::optional<std::span<const float>> UtteranceBounds::part() const {
  if (loudFrames_ - partLoudFrames_ < fewestLoudFrames) return std::nullopt;
  return std::span<const float>(audio_).subspan(partStart_);
}

bool UtteranceBounds::noise() const { return loudFrames_ < fewestLoudFrames; }

void UtteranceBounds::passHeard(std::size_t end, const std::string& text) {
  if (pausing_ && !pauseText_ && heardAll(end)) pauseText_ = Heard{end, text};
}

void UtteranceBounds::open() {
  open_ = true;
  audio_.swap(history_);
  history_.clear();
  heard_ = audio_.size();
  loudFrames_ = 0;
  voiced_ = false;
  pausing_ = false;
  spoke_ = false;
  startTold_ = false;
  pauseFrames_ = 0;
  partStart_ = 0;
  partLoudFrames_ = 0;
  kept_.clear();
  pauseText_.reset();
  events_.opened();
}

void UtteranceBounds::tellStart() {
  if (startTold_ || !startActivity_.speaking()) return;
  startTold_ = true;
  events_.started();
}

void UtteranceBounds::close() {
  events_.closing(*this);
  open_ = false;
  audio_.clear();
}

bool UtteranceBounds::end() {
  if (!frame_.empty() && open_) audio_.insert(audio_.end(), frame_.begin(), frame_.end());
  frame_.clear();
  const bool was = open_;
  if (open_) {
    heard_ = audio_.size();
    close();
  }
  activity_.reset();
  startActivity_.reset();
  if (voice_) voice_->reset();
  return was;
}

void UtteranceBounds::hear(std::span<const float> samples, bool echoOnly) {
  for (float s : samples) {
    frameEcho_ = (frame_.empty() || frameEcho_) && echoOnly;
    frame_.push_back(s);
    if (frame_.size() < SpeechActivity::frame) continue;
    auto& into = open_ ? audio_ : history_;
    into.insert(into.end(), frame_.begin(), frame_.end());
    const auto change = activity_.push(frame_.data());
    const auto voice = voice_ ? voice_->push(frame_.data()) : VoiceActivity::State{};
    if (frameEcho_) {
      for (std::size_t i = 0; i < frame_.size(); ++i) held_[i] = frame_[i] * echoHeld;
      startActivity_.push(held_.data());
    } else {
      startActivity_.push(frame_.data());
    }
    frame_.clear();
    if (!open_) {
      if (history_.size() > preRoll) {
        history_.erase(history_.begin(),
                       history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - preRoll));
      }
      // Speech starts with its level.
      if (change == SpeechActivity::Change::started) {
        open();
        voiced_ = voice.speaking;  // the voice may have been told first
        tellStart();
      }
      continue;
    }
    if (activity_.quietFrames() == 0) ++loudFrames_;
    tellStart();
    // With a voice model the voice is what is heard: the fading tail of a word
    // and the room are not waited for.
    const bool heard = voice_ ? voice.voice : activity_.quietFrames() == 0;
    // The voice goes on after a pause that a pass heard all the part up to: that
    // pass's text is kept, and the next part starts in the pause. The voice is
    // told a little after it resumes, so a pass that ended that close to it may
    // have heard the next word begin.
    if (heard && pausing_ && pauseText_ && pauseFrames_ >= partPauseFrames &&
        pauseText_->end + onsetLag_ <= audio_.size() &&
        heard_ + margin_ - partStart_ >= shortestPart) {
      kept_ = joinText(kept_, pauseText_->text);
      partStart_ = heard_ + margin_;
      partLoudFrames_ = loudFrames_;
      events_.partKept();
    }
    if (heard) heard_ = audio_.size();
    spoke_ = spoke_ || heard;
    const bool pausing = voice_ ? !voice.voice : activity_.quietFrames() >= shortPauseFrames;
    pauseFrames_ = pausing && pausing_ ? pauseFrames_ + 1 : 0;
    if (!pausing) pauseText_.reset();
    pausing_ = pausing;
    // The voice that was heard has stopped: the end, though the room is loud.
    const bool voiceEnded = voiced_ && !voice.speaking;
    voiced_ = voiced_ || voice.speaking;
    const bool tooLong =
        audio_.size() > longestUtterance ||
        (audio_.size() > longUtterance && activity_.quietFrames() >= shortPauseFrames);
    if (change == SpeechActivity::Change::ended || voiceEnded || tooLong) {
      close();
      if (activity_.speaking()) {  // cut while speech goes on
        open();
        tellStart();
      }
    }
  }
}

}  // namespace linuxbackend
