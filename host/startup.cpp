#include "host/startup.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "devices/listing.h"
#include "host/control_input.h"
#include "host/emit.h"
#include "listener/listener.h"
#include "platform/platform.h"

namespace host {

std::string lang;
std::string wantedMic;
Options options;
std::shared_ptr<Listener> listener;

namespace {

std::FILE* controlInput = stdin;

constexpr const char* usage = R"(Usage: vn-speech [LANG [MIC-UID [OPTION...]]]
       vn-speech --list
       vn-speech --help | -h | --version

Listens to a microphone for a host program that starts it as a child process.
  LANG       recognition language tag (default es-AR; falls back to the
             system's language when it has no recogniser, and only
             --report-choices says which was taken)
  MIC-UID    microphone to use, a "uid" from --list (default: the system's
             default input, or a real microphone when that is not one; what
             the machine plays is captured only when named here)
  --list     print the microphones as one line and exit 0

Options, after LANG and MIC-UID (pass "" for the default microphone), or in
MIC-UID's place with the default microphone; others are ignored:
  --on-device     recognise on this machine only: exit 2 rather than send audio
                  to a server (Linux always recognises on the machine)
  --echo-cancel   take what the machine plays out of the microphone's audio,
                  so that an agent's voice in a call is not transcribed
  --final-on-stop on "stop" or end of input, end the utterance in progress as
                  at a pause and write its final before exit 0 (within 0.75 s)
  --report-choices  write {"language":...} before ready, and
                  {"mic":{"uid":...,"name":...}} each time capture starts on a
                  microphone
  --speech-events write {"speech":"started"} as soon as the user's voice
                  begins (before that utterance's first text) and
                  {"speech":"ended"} when it stops (before its final), so that a
                  host can stop an agent's voice when the user talks over it

Standard output, one JSON object per line:
  {"audio":"ok"} then {"ready":true}   listening has started
  {"text":"...","final":false}         the current utterance's text changed
  {"text":"...","final":true}          the utterance ended
  {"audio":"ok"|"silent"|"lost"}       the microphone's health changed
                                       ("lost" also while there is none)
  {"speech":"started"|"ended"}         --speech-events: the voice began, stopped
  {"error":"..."}                      the last line before exit 2, 3 or 4
  {"mics":[{"uid":...,"name":...,"default":true|false},...]}   --list
Standard input: a line "stop", or end of input, ends the process: keep it open
(a host that starts this with its input closed or on /dev/null sees exit 0
before ready).

Exit codes:
  0  stopped, or --list, --help, --version done
  2  "language-not-supported": no usable recogniser
  3  "not-allowed": a permission was refused
  4  "audio-capture": capture failed to start, or to restart six times in a row
)";

[[noreturn]] void fail(const char* error, int code) {
  emit({{"error", error}});
  platform::services().process->exit(code);
  std::abort();  // exit does not return
}

// True when ARG is one of the options, which it then sets.
bool setOption(Options& parsed, std::string_view arg) {
  if (arg == "--on-device") {
    parsed.onDevice = true;
  } else if (arg == "--echo-cancel") {
    parsed.echoCancel = true;
  } else if (arg == "--final-on-stop") {
    parsed.finalOnStop = true;
  } else if (arg == "--report-choices") {
    parsed.reportChoices = true;
  } else if (arg == "--speech-events") {
    parsed.speechEvents = true;
  } else {
    return false;
  }
  return true;
}

bool isOption(std::string_view arg) {
  Options ignored;
  return setOption(ignored, arg);
}

}  // namespace

void setControlInput(std::FILE* in) { controlInput = in; }

void stop() {
  if (options.finalOnStop && listener) {
    listener->stopAfterFinal();
    return;
  }
  platform::services().process->exit(0);
}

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
    // A recogniser whose server is out of reach now (it may need the network)
    // listens on the machine instead, where it can.
    if (rec && !available && rec->supportsOnDeviceRecognition()) {
      available = true;
      options.onDevice = true;
    }
    // Asked to keep the audio on the machine, a recogniser that cannot is none:
    // it would send the audio away instead.
    if (available && options.onDevice) available = rec->supportsOnDeviceRecognition();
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
  if (options.reportChoices) emit({{"language", rec->language()}});
  emit({{"ready", true}});
}

Options parseOptions(int argc, const char* const* argv) {
  Options parsed;
  for (int i = 2; i < argc; ++i) setOption(parsed, argv[i]);
  return parsed;
}

int run(int argc, const char* const* argv) {
  lang = argc > 1 ? argv[1] : "es-AR";
  // No microphone's UID starts with "--": an option in its place is a host that
  // left the microphone out.
  wantedMic = argc > 2 && !isOption(argv[2]) ? argv[2] : "";
  options = parseOptions(argc, argv);
  listener.reset();

  const auto& p = platform::services();
  // A language tag never starts with "-": these words take nothing from a host.
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--help" || mode == "-h") {
    std::fputs(usage, stdout);
    p.process->exit(0);
  }
  if (mode == "--version") {
    std::puts("vn-speech " VN_VERSION);
    p.process->exit(0);
  }
  if (mode == "--list") {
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
