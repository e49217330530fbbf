// vn-speech on Linux: the sound server's microphones and an embedded recogniser.
#include "host/process_setup.h"
#include "host/startup.h"
#include "platform/linux/lazy_speech.h"
#include "platform/linux/main_loop.h"
#include "platform/linux/permissions.h"
#include "platform/linux/pulse/pulse_audio.h"
#include "platform/linux/pulse/pulse_hardware.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  host::setUpProcess();
  // Never destroyed: the process ends through exit, with nothing torn down.
  auto* clock = new linuxbackend::SteadyClock;
  auto* loop = new linuxbackend::AsioLoop;
  auto* process = new linuxbackend::RealProcess;
  auto* permissions = new linuxbackend::GrantedPermissions;
  auto* speech = new linuxbackend::LazySpeech;
  auto* pulse = new linuxbackend::Pulse(false);  // queries run on the calling thread
  auto* hardware = new linuxbackend::PulseHardware(*pulse, loop);
  auto* audio = new linuxbackend::PulseAudio(*hardware);
  platform::install({clock, loop, process, permissions, speech, hardware, audio});
  return host::run(argc, argv);
}
