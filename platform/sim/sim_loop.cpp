#include "platform/sim/sim_loop.h"

#include "host/emit.h"

namespace sim {

void SimLoop::post(std::function<void()> work) {
  std::lock_guard guard(mutex_);
  posted_.push_back(std::move(work));
}

void SimLoop::repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) {
  std::lock_guard guard(mutex_);
  events_.emplace(std::make_pair(clock_.now() + interval, sequence_++),
                  Event{std::move(fire), interval, true});
}

void SimLoop::blockMain(bool blocked) {
  std::lock_guard guard(mutex_);
  mainBlocked_ = blocked;
}

void SimLoop::at(Stamp when, std::function<void()> event) {
  std::lock_guard guard(mutex_);
  events_.emplace(std::make_pair(when, sequence_++), Event{std::move(event), Duration::zero()});
}

void SimLoop::every(Duration interval, std::function<void()> event, std::optional<Stamp> first) {
  std::lock_guard guard(mutex_);
  events_.emplace(std::make_pair(first.value_or(clock_.now() + interval), sequence_++),
                  Event{std::move(event), interval});
}

bool SimLoop::runGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Exited&) {
  }
  return !halted_;
}

bool SimLoop::drainPosted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard guard(mutex_);
      if (halted_ || mainBlocked_ || posted_.empty()) return !halted_;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    if (!runGuarded(work)) return false;
  }
}

void SimLoop::runFor(Duration elapsed) {
  const Stamp end = clock_.now() + elapsed;
  for (;;) {
    if (!drainPosted()) return;
    std::function<void()> fire;
    {
      std::lock_guard guard(mutex_);
      if (events_.empty() || events_.begin()->first.first > end) break;
      auto node = events_.extract(events_.begin());
      clock_.set(node.key().first);
      if (!mainBlocked_ || !node.mapped().onMain) fire = node.mapped().fire;
      if (node.mapped().repeat > Duration::zero()) {
        node.key() = {node.key().first + node.mapped().repeat, sequence_++};
        events_.insert(std::move(node));
      }
    }
    if (fire && !runGuarded(fire)) return;
  }
  clock_.set(end);
}

void SimLoop::recordExit(int code, long lines) {
  std::lock_guard guard(mutex_);
  if (halted_) return;
  halted_ = true;
  exitCode_ = code;
  linesAtExit_ = lines;
  exitThread_ = std::this_thread::get_id();
}

std::size_t SimLoop::pending() {
  std::lock_guard guard(mutex_);
  return posted_.size();
}

void SimProcess::exit(int code) {
  loop_.recordExit(code, host::linesWritten());
  throw Exited{code};
}

void SimProcess::exitAfter(std::chrono::nanoseconds grace, int code) {
  loop_.after(grace, [this, code] { exit(code); });
}

}  // namespace sim
