#include "platform/linux/speech/pass_schedule.h"

#include "platform/linux/speech/pass_pacing.h"
#include "platform/linux/speech/words_after.h"

namespace linuxbackend {

namespace {

// How many words two texts begin with alike, as said.
std::size_t wordsAgreed(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && said(a[n]) == said(b[n])) ++n;
  return n;
}

}  // namespace

void PassSchedule::restart(Clock::time_point now) {
  passed_ = 0;
  passText_.clear();
  hiccup_ = false;
  nextPass_ = now;
}

bool PassSchedule::due(const UtteranceBounds& bounds) const {
  return bounds.isOpen() && bounds.audio().size() > passed_;
}

bool PassSchedule::ready(const UtteranceBounds& bounds, Clock::time_point now) const {
  // A pause that may be the end: the pass that hears all of it goes at once, so
  // that the final is ready when the pause is long enough to end the utterance.
  const bool pausing = due(bounds) && bounds.pausing() && !bounds.heardAll(passed_);
  return due(bounds) && (pausing || now >= nextPass_);
}

std::optional<std::vector<std::string>> PassSchedule::pass(UtteranceBounds& bounds,
                                                           Clock::duration hostWait,
                                                           Clock::duration shortest) {
  const auto audio = bounds.part();
  if (!audio) {
    passed_ = bounds.audio().size();
    return std::nullopt;
  }
  const auto previous = wordsOf(joinText(bounds.kept(), passText_));
  const auto start = Clock::now();
  // Before the voice is first told, the audio ends in the first word.
  const bool midSpeech = !(bounds.pausing() && bounds.spoke());
  std::string decoded = decode_(*audio, midSpeech);
  hiccup_ = decoded.empty() && !passText_.empty();
  if (!hiccup_) passText_ = std::move(decoded);
  passed_ = bounds.audio().size();
  if (!hiccup_) bounds.passHeard(passed_, passText_);
  const auto end = Clock::now();
  nextPass_ = end + pacePasses(end - start, hostWait, shortest).gap;
  auto hyp = wordsOf(joinText(bounds.kept(), passText_));
  // While the voice goes on, the audio may end inside a word, and the model
  // may make up words after it ("young young man", "An, an," of a first
  // syllable). Any partial may be a request's last: the host ends it when the
  // next comes too late, and a host stopped for a moment (the machine took its
  // processor away) wakes past its wait. So while the voice goes on, only the
  // words that this pass and the one before agree on are told; the next request
  // goes on from there. Agreed from the start: a decoder that loops may loop
  // alike in both ("woman, him him him, he married a more amiable woman").
  if (midSpeech) hyp.resize(wordsAgreed(hyp, previous));
  return hyp;
}

std::string PassSchedule::lastText(const UtteranceBounds& bounds) {
  const auto audio = bounds.part();
  if (!audio) return "";
  // A pass that heard everything up to the end of the sound is the final text.
  std::string last = bounds.heardAll(passed_) && !hiccup_ ? passText_ : decode_(*audio, false);
  if (last.empty()) last = passText_;  // a hiccup: the words the part had
  return last;
}

}  // namespace linuxbackend
