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

// A test name from a case's description: "stop, with CRLF" gives "StopWithCRLF".
std::string caseName(std::string_view what);

// Names the cases of a parameterised test by the `what` of their parameter, so
// that ctest lists them readably.
struct ByWhat {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return caseName(info.param.what);
  }
};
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
  // How many lines this test had written when the process exited.
  long linesAtExit() { return m.loop.linesAtExit() - linesBefore; }

  sim::Machine m;
  Output out;
  long linesBefore = host::linesWritten();
};

// A running listener on a machine with a built-in microphone that hears sound, its
// request opened at virtual time 0.
class ListenerTest : public SimTest {
 protected:
  ListenerTest();
  void startListening(std::vector<std::string> args = {});
  Listener& listener() { return *host::listener; }
  sim::SimRecognizer& rec() { return *m.speech.made.back(); }
  std::shared_ptr<sim::SimTask> task() { return rec().lastTask(); }
  // Schedules `fn` at a virtual time counted from the machine's start.
  void at(sim::Duration t, std::function<void()> fn) {
    m.loop.at(sim::SimClock::origin + t, std::move(fn));
  }
  platform::Stamp time(sim::Duration t) { return sim::SimClock::origin + t; }
  // Every request opened so far.
  std::size_t requestCount() { return m.speech.requests.size(); }
  // The host's lines after the start-up's two.
  std::vector<std::string> linesAfterStart();
};

// A built-in microphone, and a pump that delivers 1024-frame buffers every 64 ms.
void addBuiltInMic(sim::Machine& m, sim::ObjectID id = 40);

}  // namespace test
