// The control-input path: arbitrary bytes, split into lines anywhere. The reader
// must stop exactly after the first line whose trimmed text is "stop", or at the
// end of input, and never earlier.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/control_input.h"

namespace {

// An independent reading of the rules: decode the line as UTF-8 code points and
// strip tab and Zs from both ends.
bool horizontal(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::u32string decode(std::string_view s, bool& valid) {
  std::u32string out;
  valid = true;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      valid = false;
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      ok = ok && (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < least[n]) {
      out.push_back(0xFFFD);
      valid = false;
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool stops(std::string_view line) {
  bool valid = false;
  std::u32string cps = decode(line, valid);
  std::size_t b = 0, e = cps.size();
  while (b < e && horizontal(cps[b])) ++b;
  while (e > b && horizontal(cps[e - 1])) --e;
  return cps.substr(b, e - b) == U"stop";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // Where the reader must stop: after the first stop line, else at the end.
  std::size_t expected = size;
  for (std::size_t start = 0; start < size;) {
    std::size_t nl = input.find('\n', start);
    std::size_t end = nl == std::string::npos ? size : nl;
    std::string_view line(input.data() + start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (stops(line)) {
      expected = nl == std::string::npos ? size : nl + 1;
      break;
    }
    start = end + 1;
  }
  std::FILE* in = size ? fmemopen(input.data(), size, "r") : std::fopen("/dev/null", "r");
  int calls = 0;
  host::readControlInput(in, [&] { ++calls; });
  auto consumed = static_cast<std::size_t>(std::ftell(in));
  std::fclose(in);
  if (calls != 1 || consumed != expected) std::abort();
  return 0;
}
