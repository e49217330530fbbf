// vn-speech on the real backend, against a private sound server of its own.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "sound_server.h"

namespace {
using nlohmann::json;
using test::ChildProcess;
using test::SoundServer;

// Reads lines until one satisfies `want`; all lines read are kept in `seen`.
bool readUntil(ChildProcess& child, std::vector<std::string>& seen,
               const std::function<bool(const json&)>& want) {
  while (auto line = child.readLine()) {
    seen.push_back(*line);
    if (want(json::parse(*line))) return true;
  }
  return false;
}

bool isFinal(const json& m) { return m.contains("final") && m["final"] == true; }
auto audioIs(const std::string& state) {
  return [state](const json& m) { return m.contains("audio") && m["audio"] == state; };
}

std::string moduleOf(SoundServer& server, const std::string& sourceName) {
  std::string list;
  server.pactl({"list", "short", "modules"}, &list);
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (line.find("source_name=" + sourceName + " ") != std::string::npos) {
      return line.substr(0, line.find('\t'));
    }
  }
  return "";
}

class RealBackend : public ::testing::Test {
 protected:
  // Starts the listener and reads its first two lines.
  std::unique_ptr<ChildProcess> listen(std::vector<std::string> args) {
    args.insert(args.begin(), VN_SPEECH);
    auto child = std::make_unique<ChildProcess>(args);
    EXPECT_EQ(child->readLine(), R"({"audio":"ok"})");
    EXPECT_EQ(child->readLine(), R"({"ready":true})");
    return child;
  }
  SoundServer server;
};

TEST_F(RealBackend, ListShowsEveryInputWithItsUIDNameAndDefault) {
  ChildProcess child({VN_SPEECH, "--list"});
  auto line = child.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
  std::map<std::string, std::pair<std::string, bool>> mics;
  const json list = json::parse(*line);
  for (auto& m : list["mics"]) {
    mics[m["uid"].get<std::string>()] = {m["name"].get<std::string>(), m["default"].get<bool>()};
  }
  using Entry = std::pair<std::string, bool>;
  EXPECT_EQ(mics["mic_builtin"], Entry("Built-in Microphone", true));
  EXPECT_EQ(mics["mic_usb"], Entry("USB Microphone", false));
  EXPECT_EQ(mics["mic_bt"], Entry("Headset Microphone", false));
  EXPECT_EQ(mics["feed_usb.monitor"], Entry("Monitor of feed-usb", false));
  EXPECT_EQ(mics.size(), 6u);  // three microphones, three monitors; no sink
}

TEST_F(RealBackend, VirtualDefaultCapturesTheBuiltInMicrophoneAndTranscribes) {
  server.setDefaultSource("feed_usb.monitor");  // virtual: a real microphone is used
  auto child = listen({"en-US"});
  server.play("feed_builtin", test::goForward);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, isFinal)) << ::testing::PrintToString(seen);
  auto final = json::parse(seen.back());
  EXPECT_EQ(final["text"], "go forward ten meters");
  std::size_t partials = 0;
  for (auto& l : seen) partials += json::parse(l).contains("final") && !isFinal(json::parse(l));
  EXPECT_GE(partials, 2u);
  child->write("stop\n");
  EXPECT_EQ(child->readRest(), "");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->errors(), "");
}

TEST_F(RealBackend, SilenceTurnsSilent) {
  auto child = listen({"en-US"});
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("silent")));
  EXPECT_EQ(seen, std::vector<std::string>{R"({"audio":"silent"})"});
  child->closeInput();
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(RealBackend, UnloadingTheMicrophoneInUseMovesToAnother) {
  auto child = listen({"en-US", "mic_usb"});
  std::string module = moduleOf(server, "mic_usb");
  ASSERT_FALSE(module.empty());
  ASSERT_EQ(server.pactl({"unload-module", module}), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(readUntil(*child, seen, audioIs("ok"))) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"audio":"lost"})", R"({"audio":"ok"})"}));
  server.play("feed_builtin", test::goForward);  // now heard on the default, built-in
  seen.clear();
  ASSERT_TRUE(readUntil(*child, seen, isFinal));
  EXPECT_EQ(json::parse(seen.back())["text"], "go forward ten meters");
  child->write("stop\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST_F(RealBackend, ServerThatStaysDownEndsWithAudioCapture) {
  auto child = listen({"en-US"});
  server.kill();
  EXPECT_EQ(child->readRest(), "{\"audio\":\"lost\"}\n{\"error\":\"audio-capture\"}\n");
  EXPECT_EQ(child->wait(), 4);
  EXPECT_EQ(child->errors(), "");
}

TEST(NoSoundServer, ListIsEmpty) {
  setenv("PULSE_SERVER", "unix:/nonexistent/vn-speech-test", 1);
  ChildProcess child({VN_SPEECH, "--list"});
  EXPECT_EQ(child.readRest(), "{\"mics\":[]}\n");
  EXPECT_EQ(child.wait(), 0);
  unsetenv("PULSE_SERVER");
}

}  // namespace
