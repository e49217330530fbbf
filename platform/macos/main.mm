// vn-speech on macOS: Core Audio's devices, AVAudioEngine's capture and the
// Speech framework's recogniser.
#include "host/process_setup.h"
#include "host/startup.h"
#include "platform/macos/av_audio.h"
#include "platform/macos/core_audio_hardware.h"
#include "platform/macos/main_loop.h"
#include "platform/macos/permissions.h"
#include "platform/macos/speech.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  host::setUpProcess();
  // Never destroyed: the process ends through exit, with nothing torn down.
  auto* clock = new macbackend::SteadyClock;
  auto* loop = new macbackend::MainRunLoop;
  auto* process = new macbackend::RealProcess;
  auto* permissions = new macbackend::SystemPermissions;
  auto* speech = new macbackend::SFSpeech;
  auto* hardware = new macbackend::CoreAudioHardware;
  auto* audio = new macbackend::AVAudio;
  platform::install({clock, loop, process, permissions, speech, hardware, audio});
  return host::run(argc, argv);
}
