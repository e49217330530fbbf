#pragma once
#include <cstdio>
#include <memory>
#include <string>

class Listener;

namespace host {

// Recognition language: argument 1, "es-AR" when absent.
extern std::string lang;
// UID of the microphone the host asks for: argument 2, empty when absent or when
// it is one of the options.
extern std::string wantedMic;
// Options: arguments from the third on that start with "--", and the second when
// it is one of them; unknown ones are ignored, and so is every other argument there.
struct Options {
  bool onDevice = false;       // --on-device: recognition must stay on the machine
  bool echoCancel = false;     // --echo-cancel: what the machine plays is taken out of capture
  bool finalOnStop = false;    // --final-on-stop: the utterance in progress ends with its final
  bool reportChoices = false;  // --report-choices: the language and each microphone taken
  bool speechEvents = false;   // --speech-events: when the user's voice starts and stops
};
extern Options options;
// Reads the options from the arguments after LANG.
Options parseOptions(int argc, const char* const* argv);

// The only strong reference to the running Listener; nothing reads it.
extern std::shared_ptr<Listener> listener;

// Where control lines come from: standard input unless a test says otherwise;
// none starts no reader.
void setControlInput(std::FILE* in);

// The entry point, on an installed platform. Runs list mode, or starts listening
// and runs the main loop (which, in a real process, never returns).
int run(int argc, const char* const* argv);

// On the main thread, when the host sends "stop" or ends our input: exit 0 at
// once, or with --final-on-stop once the listener has written the final of the
// utterance in progress.
void stop();

// The permission chain after authorisation was answered; on the main thread.
void afterAuthorization(int status);
void afterMicrophoneAccess(bool granted);

}  // namespace host
