#pragma once
// Plain C++: the simulated machine's tests run it as the Mac's tap does.
#include <array>
#include <atomic>
#include <cstddef>

namespace macbackend {

// Buffers that the audio thread takes one per tap call and never gets back: a
// recogniser may read a buffer it was handed long after, so none is ever written
// twice. The main thread makes them and lets them go, refilling the slots the
// audio thread has used; the audio thread neither allocates, frees nor locks.
template <typename T, std::size_t N = 16>
class FreshBuffers {
 public:
  static constexpr std::size_t size = N;

  // Main thread: each slot used or empty gets what `make` gives (an empty T
  // leaves it empty); what it held is let go of here.
  template <typename Make>
  void refill(Make&& make) {
    for (Slot& slot : slots_) {
      const State s = slot.state.load(std::memory_order_acquire);
      if (s != State::empty && s != State::spent) continue;
      slot.buffer = make();
      slot.state.store(slot.buffer ? State::ready : State::empty, std::memory_order_release);
    }
  }

  // Audio thread: the slot of a buffer nobody has had, or -1 while every one is
  // out. Its buffer is the caller's until it calls spent.
  int take() {
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t at = (next_ + i) % N;
      State ready = State::ready;
      if (slots_[at].state.compare_exchange_strong(ready, State::taken,
                                                   std::memory_order_acq_rel)) {
        next_ = (at + 1) % N;
        return static_cast<int>(at);
      }
    }
    return -1;
  }
  T& at(int slot) { return slots_[static_cast<std::size_t>(slot)].buffer; }
  // Audio thread: the buffer was handed on; whoever it went to holds it now.
  void spent(int slot) {
    slots_[static_cast<std::size_t>(slot)].state.store(State::spent, std::memory_order_release);
  }

 private:
  enum class State { empty, ready, taken, spent };
  struct Slot {
    T buffer{};
    std::atomic<State> state{State::empty};
  };
  std::array<Slot, N> slots_;
  std::size_t next_ = 0;  // the audio thread's alone
};

}  // namespace macbackend
