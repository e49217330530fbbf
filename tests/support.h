#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/emit.h"
#include "host/startup.h"
#include "listener/listener.h"
#include "platform/sim/machine.h"

namespace test {

using namespace std::chrono_literals;
using nlohmann::json;

// Captures what emit writes, for the life of the object.
class Output {
 public:
  Output();
  ~Output();
  std::string text();
  std::vector<std::string> lines();
  std::vector<json> messages();  // every line parsed as JSON

 private:
  std::FILE* file_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

// A simulated machine with captured output and the host globals reset.
class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;

  // Runs the entry point with these arguments (program path added).
  void runMain(std::vector<std::string> args);
  // The audio-state values the host has seen, in order.
  std::vector<std::string> audioStates();
  // Transcript messages as "text" or "text!" for finals.
  std::vector<std::string> transcripts();
  std::optional<int> exitCode() { return m.loop.exitCode(); }

  sim::Machine m;
  Output out;
};

// A built-in microphone, and a pump that delivers 1024-frame buffers every 64 ms.
void addBuiltInMic(sim::Machine& m, sim::ObjectID id = 40);

}  // namespace test
