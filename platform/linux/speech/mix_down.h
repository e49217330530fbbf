#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/audio_buffer.h"

namespace linuxbackend {

// Mixes frames [from, from + count) of `buffer` down to mono 16-bit samples in
// `out`: every channel heard, what is not finite becomes silence, loud sound
// saturates. Real-time safe: no allocation, no lock.
void mixDown(const platform::AudioBuffer& buffer, std::size_t from, std::size_t count,
             std::int16_t* out);

}  // namespace linuxbackend
