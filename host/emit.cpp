#include "host/emit.h"

#include <atomic>
#include <string>

namespace host {
namespace {
std::FILE* output = stdout;
std::atomic<long> lines{0};
}  // namespace

void setOutput(std::FILE* out) { output = out; }
long linesWritten() { return lines.load(); }

void emit(const Message& message) {
  std::string line;
  try {
    // Compact, raw UTF-8; invalid UTF-8 throws rather than being replaced.
    line = message.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  } catch (const std::bad_alloc&) {
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), output);
  std::fflush(output);
  lines.fetch_add(1);
}

}  // namespace host
