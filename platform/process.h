#pragma once

namespace platform {

class Process {
 public:
  virtual ~Process() = default;
  // Ends the process at once with `code`, after standard output is flushed.
  // Nothing is torn down first.
  [[noreturn]] virtual void exit(int code) = 0;
};

}  // namespace platform
