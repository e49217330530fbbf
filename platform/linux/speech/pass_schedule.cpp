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

// Whether `a` begins with all of `b`, as said.
bool beginsWith(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return b.size() <= a.size() && wordsAgreed(a, b) == b.size();
}

// A pass's words that may be whole, where the audio ends while the voice goes
// on: before a run the model repeats at once ("marry to marry to") and without
// the last word, which the audio may end inside. The kept words stay.
std::vector<std::string> mayBeWhole(std::vector<std::string> words, std::size_t kept) {
  constexpr std::size_t longestLoop = 4;
  bool looped = false;
  for (std::size_t i = kept; i < words.size() && !looped; ++i) {
    for (std::size_t n = 1; n <= longestLoop && i + 2 * n <= words.size(); ++n) {
      std::size_t same = 0;
      while (same < n && said(words[i + same]) == said(words[i + n + same])) ++same;
      if (same == n) {
        words.resize(i + n);
        looped = true;
        break;
      }
    }
  }
  if (words.size() > kept) words.pop_back();
  return words;
}

}  // namespace

void PassSchedule::restart(Clock::time_point now) {
  passed_ = 0;
  passText_.clear();
  hiccup_ = false;
  nextPass_ = now;
  told_.clear();
  toldAt_ = now;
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
  const auto start = now_();
  // Before the voice is first told, the audio ends in the first word.
  const bool midSpeech = !(bounds.pausing() && bounds.spoke());
  std::string decoded = decode_(*audio, midSpeech);
  hiccup_ = decoded.empty() && !passText_.empty();
  if (!hiccup_) passText_ = std::move(decoded);
  passed_ = bounds.audio().size();
  if (!hiccup_) bounds.passHeard(passed_, passText_);
  const auto end = now_();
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
  if (midSpeech) {
    auto agreed = hyp;
    agreed.resize(wordsAgreed(hyp, previous));
    // Passes that keep hearing the first words each their own way ("How do you
    // marry", "Had he married") agree on nothing new, and the text told stands
    // still while the voice goes on: the host would take that for a pause and end
    // the sentence with those words. Before it does, this pass's words are told.
    const bool nothingNew = agreed.empty() || beginsWith(told_, agreed);
    if (nothingNew && !told_.empty() && agreed.size() < hyp.size() &&
        end - toldAt_ >= hostWait / 2) {
      auto whole = mayBeWhole(hyp, wordsOf(bounds.kept()).size());
      if (!beginsWith(told_, whole)) agreed = std::move(whole);
    }
    hyp = std::move(agreed);
  }
  if (!hyp.empty() && !(hyp.size() == told_.size() && beginsWith(hyp, told_))) {
    told_ = hyp;
    toldAt_ = end;
  }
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
