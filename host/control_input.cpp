#include "host/control_input.h"

#include <sys/types.h>

#include <cstdlib>
#include <thread>

#include "platform/platform.h"

namespace host {
namespace {

bool isZs(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
bool isHorizontalSpace(char32_t c) { return c == 0x09 || isZs(c); }

// Decodes the well-formed UTF-8 sequence at `s[i]`; sets `len`. Returns U+FFFD
// (never trimmed) for anything malformed.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[n]) return 0xFFFD;  // overlong forms are not spaces
  len = n;
  return cp;
}

// Length of the horizontal space that ends at `end`, or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    std::size_t len = 0;
    if (isHorizontalSpace(decodeAt(s, end - n, len)) && len == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimHorizontal(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size()) {
    std::size_t len = 0;
    if (!isHorizontalSpace(decodeAt(line, begin, len))) break;
    begin += len;
  }
  std::size_t end = line.size();
  while (end > begin) {
    std::size_t n = spaceEndingAt(line, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return line.substr(begin, end - begin);
}

bool isStopLine(std::string_view line) { return trimHorizontal(line) == "stop"; }

void readControlInput(std::FILE* in, const std::function<void()>& stop) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    ssize_t n = ::getline(&buffer, &capacity, in);
    if (n < 0) break;  // end of input or a read error
    std::string_view line(buffer, static_cast<std::size_t>(n));
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (isStopLine(line)) break;
  }
  std::free(buffer);
  stop();
}

void startControlReader(std::FILE* in) {
  std::thread([in] {
    readControlInput(
        in, [] { platform::services().loop->post([] { platform::services().process->exit(0); }); });
  }).detach();
}

}  // namespace host
