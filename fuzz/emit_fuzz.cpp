// emit with arbitrary text: exactly one line of valid UTF-8 JSON that reads back
// as the same message, or nothing at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/emit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool isFinal = size % 2 == 1;
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  host::setOutput(out);
  host::Message message{{"text", text}, {"final", isFinal}};
  host::emit(message);
  host::setOutput(stdout);
  std::fclose(out);
  std::string written(buffer, length);
  std::free(buffer);
  if (written.empty()) return 0;
  if (written.back() != '\n' || written.find('\n') != written.size() - 1 ||
      written.find('\r') != std::string::npos) {
    std::abort();
  }
  written.pop_back();
  if (!nlohmann::json::accept(written)) std::abort();
  if (nlohmann::json::parse(written) != message) std::abort();
  return 0;
}
