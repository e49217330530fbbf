// The recogniser as a module of its own: listing microphones never loads it (nor
// the numeric libraries it brings), which keeps `--list` fast.
#include "platform/linux/sphinx_speech.h"

extern "C" platform::Speech* vnCreateSpeech() { return new linuxbackend::SphinxSpeech; }
