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
  ObjectID device = platform::unknownObject;  // unknownObject: not known
  bool followsDefault = false;                // the default input (named or not)
  bool named = false;                         // the wanted microphone, found
  // Nothing to capture from: no device, and not the default input either.
  bool none() const { return device == platform::unknownObject && !followsDefault; }
};
// The wanted microphone when present (whatever it is), else a real one in place
// of a virtual default, else the default input; but never what the machine plays
// unless it is the wanted one: in place of such a default, any other input that
// is not one either, else none. An unreadable default is followed, unless every
// input listed is a monitor.
MicChoice chooseMic(const std::string& wantedUID);

}  // namespace devices
