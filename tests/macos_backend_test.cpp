// The macOS backend on a real Mac: the hardware layer itself, and vn-speech run
// through pipes as the host runs it. The logic is tested on the simulated machine.
// Nothing here needs a microphone, nor a prompt answered: the listening runs end
// as a host expects wherever start-up has got to (a hosted runner may have no
// input device, and its permissions are granted before the tests, or not at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "child_process.h"
#include "devices/properties.h"
#include "devices/selection.h"
#include "platform/macos/core_audio_hardware.h"
#include "platform/platform.h"
#include "platform/unicode.h"

namespace {
using nlohmann::json;
using test::ChildProcess;

void installHardware() {
  static macbackend::CoreAudioHardware hardware;
  platform::Services services;
  services.hardware = &hardware;
  platform::install(services);
}

// "stop" written at once may come after start-up has ended for want of a device
// or a permission: 0, or 2, 3 or 4 after its own error line; never a signal.
// That proves a clean end, never that anything was heard: .ci/listen-once.sh
// is what must hear.
void expectEndsAsAHostExpects(ChildProcess& child, const std::string& what) {
  const std::string out = child.readRest();
  const int code = child.wait();
  EXPECT_EQ(child.errors(), "") << what;
  if (code == 0) return;
  static const std::map<int, std::string> errorLine = {{2, R"({"error":"language-not-supported"})"},
                                                       {3, R"({"error":"not-allowed"})"},
                                                       {4, R"({"error":"audio-capture"})"}};
  auto expected = errorLine.find(code);
  ASSERT_NE(expected, errorLine.end()) << what << ": exit " << code << " (negative: a signal)";
  std::string last;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) last = line;
  EXPECT_EQ(last, expected->second) << what;
}

json listed() {
  ChildProcess child({VN_SPEECH, "--list"});
  auto line = child.readLine();
  EXPECT_EQ(child.wait(), 0);
  return line ? json::parse(*line) : json();
}

TEST(MacHardware, AnswersTheDefaultInputDeviceAndItsUID) {
  installHardware();

  platform::ObjectID mic = devices::defaultMic();
  if (mic == platform::unknownObject) GTEST_SKIP() << "this Mac has no input device";
  EXPECT_GT(devices::inputChannels(mic), 0);
  EXPECT_FALSE(devices::deviceString(mic, platform::selector::deviceUID).empty());
  auto all = devices::allDevices();
  EXPECT_NE(std::find(all.begin(), all.end(), mic), all.end());
}

TEST(MacProcess, ListPrintsOneValidLineAndExitsZero) {
  ChildProcess child({VN_SPEECH, "--list"});
  auto line = child.readLine();
  ASSERT_TRUE(line);
  json list = json::parse(*line);
  ASSERT_TRUE(list["mics"].is_array());
  for (const auto& mic : list["mics"]) {
    EXPECT_TRUE(mic["uid"].is_string());
    EXPECT_TRUE(mic["name"].is_string());
    EXPECT_TRUE(mic["default"].is_boolean());
  }
  EXPECT_EQ(child.readRest(), "");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}

// The list is the hardware's input devices, the default among them marked.
TEST(MacHardware, TheListIsTheInputDevicesOfTheHardware) {
  installHardware();
  std::set<std::string> inputs;
  for (platform::ObjectID d : devices::allDevices()) {
    if (devices::inputChannels(d) > 0) {
      inputs.insert(devices::deviceString(d, platform::selector::deviceUID));
    }
  }
  json list = listed();
  ASSERT_TRUE(list["mics"].is_array());
  int defaults = 0;
  for (const auto& mic : list["mics"]) {
    EXPECT_TRUE(inputs.count(mic["uid"].get<std::string>())) << mic.dump();
    if (mic["default"].get<bool>()) {
      ++defaults;
      EXPECT_EQ(mic["uid"],
                devices::deviceString(devices::defaultMic(), platform::selector::deviceUID));
    }
  }
  EXPECT_LE(defaults, 1);
}

TEST(MacHardware, AMissingUIDNamesNoDevice) {
  installHardware();
  EXPECT_EQ(devices::micByUID("vn-speech: no such device"), std::nullopt);
  EXPECT_EQ(devices::micByUID(""), std::nullopt);
}

// The system's own normalisation: canonically equivalent UIDs compose alike.
TEST(MacUnicode, ComposesWithTheSystemsNormalisation) {
  EXPECT_EQ(platform::composed("Mic\xC3\xA9"), "Mic\xC3\xA9");   // precomposed stays
  EXPECT_EQ(platform::composed("Mice\xCC\x81"), "Mic\xC3\xA9");  // e + combining acute
  EXPECT_EQ(platform::composed(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(platform::composed("bad \xFF bytes"), "bad \xFF bytes");  // not UTF-8: as it is
}

// Options after the second argument: listed by --help, unknown ones ignored, and a
// missing microphone is no error; "stop" ends each run with 0 whatever start-up
// has reached.
TEST(MacProcess, OptionsAndAMissingMicrophoneEndCleanlyWhenToldStopAtOnce) {
  ChildProcess help({VN_SPEECH, "--help"});
  std::string usage = help.readRest();
  EXPECT_NE(usage.find("--on-device"), std::string::npos);
  EXPECT_NE(usage.find("--echo-cancel"), std::string::npos);
  EXPECT_EQ(help.wait(), 0);
  EXPECT_EQ(help.errors(), "");

  const std::vector<std::vector<std::string>> runs = {
      {VN_SPEECH, "en-US", "", "--no-such-option", "plain-word"},
      {VN_SPEECH, "en-US", "vn-speech: no such device"},
  };
  for (const auto& argv : runs) {
    ChildProcess child(argv);
    child.write("stop\n");
    expectEndsAsAHostExpects(child, argv[2]);
  }
}

// Whatever start-up has reached, "stop" ends the process with 0, unless start-up
// ended it first as a host expects; whether it listened is not asked here.
TEST(MacProcess, ToldStopAtOnceEndsCleanlyWhetherOrNotItListened) {
  ChildProcess child({VN_SPEECH, "en-US"});
  child.write("stop\n");
  expectEndsAsAHostExpects(child, "en-US");
}

}  // namespace
