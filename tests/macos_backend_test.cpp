// The macOS backend on a real Mac: the hardware layer itself, and vn-speech run
// through pipes as the host runs it. The logic is tested on the simulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "devices/properties.h"
#include "platform/macos/core_audio_hardware.h"
#include "platform/platform.h"

namespace {
using nlohmann::json;
using test::ChildProcess;

TEST(MacHardware, AnswersTheDefaultInputDeviceAndItsUID) {
  macbackend::CoreAudioHardware hardware;
  platform::Services services;
  services.hardware = &hardware;
  platform::install(services);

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

// Whatever start-up has reached (a permission prompt may still be open), "stop"
// ends the process with 0.
TEST(MacProcess, ListeningProcessToldStopExitsZero) {
  ChildProcess child({VN_SPEECH, "en-US"});
  child.write("stop\n");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.errors(), "");
}

}  // namespace
