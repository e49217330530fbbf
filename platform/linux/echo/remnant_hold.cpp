#include "platform/linux/echo/remnant_hold.h"

#include <algorithm>
#include <cmath>

namespace linuxbackend {
namespace {

double decibels(double meanSquare) { return 10 * std::log10(meanSquare + 1e-12); }

constexpr double farEndPlays = -60;  // dBFS, the loudest block of the last 0.3 s
// A capture this quiet is no voice the level would tell, and one under the second
// leaves too little echo to learn the canceller's remnant from.
constexpr double judged = -65;      // dBFS
constexpr double learnt = -45;      // dBFS
constexpr double overCoupling = 3;  // dB
// A cleaned block also has to reach near the echo: a canceller that loses the
// echo path for a moment (a new stream on the output) leaks well under it.
constexpr double overRemnant = 15;   // dB
constexpr double underTheEcho = 10;  // dB
// A far end quiet this long may have let the canceller lose the echo path.
constexpr std::size_t pauseBlocks = 30;
// A voice takes two blocks in a row (a click is one), and holds for 0.3 s after,
// through the dips between syllables.
constexpr std::size_t voiceBlocks = 2;
constexpr std::size_t hangBlocks = 30;

}  // namespace

double RemnantHold::RecentMost::value() const {
  std::size_t done = 0;
  double most = -1e9;
  for (std::size_t i = 0; i < most_.size(); ++i) {
    if (!seen_[i]) continue;
    most = std::max(most, most_[i]);
    if (i != at_) ++done;
  }
  return done < 2 ? prior_ : most;
}

void RemnantHold::RecentMost::add(const double* level) {
  if (level != nullptr) {
    most_[at_] = seen_[at_] ? std::max(most_[at_], *level) : *level;
    seen_[at_] = true;
  }
  if (++blocks_ < quarter) return;
  blocks_ = 0;
  at_ = (at_ + 1) % most_.size();
  seen_[at_] = false;
}

void RemnantHold::RecentMost::clear() {
  seen_.fill(false);
  at_ = blocks_ = 0;
}

void RemnantHold::reset() {
  coupling_.clear();
  remnant_.clear();
  played_.fill(decibels(0));
  pendingCount_ = 0;
  voiceRun_ = hang_ = 0;
  silent_ = 1000;
}

bool RemnantHold::block(double played, double captured, double cleaned) {
  played_[playedAt_] = decibels(played);
  playedAt_ = (playedAt_ + 1) % played_.size();
  const double far = *std::max_element(played_.begin(), played_.end());
  if (far < farEndPlays) {
    voiceRun_ = hang_ = 0;
    if (++silent_ >= pauseBlocks) {
      remnant_.clear();
      pendingCount_ = 0;
    }
    return false;
  }
  silent_ = 0;
  const double in = decibels(captured);
  const double out = decibels(cleaned);
  const double coupling = in - far;
  const double remnant = out - in;
  const bool over = coupling > coupling_.value() + overCoupling;
  // A cleaned block well over the capture is the canceller passing on a block
  // late what the capture had (a click the reference missed), not a voice.
  const bool clear = out > std::max(judged, far + coupling_.value() - underTheEcho) &&
                     remnant > remnant_.value() + overRemnant && remnant < 3;
  const bool voice = in > judged && (over || clear);
  sinceVoice_ = voice ? 0 : sinceVoice_ + 1;
  voiceRun_ = voice ? voiceRun_ + 1 : 0;

  // The block that left the queue is learnt from when no voice came since.
  if (pendingCount_ == pending_.size()) {
    const Pending& old = pending_[pendingAt_];
    const bool use = old.learnt && sinceVoice_ >= pending_.size();
    coupling_.add(use ? &old.coupling : nullptr);
    remnant_.add(use ? &old.remnant : nullptr);
    --pendingCount_;
  }
  pending_[pendingAt_] = Pending{coupling, remnant, in > learnt};
  pendingAt_ = (pendingAt_ + 1) % pending_.size();
  ++pendingCount_;

  if (voiceRun_ >= voiceBlocks) {
    hang_ = hangBlocks;
  } else if (hang_ > 0) {
    --hang_;
  }
  return hang_ == 0;
}

}  // namespace linuxbackend
