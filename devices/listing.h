#pragma once

namespace devices {

// Writes the microphone list message: every device with input and a readable UID.
void listMics();

}  // namespace devices
