#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/linux/pulse/pulse.h"
#include "platform/run_loop.h"

namespace linuxbackend {

// Object identifiers for the server's devices: sources and sinks keep apart by
// parity, and none is 0 (no device) or 1 (the system object).
constexpr platform::ObjectID sourceID(std::uint32_t index) { return 2 + 2 * index; }
constexpr platform::ObjectID sinkID(std::uint32_t index) { return 3 + 2 * index; }

// The hardware property queries, answered by the sound server. Reading the device
// list or the default input asks the server again for everything at once (its
// defaults, sources and sinks: three requests, one round trip); the properties of
// each device are then answered from that answer, so every capture start chooses
// from fresh answers at the cost of a round trip per read of the list, not one per
// property. The default input read right before the list (nothing read between,
// as the listing does) is one look at the server: the two then also agree.
//
// Changes of the device list come from the capture engines' connections, which
// subscribe to the server's source events: a capture keeps its connection open
// and, while the server is away, tries it again at every restart. Without a main
// loop nobody is told.
class PulseHardware : public platform::AudioHardware {
 public:
  explicit PulseHardware(Pulse& pulse, platform::MainLoop* main = nullptr)
      : pulse_(pulse), main_(main) {}
  platform::Status propertyDataSize(platform::ObjectID object,
                                    const platform::PropertyAddress& address,
                                    std::uint32_t& size) override;
  platform::Status propertyData(platform::ObjectID object, const platform::PropertyAddress& address,
                                std::uint32_t& size, void* data) override;
  void observeDeviceList(std::function<void()> onMain) override;
  // Any thread: posts a device-list change to the observers.
  void devicesChanged();

  // The device behind an identifier: from the last answer, or asked of the server
  // when there is none yet.
  std::optional<PulseDevice> device(platform::ObjectID object);

 private:
  bool refresh();
  Pulse& pulse_;
  platform::MainLoop* main_;
  std::mutex observersMutex_;
  std::vector<std::function<void()>> observers_;
  std::optional<PulseSnapshot> snapshot_;
  // The list's size was just read: the read of the list that follows is the same
  // read, answered from the same answer.
  bool listSized_ = false;
  // The default input was the last read, and it was answered.
  bool defaultRead_ = false;
};

}  // namespace linuxbackend
