// How a source's properties map to a transport type. Properties decide, not flags;
// the first row that matches wins.
//
// | the source                                              | transport    |
// |---------------------------------------------------------|--------------|
// | a monitor of a sink (or device.class "monitor")         | virtual      |
// | device.class "filter" (echo cancellation, remapping)    | aggregate    |
// | device.class "sound", device.bus "usb"                  | USB          |
// | device.class "sound", device.bus "bluetooth", LE audio  | Bluetooth LE |
// | device.class "sound", device.bus "bluetooth"            | Bluetooth    |
// | device.class "sound", bus pci, isa or platform,         | built-in     |
// |   or device.form_factor "internal"                      |              |
// | device.class "sound", anything else                     | 0            |
// | no device.class: made from another device (remap,      | aggregate    |
// |   echo-cancel, or device.master_device set)             |              |
// | no device.class: anything else (null, pipe sources)     | virtual      |
// | any other device.class                                  | 0            |
#include <cstring>
#include <string_view>

#include "platform/audio_hardware.h"
#include "platform/linux/pulse/pulse.h"

namespace linuxbackend {
namespace {

std::string_view prop(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? std::string_view(v) : std::string_view();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

bool isMonitor(const pa_source_info& s) {
  return s.monitor_of_sink != PA_INVALID_INDEX ||
         prop(s.proplist, PA_PROP_DEVICE_CLASS) == "monitor";
}

std::uint32_t transportOf(const pa_source_info& s) {
  namespace t = platform::transport;
  const pa_proplist* p = s.proplist;
  std::string_view cls = prop(p, PA_PROP_DEVICE_CLASS);
  if (isMonitor(s)) return t::virtualDevice;
  if (cls == "filter") return t::aggregate;
  if (cls == "sound") {
    std::string_view bus = prop(p, PA_PROP_DEVICE_BUS);
    if (bus == "usb") return t::usb;
    if (bus == "bluetooth") {
      std::string_view profile = prop(p, "bluetooth.protocol");
      std::string_view api = prop(p, "api.bluez5.profile");
      bool le = contains(profile, "bap") || contains(profile, "le_audio") || contains(api, "bap");
      return le ? t::bluetoothLE : t::bluetooth;
    }
    if (bus == "pci" || bus == "isa" || bus == "platform" ||
        prop(p, PA_PROP_DEVICE_FORM_FACTOR) == "internal") {
      return t::builtIn;
    }
    return t::unknown;
  }
  if (cls.empty()) {
    std::string_view driver = s.driver ? std::string_view(s.driver) : std::string_view();
    if (contains(driver, "remap") || contains(driver, "echo-cancel") ||
        !prop(p, PA_PROP_DEVICE_MASTER_DEVICE).empty()) {
      return t::aggregate;
    }
    return t::virtualDevice;
  }
  return t::unknown;
}

}  // namespace linuxbackend
