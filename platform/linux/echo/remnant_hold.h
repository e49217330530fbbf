#pragma once
#include <array>
#include <cstddef>

namespace linuxbackend {

// Which blocks hold only what the canceller leaves of the far end's echo, while
// the far end plays and the near end does not talk. A canceller that has just heard the far end
// begin (a new call, or after a pause, when the echo path must be found again)
// leaves a remnant a few dB under the echo for a while, loud enough to pass for
// speech on a quiet microphone. A block is the near end's voice when the
// capture stands above what the far end alone has made of it (the echo's
// coupling, learnt), or when the cleaned block stands well above what the
// canceller has left of the echo lately; every other block while the far end
// plays is the echo's remnant alone. With no far end no block is. The audio is
// never changed for it: a voice taken for echo would lose its words; such
// blocks only hold back the start of speech.
// Plain arithmetic on fixed arrays: fit for the audio thread.
class RemnantHold {
 public:
  RemnantHold() { reset(); }
  // One 10 ms block's mean squares: what was played, what was captured, and
  // what the canceller made of it. Whether the cleaned block is the far end's
  // remnant alone, with no near-end voice in it.
  bool block(double played, double captured, double cleaned);
  // A new output: the echo's coupling is learnt again.
  void reset();

 private:
  // The most of a level over the last second, in quarters; what it was before
  // two quarters were seen is `prior`.
  class RecentMost {
   public:
    explicit RecentMost(double prior) : prior_(prior) {}
    double value() const;
    // One block's level, or none to count the block without one.
    void add(const double* level);
    void clear();

   private:
    static constexpr std::size_t quarter = 25;
    double prior_;
    // The quarter being filled and the four before it.
    std::array<double, 5> most_{};
    std::array<bool, 5> seen_{};
    std::size_t at_ = 0;
    std::size_t blocks_ = 0;  // in the one being filled
  };
  struct Pending {
    double coupling, remnant;
    bool learnt;
  };

  // The far end's loudest block over the last 0.3 s: the echo comes late by an
  // amount the clocks know only roughly.
  std::array<double, 30> played_{};
  std::size_t playedAt_ = 0;
  // The capture over that (dB): how loud the far end alone makes the capture.
  RecentMost coupling_{0};
  // The cleaned block under the capture (dB) while the far end alone plays.
  RecentMost remnant_{0};
  // Blocks are learnt from only once the voice could have shown in them: the
  // canceller lets a voice in over several blocks.
  std::array<Pending, 12> pending_{};
  std::size_t pendingCount_ = 0, pendingAt_ = 0;
  std::size_t sinceVoice_ = 0;  // blocks since one judged a voice
  std::size_t voiceRun_ = 0;
  std::size_t hang_ = 0;
  std::size_t silent_ = 1000;  // blocks without the far end
};

}  // namespace linuxbackend
