#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/platform.h"

namespace devices {

using platform::ObjectID;

// The system's default input device; 0 when it cannot be read.
ObjectID defaultMic();
// Every audio device, in the platform's order; empty when the list cannot be read.
std::vector<ObjectID> allDevices();
// Input channels summed over the device's input streams; 0 when unreadable.
std::int64_t inputChannels(ObjectID device);
// Whether the device carries what the machine plays rather than a microphone's
// sound; false when unreadable.
bool isMonitor(ObjectID device);
// A string property in the global scope; empty when unreadable.
std::string deviceString(ObjectID device, std::uint32_t selector);

// Reads one fixed-size property into a copy of `value`; none when the read fails,
// whatever the platform wrote into the copy.
template <typename T>
std::optional<T> audioProp(ObjectID object, std::uint32_t selector, T value,
                           std::uint32_t scope = platform::scope::global) {
  static_assert(std::is_trivially_copyable_v<T>, "a property is plain data");
  static_assert(sizeof(T) <= UINT32_MAX, "a property's size fits in 32 bits");
  platform::PropertyAddress address{selector, scope, platform::mainElement};
  T buffer = value;
  auto size = static_cast<std::uint32_t>(sizeof(T));
  if (platform::services().hardware->propertyData(object, address, size, &buffer) !=
      platform::noErr) {
    return std::nullopt;
  }
  return buffer;
}

}  // namespace devices
