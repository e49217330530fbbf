#include "devices/properties.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace devices {
namespace {
platform::AudioHardware& hardware() { return *platform::services().hardware; }
}  // namespace

ObjectID defaultMic() {
  return audioProp(platform::systemObject, platform::selector::defaultInputDevice, ObjectID{0})
      .value_or(0);
}

std::vector<ObjectID> allDevices() {
  platform::PropertyAddress address{platform::selector::devices, platform::scope::global,
                                    platform::mainElement};
  std::uint32_t size = 0;
  if (hardware().propertyDataSize(platform::systemObject, address, size) != platform::noErr) {
    return {};
  }
  std::size_t count = size / sizeof(ObjectID);
  if (count == 0) return {};
  std::vector<ObjectID> list(count, 0);
  auto offered = static_cast<std::uint32_t>(count * sizeof(ObjectID));
  if (hardware().propertyData(platform::systemObject, address, offered, list.data()) !=
      platform::noErr) {
    return {};
  }
  return list;
}

std::int64_t inputChannels(ObjectID device) {
  platform::PropertyAddress address{platform::selector::streamConfiguration, platform::scope::input,
                                    platform::mainElement};
  std::uint32_t size = 0;
  if (hardware().propertyDataSize(device, address, size) != platform::noErr || size == 0) return 0;
  const std::uint32_t allocated = size;
  // Zero-filled and suitably aligned for the records it holds.
  auto bytes = std::make_unique<std::uint64_t[]>((allocated + 7) / 8);
  std::uint32_t written = allocated;
  if (hardware().propertyData(device, address, written, bytes.get()) != platform::noErr) return 0;

  // Bounded by what was allocated: the size reported back is the platform's word, and
  // the buffer count may claim more records than the buffer holds.
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.get());
  std::uint32_t count = 0;
  if (allocated >= sizeof(count)) std::memcpy(&count, raw, sizeof(count));
  std::size_t room =
      allocated > platform::streamBuffersOffset ? allocated - platform::streamBuffersOffset : 0;
  std::size_t usable = std::min<std::size_t>(count, room / sizeof(platform::StreamBuffer));
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < usable; ++i) {
    platform::StreamBuffer record;
    std::memcpy(&record, raw + platform::streamBuffersOffset + i * sizeof(platform::StreamBuffer),
                sizeof(record));
    if (__builtin_add_overflow(sum, static_cast<std::int64_t>(record.channels), &sum)) {
      std::abort();  // cannot happen with a list that fits in memory
    }
  }
  return sum;
}

bool isMonitor(ObjectID device) {
  return audioProp(device, platform::selector::isMonitor, std::uint32_t{0}).value_or(0) != 0;
}

std::string deviceString(ObjectID device, std::uint32_t selector) {
  auto ref = audioProp(device, selector, static_cast<platform::HardwareString*>(nullptr));
  if (!ref || *ref == nullptr) return {};
  std::string copy = (*ref)->text;
  platform::releaseHardwareString(*ref);
  return copy;
}

}  // namespace devices
