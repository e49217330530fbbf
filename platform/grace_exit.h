#pragma once
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace platform {

// What a real process's exitAfter does: a thread of its own sleeps through the
// grace and ends the process without touching standard output, whose lock a
// blocked write may hold.
inline void exitOnThreadAfter(std::chrono::nanoseconds grace, int code) {
  try {
    std::thread([grace, code] {
      std::this_thread::sleep_for(grace);
      std::_Exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the exit posted to the main thread still comes when it is free.
  }
}

}  // namespace platform
