#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/run_loop.h"

namespace sim {

using namespace std::chrono_literals;
using platform::Stamp;
using Duration = std::chrono::nanoseconds;

// Virtual time: moves only when a test advances it.
// Atomic, since the audio thread of a threaded test reads it too.
class SimClock : public platform::Clock {
 public:
  static constexpr Stamp origin = Stamp{} + std::chrono::hours(1000);
  Stamp now() override { return t_.load(std::memory_order_relaxed); }
  void set(Stamp t) { t_.store(t, std::memory_order_relaxed); }
  // Virtual time since the machine was made.
  Duration elapsed() const { return t_.load(std::memory_order_relaxed) - origin; }

 private:
  std::atomic<Stamp> t_{origin};
};

// Raised by SimProcess::exit to unwind the work that called it, like a real exit.
struct Exited {
  int code;
};

// The main queue and every timed event of the machine, in virtual time. At one
// instant, posted work runs first (in posting order), then events due then, in
// the order they were scheduled.
class SimLoop : public platform::MainLoop {
 public:
  explicit SimLoop(SimClock& clock) : clock_(clock) {}

  void post(std::function<void()> work) override;
  void repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) override;
  void run() override {}  // the test drives the loop

  // A platform event at a virtual time (not main-queue work, e.g. a buffer).
  void at(Stamp when, std::function<void()> event);
  void after(Duration delay, std::function<void()> event) {
    at(clock_.now() + delay, std::move(event));
  }
  void every(Duration interval, std::function<void()> event, std::optional<Stamp> first = {});

  // Runs what is posted now; then events up to `elapsed` past the current time.
  void runFor(Duration elapsed);
  void runUntilIdle() { runFor(Duration::zero()); }
  // Moves to the absolute virtual time `t` (as an offset from the origin).
  void runUntil(Duration sinceOrigin) { runFor(SimClock::origin + sinceOrigin - clock_.now()); }

  // Models a main thread blocked in a write to a host that does not read: posted
  // work and the main thread's timers wait (timer fires are skipped, not caught up),
  // while platform events go on.
  void blockMain(bool blocked);

  Duration elapsed() const { return clock_.elapsed(); }
  bool halted() const { return halted_; }
  std::optional<int> exitCode() const { return exitCode_; }
  long linesAtExit() const { return linesAtExit_; }
  // The thread that called exit.
  std::thread::id exitThread() const { return exitThread_; }
  void recordExit(int code, long lines);
  // Work posted and not yet run; safe from any thread.
  std::size_t pending();

 private:
  struct Event {
    std::function<void()> fire;
    Duration repeat{0};
    bool onMain = false;
  };
  bool drainPosted();
  bool runGuarded(const std::function<void()>& fn);

  SimClock& clock_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::multimap<std::pair<Stamp, std::uint64_t>, Event> events_;
  std::uint64_t sequence_ = 0;
  bool halted_ = false;
  bool mainBlocked_ = false;
  std::optional<int> exitCode_;
  long linesAtExit_ = -1;
  std::thread::id exitThread_;
};

class SimProcess : public platform::Process {
 public:
  explicit SimProcess(SimLoop& loop) : loop_(loop) {}
  [[noreturn]] void exit(int code) override;
  // An event in virtual time, so it comes also while the main thread is blocked.
  void exitAfter(std::chrono::nanoseconds grace, int code) override;

 private:
  SimLoop& loop_;
};

}  // namespace sim
