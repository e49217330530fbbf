#pragma once
#include <optional>
#include <string>

#include "devices/properties.h"

namespace devices {

// The first device with input whose UID equals `uid` exactly; none for an empty UID.
std::optional<ObjectID> micByUID(const std::string& uid);
// A real microphone to use when the default input is aggregate, virtual or of
// unknown transport; none when the default is real or no replacement exists.
std::optional<ObjectID> realMicInstead();

}  // namespace devices
