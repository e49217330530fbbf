#pragma once
#include <chrono>
#include <functional>

namespace platform {

// The main thread's run loop: a queue of work and repeating timers.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Thread-safe. Work runs later on the main thread, in the order of posting.
  virtual void post(std::function<void()> work) = 0;
  // Fires every `interval`, first after one interval, for the rest of the process.
  virtual void repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) = 0;
  // Runs the loop; in a real process this never returns.
  virtual void run() = 0;
};

}  // namespace platform
