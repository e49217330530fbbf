#include "devices/listing.h"

#include <vector>

#include "devices/properties.h"
#include "host/emit.h"

namespace devices {

void listMics() {
  ObjectID def = defaultMic();
  std::vector<ObjectID> inputs;
  // What the machine plays is no microphone: a host offering this list would
  // let its user pick the speakers. A host that wants one names it by UID.
  for (ObjectID device : allDevices()) {
    if (inputChannels(device) > 0 && !isMonitor(device)) inputs.push_back(device);
  }
  struct Entry {
    std::string uid, name;
    bool isDefault;
  };
  std::vector<Entry> entries;
  for (ObjectID device : inputs) {
    std::string uid = deviceString(device, platform::selector::deviceUID);
    std::string name = deviceString(device, platform::selector::name);
    entries.push_back({std::move(uid), std::move(name), device == def});
  }
  auto mics = host::Message::array();
  for (auto& e : entries) {
    if (e.uid.empty()) continue;
    mics.push_back({{"uid", e.uid}, {"name", e.name}, {"default", e.isDefault}});
  }
  host::emit({{"mics", mics}});
}

}  // namespace devices
