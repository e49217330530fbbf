#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/run_loop.h"

namespace sim {

using platform::ObjectID;

struct SimDevice {
  ObjectID id = 0;
  std::optional<std::string> uid;           // none: the read succeeds with a null string
  std::optional<std::string> name;          // likewise
  std::vector<std::uint32_t> inputStreams;  // channels per input stream
  std::uint32_t transport = 0;
  bool monitor = false;  // what the machine plays, not a microphone
};

// What can go wrong with one property of one object.
// Called with the name of an operation as it begins, so that a test can make it
// throw as a platform service might (no memory, no thread, a file system error).
using Thrower = std::function<void(std::string_view operation)>;

enum class Fault {
  sizeFails,       // the size query fails
  readFails,       // the read fails
  readFailsDirty,  // the read writes into the buffer, then fails
  shrinks,         // the device list loses its last entry between size and read
  overcounts,      // a stream configuration's buffer count claims more records than it holds
  overreports,     // ... and the read reports back more bytes than it was offered
};

// A scripted machine's audio hardware: a device table, a default input and faults.
class SimHardware : public platform::AudioHardware {
 public:
  explicit SimHardware(platform::MainLoop& main) : main_(main) {}

  std::vector<SimDevice> devices;
  ObjectID defaultInput = 0;

  void inject(ObjectID object, std::uint32_t selector, Fault fault) {
    faults[{object, selector}] = fault;
  }
  void clearFaults() { faults.clear(); }
  SimDevice* find(ObjectID id);

  platform::Status propertyDataSize(ObjectID object, const platform::PropertyAddress& address,
                                    std::uint32_t& size) override;
  platform::Status propertyData(ObjectID object, const platform::PropertyAddress& address,
                                std::uint32_t& size, void* data) override;
  void observeDeviceList(std::function<void()> onMain) override;

  // Posts a device-list change to the observers, as the platform does after a
  // device comes or goes or the default input moves.
  void devicesChanged();

  // Every call, in order: (object, selector, isSizeQuery).
  std::vector<std::tuple<ObjectID, std::uint32_t, bool>> calls;

 private:
  std::optional<Fault> faultOf(ObjectID object, std::uint32_t selector) const;
  std::vector<unsigned char> streamConfiguration(const SimDevice& d) const;
  std::map<std::pair<ObjectID, std::uint32_t>, Fault> faults;
  platform::MainLoop& main_;
  std::vector<std::function<void()>> observers_;
};

}  // namespace sim
