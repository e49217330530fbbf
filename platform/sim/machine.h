#pragma once
#include "platform/platform.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_hardware.h"
#include "platform/sim/sim_loop.h"
#include "platform/sim/sim_speech.h"

namespace sim {

// A whole simulated machine in virtual time, installed as the platform while it
// lives. Out of the box: both permissions granted at once, a recogniser for the
// default language, no audio devices.
struct Machine {
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Adds a device with one input stream of `channels` (0: output only).
  SimDevice& addDevice(ObjectID id, std::string uid, std::string name, std::uint32_t transport,
                       std::uint32_t channels = 1);
  // Unplugs a device; the last one with input takes the default input to 0.
  // Both say that the device list changed.
  void removeDevice(ObjectID id);

  SimClock clock;
  SimLoop loop{clock};
  SimProcess process{loop};
  SimPermissions permissions;
  SimSpeech speech;
  SimHardware hardware{loop};
  SimAudio audio{hardware, &loop};

  platform::Services services();
};

}  // namespace sim
