#pragma once
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace test {

// A process's share of the processor, capped through a control group of its own,
// so that its decoder falls behind the audio as on a loaded or slower machine.
class CpuShare {
 public:
  explicit CpuShare(int percent) {
    dir_ = "/sys/fs/cgroup/cpu/vn-speech-test-" + std::to_string(getpid());
    std::error_code ec;
    if (!std::filesystem::create_directory(dir_, ec)) return;
    std::ofstream(dir_ + "/cpu.cfs_period_us") << 100000;
    std::ofstream(dir_ + "/cpu.cfs_quota_us") << percent * 1000;
    ok_ = true;
  }
  ~CpuShare() {
    if (!ok_) return;
    for (int i = 0; i < 100 && rmdir(dir_.c_str()) != 0; ++i) {  // empty once the child is reaped
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  CpuShare(const CpuShare&) = delete;
  CpuShare& operator=(const CpuShare&) = delete;
  bool ok() const { return ok_; }
  void add(int pid) { std::ofstream(dir_ + "/cgroup.procs") << pid; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace test
