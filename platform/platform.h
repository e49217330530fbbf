#pragma once
#include "platform/audio_engine.h"
#include "platform/audio_hardware.h"
#include "platform/clock.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/run_loop.h"
#include "platform/speech.h"

namespace platform {

// The services the core calls. A backend fills one in and installs it before
// anything else runs.
struct Services {
  Clock* clock = nullptr;
  MainLoop* loop = nullptr;
  Process* process = nullptr;
  Permissions* permissions = nullptr;
  Speech* speech = nullptr;
  AudioHardware* hardware = nullptr;
  Audio* audio = nullptr;
};

void install(const Services& services);
const Services& services();

inline Stamp now() { return services().clock->now(); }

}  // namespace platform
