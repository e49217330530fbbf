#pragma once
#include <optional>

#include "platform/audio_hardware.h"
#include "platform/linux/pulse.h"

namespace linuxbackend {

// Object identifiers for the server's devices: sources and sinks keep apart by
// parity, and none is 0 (no device) or 1 (the system object).
constexpr platform::ObjectID sourceID(std::uint32_t index) { return 2 + 2 * index; }
constexpr platform::ObjectID sinkID(std::uint32_t index) { return 3 + 2 * index; }

// The hardware property queries, answered by the sound server. Nothing is cached.
class PulseHardware : public platform::AudioHardware {
 public:
  explicit PulseHardware(Pulse& pulse) : pulse_(pulse) {}
  platform::Status propertyDataSize(platform::ObjectID object,
                                    const platform::PropertyAddress& address,
                                    std::uint32_t& size) override;
  platform::Status propertyData(platform::ObjectID object, const platform::PropertyAddress& address,
                                std::uint32_t& size, void* data) override;

  // The device behind an identifier, asked of the server now.
  std::optional<PulseDevice> device(platform::ObjectID object);

 private:
  Pulse& pulse_;
};

}  // namespace linuxbackend
