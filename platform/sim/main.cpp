// vn-speech on a simulated machine in real time, for process-level tests: both
// permissions granted, a recogniser for the default language and, unless the
// first argument names none, one built-in microphone that hears silence. With
// "--sim-speaks" among the options the recogniser hears talk without a pause, and
// ends it with the last word when its audio ends; with "--sim-sentences" every
// fifth word ends the utterance; with
// "--sim-fail=not-allowed|language-not-supported|audio-capture" start-up fails so.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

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

namespace {

// From the recogniser's own thread, as results come: a new word every 10 ms, each a
// partial result of the open request. The recogniser is taken on the main thread,
// once start-up has made it.
[[noreturn]] void speak(platform::MainLoop& loop, sim::SimSpeech& speech, bool sentences) {
  std::mutex mutex;
  std::shared_ptr<sim::SimRecognizer> recognizer;
  std::shared_ptr<sim::SimTask> ended;
  std::string said;
  for (long word = 0;; ++word) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::shared_ptr<sim::SimRecognizer> rec;
    {
      std::lock_guard guard(mutex);
      rec = recognizer;
    }
    if (!rec) {
      loop.post([&] {
        std::lock_guard guard(mutex);
        if (!speech.made.empty()) recognizer = speech.made.back();
      });
      continue;
    }
    auto task = rec->lastTask();
    if (!task || task == ended) continue;
    auto* request = dynamic_cast<sim::SimRequest*>(task->request.get());
    if (request != nullptr && request->ended) {  // its audio ended: the last word is final
      ended = task;
      task->final(said);
      continue;
    }
    said = "word " + std::to_string(word);
    if (sentences && word % 5 == 4) {
      task->final(said);
    } else {
      task->partial(said);
    }
  }
}

bool hasOption(int argc, char** argv, std::string_view option) {
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == option) return true;
  }
  return false;
}

}  // namespace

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
  if (!hasOption(argc, argv, "--sim-fail=audio-capture")) {
    sim::SimDevice mic;
    mic.id = 40;
    mic.uid = "sim-builtin";
    mic.name = "Micrófono integrado";
    mic.inputStreams = {1};
    mic.transport = platform::transport::builtIn;
    hardware.devices.push_back(mic);
    hardware.defaultInput = 40;
    audio.pumpOnThread(std::chrono::milliseconds(64));
  }
#endif
  if (hasOption(argc, argv, "--sim-fail=not-allowed")) permissions.granted = false;
  if (hasOption(argc, argv, "--sim-fail=language-not-supported")) speech.defaultAvailable.reset();
  platform::install({&clock, &loop, &process, &permissions, &speech, &hardware, &audio});
  const bool sentences = hasOption(argc, argv, "--sim-sentences");
  if (sentences || hasOption(argc, argv, "--sim-speaks")) {
    std::thread([sentences] { speak(loop, speech, sentences); }).detach();
  }
  return host::run(argc, argv);
}
