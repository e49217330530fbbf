#pragma once
#include "platform/audio_hardware.h"

namespace macbackend {

// The hardware property queries, straight over the Core Audio hardware layer.
// Any thread; nothing is cached. Changes of the device list and of the default
// input come from listeners on the system object, on the main queue.
class CoreAudioHardware : public platform::AudioHardware {
 public:
  platform::Status propertyDataSize(platform::ObjectID object,
                                    const platform::PropertyAddress& address,
                                    std::uint32_t& size) override;
  platform::Status propertyData(platform::ObjectID object, const platform::PropertyAddress& address,
                                std::uint32_t& size, void* data) override;
  void observeDeviceList(std::function<void()> onMain) override;
};

}  // namespace macbackend
