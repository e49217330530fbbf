#include "host/startup.h"

#include <cstdio>
#include <cstdlib>

#include "devices/listing.h"
#include "host/control_input.h"
#include "host/emit.h"
#include "listener/listener.h"
#include "platform/platform.h"

namespace host {

std::string lang;
std::string wantedMic;
std::shared_ptr<Listener> listener;

namespace {

std::FILE* controlInput = stdin;

[[noreturn]] void fail(const char* error, int code) {
  emit({{"error", error}});
  platform::services().process->exit(code);
  std::abort();  // exit does not return
}

}  // namespace

void setControlInput(std::FILE* in) { controlInput = in; }

void afterAuthorization(int status) {
  const auto& p = platform::services();
  if (status != platform::authorized) fail("not-allowed", 3);
  p.permissions->requestMicrophoneAccess([](bool granted) {
    platform::services().loop->post([granted] { afterMicrophoneAccess(granted); });
  });
}

void afterMicrophoneAccess(bool granted) {
  const auto& p = platform::services();
  if (!granted) fail("not-allowed", 3);
  // Whatever the recogniser throws while it is made (a model folder that cannot be
  // walked, no thread, no memory) means there is none. The exit comes after the
  // catch, never inside it.
  std::shared_ptr<platform::Recognizer> rec;
  bool available = false;
  try {
    rec = p.speech->recognizerFor(lang);
    if (!rec) rec = p.speech->defaultRecognizer();
    available = rec && rec->isAvailable();
  } catch (...) {
    available = false;
  }
  if (!available) fail("language-not-supported", 2);

  std::shared_ptr<Listener> started;
  bool recognizerFailed = false;
  try {
    started = std::make_shared<Listener>(rec);
    started->start();
  } catch (const RecognizerError&) {
    recognizerFailed = true;
    started.reset();
  } catch (...) {
    started.reset();  // any failure to start capture
  }
  if (recognizerFailed) fail("language-not-supported", 2);
  if (!started) fail("audio-capture", 4);
  listener = std::move(started);
  emit({{"ready", true}});
}

int run(int argc, const char* const* argv) {
  lang = argc > 1 ? argv[1] : "es-AR";
  wantedMic = argc > 2 ? argv[2] : "";
  listener.reset();

  const auto& p = platform::services();
  if (argc > 1 && std::string_view(argv[1]) == "--list") {
    devices::listMics();
    p.process->exit(0);
  }
  if (controlInput != nullptr) startControlReader(controlInput);
  p.permissions->requestSpeechAuthorization([](int status) {
    platform::services().loop->post([status] { afterAuthorization(status); });
  });
  p.loop->run();
  return 0;
}

}  // namespace host
