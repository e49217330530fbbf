#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Hands the open request from the main thread to the audio thread. The tap
// neither blocks, allocates nor frees: it reads a pointer between two bumps of an
// epoch counter (odd while it is inside). The main thread keeps every replaced
// request alive until the tap has been seen outside, so the last reference is
// always dropped on the main thread.
template <typename T>
class RequestSlot {
 public:
  // Main thread.
  std::shared_ptr<T> load() const { return owned_; }

  void store(std::shared_ptr<T> next) {
    T* raw = next.get();
    std::shared_ptr<T> previous = std::exchange(owned_, std::move(next));
    current_.exchange(raw, std::memory_order_seq_cst);
    if (previous) retired_.push_back({std::move(previous), epoch_.load(std::memory_order_seq_cst)});
    reclaim();
  }

  // Drops the replaced requests that the tap can no longer be using.
  void reclaim() {
    std::uint64_t now = epoch_.load(std::memory_order_seq_cst);
    std::erase_if(retired_, [now](const Retired& r) { return r.epoch % 2 == 0 || r.epoch != now; });
  }

  std::size_t retiredCount() const { return retired_.size(); }

  // Whether the tap may still be appending to `request`: it is the open one, or it
  // was replaced while the tap was inside and the tap has not come out since.
  bool tapMayHold(const T* request) const {
    if (request == nullptr) return false;
    if (owned_.get() == request) return true;
    const std::uint64_t now = epoch_.load(std::memory_order_seq_cst);
    for (const Retired& r : retired_) {
      if (r.request.get() == request && r.epoch % 2 == 1 && r.epoch == now) return true;
    }
    return false;
  }

  // Audio thread: calls `use` with the open request, if any.
  template <typename Use>
  void withCurrent(Use&& use) {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (T* request = current_.load(std::memory_order_seq_cst)) use(*request);
    epoch_.fetch_add(1, std::memory_order_release);
  }

 private:
  struct Retired {
    std::shared_ptr<T> request;
    std::uint64_t epoch;  // the tap's epoch when it was replaced
  };
  std::shared_ptr<T> owned_;
  std::atomic<T*> current_{nullptr};
  std::atomic<std::uint64_t> epoch_{0};
  std::vector<Retired> retired_;
};
