// The recogniser as a module of its own: listing microphones never loads it (nor
// the numeric libraries it brings), which keeps `--list` fast.
#include "platform/linux/sphinx_speech.h"

// None when even that fails: no recogniser, never an exception across the module's edge.
extern "C" platform::Speech* vnCreateSpeech() noexcept {
  try {
    return new linuxbackend::SphinxSpeech;
  } catch (...) {
    return nullptr;
  }
}
