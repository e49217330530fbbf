#include "platform/linux/lazy_speech.h"

#include <dlfcn.h>

#include <filesystem>

namespace linuxbackend {

platform::Speech* LazySpeech::loaded() {
  if (tried_) return speech_;
  tried_ = true;
  std::error_code ec;
  auto module =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "vn-speech-sphinx.so";
  if (ec) return nullptr;
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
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
