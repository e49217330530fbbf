/*
 * Works out the delay before the next pass from the last one's duration, keeping no state between
 * calls.
 */
#include "platform/linux/speech/pass_pacing.h"

#include <algorithm>

namespace linuxbackend {

PassPacing pacePasses(std::chrono::steady_clock::duration took,
                      std::chrono::steady_clock::duration hostWait,
                      std::chrono::steady_clock::duration shortest) {
  const auto inTime = hostWait * 3 / 4;
  // A 1 s pass against a 1.2 s wait leaves 0.9 - 1 = -0.1 s, so `shortest` decides.
  const auto gap = std::max(std::min(took, inTime - took), shortest);
  return {gap, gap + took >= inTime};
}

}  // namespace linuxbackend
