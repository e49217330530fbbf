#include <utf8proc.h>

#include <cstdlib>

#include "platform/unicode.h"

namespace platform {

std::string composed(const std::string& text) {
  utf8proc_uint8_t* result = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &result,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return text;
  std::string copy(reinterpret_cast<const char*>(result), static_cast<std::size_t>(n));
  std::free(result);
  return copy;
}

}  // namespace platform
