#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using ObjectID = std::uint32_t;
using Status = std::int32_t;
inline constexpr Status noErr = 0;
inline constexpr ObjectID unknownObject = 0;
inline constexpr ObjectID systemObject = 1;

// A four-character code, first character in the most significant byte.
constexpr std::uint32_t fourCC(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

namespace selector {
inline constexpr std::uint32_t defaultInputDevice = fourCC("dIn ");
inline constexpr std::uint32_t devices = fourCC("dev#");
inline constexpr std::uint32_t streamConfiguration = fourCC("slay");
inline constexpr std::uint32_t deviceUID = fourCC("uid ");
inline constexpr std::uint32_t name = fourCC("lnam");
inline constexpr std::uint32_t transportType = fourCC("tran");
// Whether an input is what the machine plays (a monitor of an output), as a
// non-zero std::uint32_t; a system without such inputs answers 0.
inline constexpr std::uint32_t isMonitor = fourCC("vmon");
}  // namespace selector

namespace scope {
inline constexpr std::uint32_t global = fourCC("glob");
inline constexpr std::uint32_t input = fourCC("inpt");
}  // namespace scope

inline constexpr std::uint32_t mainElement = 0;

namespace transport {
inline constexpr std::uint32_t unknown = 0;
inline constexpr std::uint32_t aggregate = fourCC("grup");
inline constexpr std::uint32_t virtualDevice = fourCC("virt");
inline constexpr std::uint32_t builtIn = fourCC("bltn");
inline constexpr std::uint32_t bluetoothLE = fourCC("blea");
inline constexpr std::uint32_t bluetooth = fourCC("blue");
inline constexpr std::uint32_t usb = fourCC("usb ");
}  // namespace transport

struct PropertyAddress {
  std::uint32_t selector = 0;
  std::uint32_t scope = 0;
  std::uint32_t element = 0;
};

// A string handed back by a string property: owned by the caller, who copies it
// and releases it at once.
struct HardwareString {
  std::string text;
};
inline HardwareString* makeHardwareString(std::string text) {
  return new HardwareString{std::move(text)};
}
inline void releaseHardwareString(HardwareString* s) { delete s; }

// Layout of the input stream configuration: a count, then that many records.
struct StreamBuffer {
  std::uint32_t channels;
  std::uint32_t byteSize;
  void* data;
};
struct StreamConfigurationHeader {
  std::uint32_t bufferCount;
};
inline constexpr std::size_t streamBuffersOffset = alignof(StreamBuffer);

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  // Byte size of the property's current value.
  virtual Status propertyDataSize(ObjectID object, const PropertyAddress& address,
                                  std::uint32_t& size) = 0;
  // Copies the value into `data`; on entry `size` is the bytes that `data` offers.
  virtual Status propertyData(ObjectID object, const PropertyAddress& address, std::uint32_t& size,
                              void* data) = 0;
  // `onMain` runs on the main queue after the device list or the default input
  // changed; a burst of changes may come as one call or as several, and a call
  // may come with nothing changed. Never removed.
  virtual void observeDeviceList(std::function<void()> onMain) = 0;
};

}  // namespace platform
