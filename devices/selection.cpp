#include "devices/selection.h"

#include <algorithm>
#include <initializer_list>

#include "platform/unicode.h"

namespace devices {
namespace {

std::uint32_t transportOf(ObjectID device) {
  return audioProp(device, platform::selector::transportType, std::uint32_t{0}).value_or(0);
}

std::optional<ObjectID> firstOfTransport(const std::vector<ObjectID>& candidates,
                                         std::initializer_list<std::uint32_t> types) {
  for (ObjectID device : candidates) {
    std::uint32_t t = transportOf(device);
    if (std::find(types.begin(), types.end(), t) != types.end()) return device;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ObjectID> micByUID(const std::string& uid) {
  if (uid.empty()) return std::nullopt;
  // Canonically equivalent UIDs are the same UID.
  const std::string wanted = platform::composed(uid);
  for (ObjectID device : allDevices()) {
    if (inputChannels(device) <= 0) continue;
    if (platform::composed(deviceString(device, platform::selector::deviceUID)) == wanted) {
      return device;
    }
  }
  return std::nullopt;
}

std::optional<ObjectID> realMicInstead() {
  auto def = audioProp(platform::systemObject, platform::selector::defaultInputDevice, ObjectID{0});
  if (!def) return std::nullopt;
  std::uint32_t type = transportOf(*def);
  namespace t = platform::transport;
  if (type != t::unknown && type != t::aggregate && type != t::virtualDevice) return std::nullopt;

  std::vector<ObjectID> candidates;
  for (ObjectID device : allDevices()) {
    if (device == *def) continue;
    if (inputChannels(device) > 0) candidates.push_back(device);
  }
  if (auto builtIn = firstOfTransport(candidates, {t::builtIn})) return builtIn;
  return firstOfTransport(candidates, {t::bluetoothLE, t::bluetooth, t::usb});
}

}  // namespace devices
