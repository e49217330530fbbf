// Any thread: plain calls into the hardware layer; the only Objective-C objects
// are the listener blocks.
#include "platform/macos/core_audio_hardware.h"

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace macbackend {
namespace {

// The core names the properties by their four-character codes; these are the
// same codes under the hardware layer's names.
static_assert(platform::selector::defaultInputDevice == kAudioHardwarePropertyDefaultInputDevice);
static_assert(platform::selector::devices == kAudioHardwarePropertyDevices);
static_assert(platform::selector::streamConfiguration == kAudioDevicePropertyStreamConfiguration);
static_assert(platform::selector::deviceUID == kAudioDevicePropertyDeviceUID);
static_assert(platform::selector::name == kAudioObjectPropertyName);
static_assert(platform::selector::transportType == kAudioDevicePropertyTransportType);
static_assert(platform::scope::global == kAudioObjectPropertyScopeGlobal);
static_assert(platform::scope::input == kAudioDevicePropertyScopeInput);
static_assert(platform::systemObject == kAudioObjectSystemObject);
static_assert(platform::unknownObject == kAudioObjectUnknown);
static_assert(platform::transport::unknown == kAudioDeviceTransportTypeUnknown);
static_assert(platform::transport::aggregate == kAudioDeviceTransportTypeAggregate);
static_assert(platform::transport::virtualDevice == kAudioDeviceTransportTypeVirtual);
static_assert(platform::transport::builtIn == kAudioDeviceTransportTypeBuiltIn);
static_assert(platform::transport::bluetoothLE == kAudioDeviceTransportTypeBluetoothLE);
static_assert(platform::transport::bluetooth == kAudioDeviceTransportTypeBluetooth);
static_assert(platform::transport::usb == kAudioDeviceTransportTypeUSB);
// The stream configuration is handed through as the hardware writes it.
static_assert(offsetof(AudioBufferList, mBuffers) == platform::streamBuffersOffset);
static_assert(sizeof(AudioBuffer) == sizeof(platform::StreamBuffer));
static_assert(offsetof(AudioBuffer, mNumberChannels) == offsetof(platform::StreamBuffer, channels));

bool isStringProperty(std::uint32_t selector) {
  return selector == kAudioDevicePropertyDeviceUID || selector == kAudioObjectPropertyName;
}

AudioObjectPropertyAddress native(const platform::PropertyAddress& a) {
  return AudioObjectPropertyAddress{a.selector, a.scope, a.element};
}

std::string utf8(CFStringRef text) {
  CFIndex most = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8);
  std::string copy(static_cast<std::size_t>(most) + 1, '\0');
  if (!CFStringGetCString(text, copy.data(), most + 1, kCFStringEncodingUTF8)) return {};
  copy.resize(std::strlen(copy.c_str()));
  return copy;
}

}  // namespace

platform::Status CoreAudioHardware::propertyDataSize(platform::ObjectID object,
                                                     const platform::PropertyAddress& address,
                                                     std::uint32_t& size) {
  AudioObjectPropertyAddress where = native(address);
  UInt32 bytes = 0;
  OSStatus status = AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &bytes);
  size = bytes;
  return status;
}

platform::Status CoreAudioHardware::propertyData(platform::ObjectID object,
                                                 const platform::PropertyAddress& address,
                                                 std::uint32_t& size, void* data) {
  if (address.selector == platform::selector::isMonitor) {
    // A Mac has no input that carries what it plays, short of a loopback driver
    // the user installed on purpose: every input counts as a microphone.
    const std::uint32_t no = 0;
    if (size < sizeof(no)) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, &no, sizeof(no));
    size = sizeof(no);
    return kAudioHardwareNoError;
  }
  AudioObjectPropertyAddress where = native(address);
  if (!isStringProperty(address.selector)) {
    UInt32 bytes = size;
    OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &bytes, data);
    size = bytes;
    return status;
  }
  // A string comes back as a reference the caller owns: copied into our own
  // string and released at once. A null one is handed on as none, which reads
  // as the empty string.
  platform::HardwareString* ours = nullptr;
  if (size < sizeof(ours)) return kAudioHardwareBadPropertySizeError;
  CFStringRef text = nullptr;
  UInt32 bytes = sizeof(text);
  OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &bytes, &text);
  if (status != kAudioHardwareNoError) return status;
  if (text != nullptr) {
    ours = platform::makeHardwareString(utf8(text));
    CFRelease(text);
  }
  std::memcpy(data, &ours, sizeof(ours));
  size = sizeof(ours);
  return kAudioHardwareNoError;
}

void CoreAudioHardware::observeDeviceList(std::function<void()> onMain) {
  // A listener that cannot be added leaves capture where restarts put it.
  for (AudioObjectPropertySelector selector :
       {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice}) {
    AudioObjectPropertyAddress where{selector, kAudioObjectPropertyScopeGlobal,
                                     platform::mainElement};
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &where, dispatch_get_main_queue(),
                                        ^(UInt32, const AudioObjectPropertyAddress*) {
                                          onMain();
                                        });
  }
}

}  // namespace macbackend
