#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/speech/utterance_bounds.h"

namespace linuxbackend {

// The passes over the open utterance's part: each decodes it again whenever new
// audio has come, paced by `pacePasses`, and the pass at a pause goes at once,
// so that the final is ready when the pause ends the utterance.
class PassSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  // Decodes 16 kHz audio in one pass; `midSpeech` when it ends while the voice
  // goes on.
  using Decode = std::function<std::string(std::span<const float> audio, bool midSpeech)>;

  using Now = Clock::time_point (*)();

  explicit PassSchedule(Decode decode, Now now = Clock::now)
      : decode_(std::move(decode)), now_(now) {}

  // An utterance opened: its first pass may go at once.
  void restart(Clock::time_point now);
  // The part ended at a pause: its text went to the kept text.
  void partKept() { passText_.clear(); }

  // Whether audio came since the last pass.
  bool due(const UtteranceBounds& bounds) const;
  // Whether the next pass goes now: at a pause at once, else once paced.
  bool ready(const UtteranceBounds& bounds, Clock::time_point now) const;
  // Decodes the part again, and tells the bounds what it heard: the words of the
  // whole utterance so far, and while the voice goes on only those this pass and
  // the one before agree on; when passes have agreed on nothing new for half the
  // host's wait, this pass's words as far as they may be whole. None when the
  // part is too short to hold a word.
  std::optional<std::vector<std::string>> pass(UtteranceBounds& bounds, Clock::duration hostWait,
                                               Clock::duration shortest);
  // The part's last text as the utterance ends: the last pass's when it heard
  // all of it, else decoded once more; never empty while the part had words.
  std::string lastText(const UtteranceBounds& bounds);

 private:
  const Decode decode_;
  const Now now_;
  std::size_t passed_ = 0;  // samples the last pass decoded
  std::string passText_;    // its text, of the part
  // The last pass decoded nothing while the part had words: a hiccup of the
  // decoder's, not a retraction. `passText_` keeps the words of the pass before.
  bool hiccup_ = false;
  Clock::time_point nextPass_;
  // The words a pass last returned that differed from those before, and when.
  std::vector<std::string> told_;
  Clock::time_point toldAt_;
};

}  // namespace linuxbackend
