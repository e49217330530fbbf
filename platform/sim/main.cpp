// vn-speech on a simulated machine in real time, for process-level tests: both
// permissions granted, a recogniser for the default language and, unless the
// first argument names none, one built-in microphone that hears silence.
#include <cstdlib>
#include <cstring>

#include "host/process_setup.h"
#include "host/startup.h"
#include "platform/platform.h"
#include "platform/sim/sim_audio.h"
#include "platform/sim/sim_speech.h"

// The real main loop, clock and process exit of the machine it runs on.
#ifdef __APPLE__
#include "platform/macos/main_loop.h"
namespace backend {
using namespace macbackend;
using Loop = MainRunLoop;
}  // namespace backend
#else
#include "platform/linux/main_loop.h"
namespace backend {
using namespace linuxbackend;
using Loop = AsioLoop;
}  // namespace backend
#endif

int main(int argc, char** argv) {
  host::setUpProcess();
  static backend::SteadyClock clock;
  static backend::Loop loop;
  static backend::RealProcess process;
  static sim::SimPermissions permissions;
  static sim::SimSpeech speech;
  static sim::SimHardware hardware(loop);
  static sim::SimAudio audio(hardware);
  permissions.mode = sim::SimPermissions::Mode::onThread;
#ifndef VN_SIM_NO_MIC
  sim::SimDevice mic;
  mic.id = 40;
  mic.uid = "sim-builtin";
  mic.name = "Micrófono integrado";
  mic.inputStreams = {1};
  mic.transport = platform::transport::builtIn;
  hardware.devices.push_back(mic);
  hardware.defaultInput = 40;
  audio.pumpOnThread(std::chrono::milliseconds(64));
#endif
  platform::install({&clock, &loop, &process, &permissions, &speech, &hardware, &audio});
  return host::run(argc, argv);
}
