#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

namespace host {

// Tells, one byte at a time, whether a line (terminator already removed) is
// "stop" once tab and every Unicode space separator (Zs) are trimmed from both
// ends. Its state is a few bytes whatever the length of the line.
class StopLine {
 public:
  void feed(unsigned char byte);
  bool stops() const { return phase_ == Phase::trailing && partial_ == Partial::none; }

 private:
  enum class Phase : std::uint8_t { leading, s, t, o, trailing, other };
  // How far into the UTF-8 form of a multi-byte space: after its first byte, or
  // its first two.
  enum class Partial : std::uint8_t { none, c2, e1, e19a, e2, e280, e281, e3, e380 };
  void space();
  void letter(unsigned char byte);
  void spaceIf(bool isSpace);
  Phase phase_ = Phase::leading;
  Partial partial_ = Partial::none;
};

// True when the line (terminator already removed) asks the process to stop.
bool isStopLine(std::string_view line);

// Reads control lines from `in` until "stop", end of input or a read error, then
// calls `stop` once. Reads nothing past the stop line's terminator. Blocking; runs
// on the reader thread, which must be the stream's only user.
void readControlInput(std::FILE* in, const std::function<void()>& stop);

// How long after "stop" or end of input the process ends at the latest, whatever
// standard output is doing.
inline constexpr std::chrono::milliseconds stopGrace{1000};

// Starts the reader on a detached thread; `stop` posts the exit to the main queue
// and ends the process after `stopGrace` if the main thread has not by then.
void startControlReader(std::FILE* in);

}  // namespace host
