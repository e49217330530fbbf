#pragma once
#include <chrono>

namespace platform {

class Process {
 public:
  virtual ~Process() = default;
  // Ends the process at once with `code`, after standard output is flushed.
  // Nothing is torn down first.
  [[noreturn]] virtual void exit(int code) = 0;
  // From any thread, returning at once: ends the process with `code` once `grace`
  // has passed, unless it has ended before, whatever the main thread is doing then
  // (it may be blocked writing to a host that no longer reads). Output not written
  // by then is dropped, never flushed.
  virtual void exitAfter(std::chrono::nanoseconds grace, int code) = 0;
};

}  // namespace platform
