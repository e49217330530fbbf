#pragma once
#include <chrono>

namespace platform {

// Every age is measured on a monotonic clock, so a wall-clock step cannot end an
// utterance early or freeze supervision. No stamp is ever shown to the host.
using Stamp = std::chrono::steady_clock::time_point;

// Far enough back that the first restart is never held off; still 100 years from
// overflowing an age computed in nanoseconds.
inline constexpr Stamp distantPast = Stamp{} - std::chrono::hours(24 * 365 * 100);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Stamp now() = 0;
};

// Seconds from `stamp` to `now`, as a double.
inline double ageSeconds(Stamp now, Stamp stamp) {
  return std::chrono::duration<double>(now - stamp).count();
}

}  // namespace platform
