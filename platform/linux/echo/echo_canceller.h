#pragma once
#include <cstddef>

namespace linuxbackend {

// Takes the echo of a reference out of captured audio, one 10 ms block at a time.
// Made once per capture start, then used only on the capture's thread; `process`
// neither blocks nor allocates.
class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // `reference`: one block, mono; `capture`: one block per channel, cleaned in
  // place. `delayMs`: how much older the echo in `capture` is expected to be than
  // `reference`, a hint the canceller refines on its own.
  virtual void process(const float* reference, float* const* capture, int delayMs) = 0;
  // Forgets the echo path learnt, for a new output: what it learnt of the old one
  // would take seconds to unlearn. May allocate; called only when the output changes.
  virtual void reset() = 0;
};

}  // namespace linuxbackend

// The cancellers live in the listening module, so that listing microphones never
// loads their libraries. None when it cannot be made.
// The one `--echo-cancel` uses: AEC3, which follows a delay that drifts as a sound
// server's does and keeps more of a user who talks over the agent (AEC1, which the
// benchmarks compare it with, is in bench/aec1/).
extern "C" linuxbackend::EchoCanceller* vnCreateEchoCanceller(int sampleRate,
                                                              int channels) noexcept;
extern "C" linuxbackend::EchoCanceller* vnCreateAec3Canceller(int sampleRate,
                                                              int channels) noexcept;
