#pragma once
#include <cstdint>

namespace platform {

// A float32, non-interleaved buffer as the tap receives it. The memory belongs to
// the engine and is valid only for the duration of the tap call.
struct AudioBuffer {
  const float* const* channels = nullptr;  // one array per channel, or none
  std::uint32_t channelCount = 0;
  std::uint32_t frameLength = 0;  // valid samples in each array
  double sampleRate = 0;
  // The platform's own buffer object behind this view, for a recogniser that
  // takes it as it is; none where the platform has no such object.
  const void* native = nullptr;
  // All of this buffer is what the echo canceller left of the far end, with no
  // near-end voice in it: set only by an echo path that judges this.
  bool echoOnly = false;
};

}  // namespace platform
