#include "platform/linux/lazy_speech.h"

#include <dlfcn.h>

#include <filesystem>

namespace linuxbackend {

namespace {

// The module's places relative to the executable itself, so that any prefix works
// with no path built in: beside it in the build tree, and in the private library
// folder of an installation (bin/ and lib/vn-speech/ side by side).
void* openModule() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return nullptr;
  for (const auto& module :
       {dir / "vn-speech-listen.so", dir / ".." / "lib" / "vn-speech" / "vn-speech-listen.so"}) {
    if (void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return nullptr;
}

}  // namespace

void* listeningModule() {
  static void* handle = openModule();
  return handle;
}

platform::Speech* LazySpeech::loaded() {
  if (tried_) return speech_;
  tried_ = true;
  void* handle = listeningModule();
  if (handle == nullptr) return nullptr;
  auto create = reinterpret_cast<platform::Speech* (*)()>(dlsym(handle, "vnCreateSpeech"));
  speech_ = create ? create() : nullptr;
  return speech_;
}

std::shared_ptr<platform::Recognizer> LazySpeech::recognizerFor(const std::string& language) {
  return loaded() ? speech_->recognizerFor(language) : nullptr;
}

std::shared_ptr<platform::Recognizer> LazySpeech::defaultRecognizer() {
  return loaded() ? speech_->defaultRecognizer() : nullptr;
}

std::shared_ptr<platform::RecognitionRequest> LazySpeech::newRequest() {
  return loaded() ? speech_->newRequest() : nullptr;
}

bool LazySpeech::punctuationSupported() { return loaded() && speech_->punctuationSupported(); }

}  // namespace linuxbackend
