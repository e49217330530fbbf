#include "platform/sim/machine.h"

#include <algorithm>

namespace sim {

Machine::Machine() { platform::install(services()); }

Machine::~Machine() {
  audio.stopPump();  // its thread reads the clock through the platform
  platform::install({});
}

platform::Services Machine::services() {
  return {&clock, &loop, &process, &permissions, &speech, &hardware, &audio};
}

SimDevice& Machine::addDevice(ObjectID id, std::string uid, std::string name,
                              std::uint32_t transport, std::uint32_t channels) {
  SimDevice d;
  d.id = id;
  d.uid = std::move(uid);
  d.name = std::move(name);
  if (channels > 0) d.inputStreams = {channels};
  d.transport = transport;
  hardware.devices.push_back(d);
  hardware.devicesChanged();
  return hardware.devices.back();
}

void Machine::removeDevice(ObjectID id) {
  std::erase_if(hardware.devices, [id](const SimDevice& d) { return d.id == id; });
  // As Core Audio: with no device that has input, the default input is object 0.
  const bool inputLeft = std::any_of(hardware.devices.begin(), hardware.devices.end(),
                                     [](const SimDevice& d) { return !d.inputStreams.empty(); });
  if (!inputLeft) hardware.defaultInput = 0;
  hardware.devicesChanged();
}

}  // namespace sim
