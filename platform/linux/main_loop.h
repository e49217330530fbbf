#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/run_loop.h"

namespace linuxbackend {

class SteadyClock : public platform::Clock {
 public:
  platform::Stamp now() override { return std::chrono::steady_clock::now(); }
};

// The main thread's loop over asio: posted work and repeating timers.
class AsioLoop : public platform::MainLoop {
 public:
  void post(std::function<void()> work) override;
  void repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) override;
  void run() override;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
};

class RealProcess : public platform::Process {
 public:
  // Flushes standard output and ends without running destructors or atexit
  // handlers, which could tear down the Listener under a running audio callback.
  [[noreturn]] void exit(int code) override;
  void exitAfter(std::chrono::nanoseconds grace, int code) override;
};

}  // namespace linuxbackend
