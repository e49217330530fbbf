#pragma once
#include "platform/audio_hardware.h"

namespace macbackend {

// The hardware property queries, straight over the Core Audio hardware layer.
// Any thread; nothing is cached.
class CoreAudioHardware : public platform::AudioHardware {
 public:
  platform::Status propertyDataSize(platform::ObjectID object,
                                    const platform::PropertyAddress& address,
                                    std::uint32_t& size) override;
  platform::Status propertyData(platform::ObjectID object, const platform::PropertyAddress& address,
                                std::uint32_t& size, void* data) override;
};

}  // namespace macbackend
