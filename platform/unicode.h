#pragma once
#include <string>

namespace platform {

// The NFC form of UTF-8 text, so that canonically equivalent strings compare
// equal; text that is not valid UTF-8 comes back as its bytes. Each system
// brings its own: on a Mac the system's, elsewhere utf8proc's.
std::string composed(const std::string& text);

}  // namespace platform
