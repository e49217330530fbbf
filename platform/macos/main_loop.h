#pragma once
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/run_loop.h"

namespace macbackend {

class SteadyClock : public platform::Clock {
 public:
  platform::Stamp now() override { return std::chrono::steady_clock::now(); }
};

// The main thread's run loop: work goes to the main dispatch queue, timers to the
// main run loop, and running it is running the main run loop for ever.
class MainRunLoop : public platform::MainLoop {
 public:
  void post(std::function<void()> work) override;
  void repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) override;
  [[noreturn]] void run() override;
};

class RealProcess : public platform::Process {
 public:
  // Flushes standard output and ends without running destructors or atexit
  // handlers, which could tear down the Listener under a running audio callback.
  [[noreturn]] void exit(int code) override;
  void exitAfter(std::chrono::nanoseconds grace, int code) override;
};

}  // namespace macbackend
