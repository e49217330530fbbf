// What only listening needs, as a module of its own: listing microphones never
// loads it (nor the engine and the numeric libraries it brings), which keeps
// `--list` fast.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/speech/sherpa_speech.h"

namespace {

// The engine and its runtime print to standard error as they see fit (a model
// that does not load, at any log setting); nothing of the listener's goes
// there, so it is closed onto /dev/null before either runs.
void silenceStandardError() {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    close(STDERR_FILENO);
    return;
  }
  if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

// Beside the executable in the build tree, and share/vn-speech/models in an
// installation (bin/ beside share/), so any prefix works.
std::vector<std::filesystem::path> modelRoots() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return {};
  return {dir / "models", dir / ".." / "share" / "vn-speech" / "models"};
}

}  // namespace

// None when even that fails: no recogniser, never an exception across the module's edge.
extern "C" platform::Speech* vnCreateSpeech() noexcept {
  try {
    silenceStandardError();
    return new linuxbackend::SherpaSpeech(modelRoots());
  } catch (...) {
    return nullptr;
  }
}
