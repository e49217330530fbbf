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

// The microphone a capture start takes now.
struct MicChoice {
  ObjectID device = platform::unknownObject;  // unknownObject: none to take
  bool followsDefault = false;                // the default input (named or not)
  bool named = false;                         // the wanted microphone, found
};
// The wanted microphone when present, else a real one in place of a virtual
// default, else the default input.
MicChoice chooseMic(const std::string& wantedUID);

}  // namespace devices
