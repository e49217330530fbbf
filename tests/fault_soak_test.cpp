// Random faults one after another against a private sound server, with speech
// between them: microphones unplugged and plugged back, the default switched,
// the server killed and restarted, the server stopped and let go on. After each
// fault the test waits as a host would until the listener has settled, then
// speaks; every utterance must come back as a final.
//
// VN_FAULT_SOAK_SECONDS sets the length per server (60 by default);
// VN_FAULT_SOAK_SEED replays a run (the seed is printed at the start and with
// every failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "models.h"
#include "sound_server.h"
#include "words.h"

namespace {
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::string> mics{"mic_builtin", "mic_usb", "mic_bt"};
const std::vector<std::string> monitors{"feed_builtin.monitor", "feed_usb.monitor",
                                        "feed_bt.monitor"};

long fromEnvironment(const char* name, long otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : otherwise;
}

class FaultSoak : public ::testing::TestWithParam<test::ServerKind> {
 protected:
  void SetUp() override {
    if (auto why = test::unavailable(GetParam()); !why.empty()) GTEST_SKIP() << why;
    server.emplace(GetParam());
  }

  // Reads until nothing more comes for a while and capture is not lost: what a
  // host sees as settled. False when the listener ended or never settled.
  bool settle() {
    std::string audio = "ok";
    for (auto until = Clock::now() + 30s; Clock::now() < until;) {
      auto line = child->readLine(audio == "lost" ? 20000 : 1500);
      if (!line) return audio != "lost" && child->running();
      log.push_back(*line);
      auto m = json::parse(*line);
      if (m.contains("error")) return false;
      if (m.contains("audio")) audio = m["audio"];
    }
    return false;
  }

  // The microphone capture must be on: the default when it is real; for a
  // monitor, the built-in one, else the first other real one the server lists.
  std::string chosen() const {
    if (defaultSource.rfind("mic_", 0) == 0) return defaultSource;
    if (!unplugged.count("mic_builtin")) return "mic_builtin";
    for (const auto& m : order) {
      if (m != "mic_builtin" && !unplugged.count(m)) return m;
    }
    return "";
  }

  // Speaks into the chosen microphone alone; true when the final comes back.
  bool heard() {
    server->play("feed_" + chosen().substr(4), test::goForward);
    while (auto line = child->readLine(8000)) {
      log.push_back(*line);
      auto m = json::parse(*line);
      if (m.contains("error")) return false;
      if (m.contains("final") && m["final"] == true) {
        // Heard, however well: two of its words are more than chance.
        return test::wordsInOrder(test::wordsOf(m["text"]), {"go", "forward", "ten", "meters"}) >=
               2;
      }
    }
    return false;
  }

  // One fault, chosen at random among those that can happen now; what it was.
  std::string fault(std::mt19937& random) {
    auto pick = [&random](const auto& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::vector<std::string> present, gone(unplugged.begin(), unplugged.end());
    std::vector<std::string> unpluggable;  // the default stays: the server would choose anew
    for (const auto& m : mics) {
      if (unplugged.count(m)) continue;
      present.push_back(m);
      if (m != defaultSource) unpluggable.push_back(m);
    }
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0:
        if (present.size() > 1 && !unpluggable.empty()) {  // one real microphone stays
          auto mic = pick(unpluggable);
          server->unplug(mic);
          unplugged.insert(mic);
          return "unplug " + mic;
        }
        [[fallthrough]];
      case 1:
        if (!gone.empty()) {
          auto mic = pick(gone);
          server->replug(mic);
          unplugged.erase(mic);
          order.erase(std::find(order.begin(), order.end(), mic));
          order.push_back(mic);  // listed after the others, as the server numbers it
          return "replug " + mic;
        }
        [[fallthrough]];
      case 2: {
        // A real microphone, or a monitor: a virtual default, for which the
        // listener takes a real microphone.
        auto source =
            std::uniform_int_distribution<int>(0, 2)(random) == 0 ? pick(monitors) : pick(present);
        server->setDefaultSource(source);
        defaultSource = source;
        return "default " + source;
      }
      case 3:
        server->restart();  // back with every microphone
        unplugged.clear();
        order = mics;
        defaultSource = "mic_builtin";
        withoutMuteMicrophone();
        return "restart";
      default: {
        auto stopped =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 1200)(random));
        server->pause();
        std::this_thread::sleep_for(stopped);
        server->resume();
        return "stopped " + std::to_string(stopped.count()) + " ms";
      }
    }
  }

  // A microphone that delivers nothing hears no one; this run is about the others.
  void withoutMuteMicrophone() { ASSERT_EQ(server->unplug("mic_mute"), 0); }

  std::optional<test::SoundServer> server;
  std::string defaultSource = "mic_builtin";
  std::vector<std::string> order = mics;  // real microphones in the server's order
  std::unique_ptr<test::ChildProcess> child;
  std::set<std::string> unplugged;
  std::vector<std::string> log;  // the listener's lines and the faults, in order
};

TEST_P(FaultSoak, EveryUtteranceIsHeardBetweenRandomFaults) {
  const auto seed = static_cast<std::uint32_t>(
      fromEnvironment("VN_FAULT_SOAK_SEED", static_cast<long>(std::random_device()())));
  const auto length = std::chrono::seconds(fromEnvironment("VN_FAULT_SOAK_SECONDS", 60));
  std::cout << "VN_FAULT_SOAK_SEED=" << seed << " on " << test::nameOf(GetParam()) << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  withoutMuteMicrophone();

  child =
      std::make_unique<test::ChildProcess>(std::vector<std::string>{VN_SPEECH, test::lightEnglish});
  ASSERT_EQ(child->readLine(), R"({"audio":"ok"})");
  ASSERT_EQ(child->readLine(), R"({"ready":true})");
  ASSERT_TRUE(heard()) << "before any fault";
  int faults = 0;
  for (auto end = Clock::now() + length; Clock::now() < end; ++faults) {
    std::string what = fault(random);
    log.push_back("# " + what);
    const auto trace = [&] {
      std::ostringstream out;
      out << "seed " << seed << ", fault " << faults + 1 << " (" << what << "):\n";
      for (const auto& l : log) out << "  " << l << "\n";
      return out.str() + child->errors();
    };
    ASSERT_TRUE(settle()) << "the listener did not settle; " << trace();
    ASSERT_TRUE(heard()) << "an utterance into " << chosen() << " went unheard; " << trace();
  }
  std::cout << faults << " faults, every utterance heard" << std::endl;
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(EachServer, FaultSoak, ::testing::ValuesIn(test::serverKinds),
                         test::ServerName());

}  // namespace
