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

std::optional<ObjectID> defaultInput() {
  return audioProp(platform::systemObject, platform::selector::defaultInputDevice, ObjectID{0});
}

std::optional<ObjectID> realInsteadOf(ObjectID def) {
  std::uint32_t type = transportOf(def);
  namespace t = platform::transport;
  if (type != t::unknown && type != t::aggregate && type != t::virtualDevice) return std::nullopt;

  std::vector<ObjectID> candidates;
  for (ObjectID device : allDevices()) {
    if (device == def) continue;
    if (inputChannels(device) > 0) candidates.push_back(device);
  }
  if (auto builtIn = firstOfTransport(candidates, {t::builtIn})) return builtIn;
  return firstOfTransport(candidates, {t::bluetoothLE, t::bluetooth, t::usb});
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
  auto def = defaultInput();
  if (!def) return std::nullopt;
  return realInsteadOf(*def);
}

// The default input is read once, and something else is always read after it:
// a backend may answer a list read that follows the default at once from the
// same look at the system.
MicChoice chooseMic(const std::string& wantedUID) {
  auto def = defaultInput();
  if (auto wanted = micByUID(wantedUID)) return {*wanted, def && *def == *wanted, true};
  if (!def) {
    // Followed blind, a default that cannot be read can only be a monitor when
    // the inputs listed are all monitors.
    bool input = false, microphone = false;
    for (ObjectID device : allDevices()) {
      if (inputChannels(device) <= 0) continue;
      input = true;
      if (!isMonitor(device)) microphone = true;
    }
    if (input && !microphone) return {};
    return {platform::unknownObject, true};
  }
  if (auto real = realInsteadOf(*def)) return {*real, false};
  // A default of 0 is no device: what Core Audio answers when no device has
  // input. Then any input that is a microphone, else none, as for a monitor.
  if (*def != platform::unknownObject && !isMonitor(*def)) return {*def, true};
  for (ObjectID device : allDevices()) {
    if (device != *def && inputChannels(device) > 0 && !isMonitor(device)) return {device, false};
  }
  return {};
}

}  // namespace devices
