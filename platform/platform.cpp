#include "platform/platform.h"

namespace platform {
namespace {
Services installed;
}

void install(const Services& s) { installed = s; }
const Services& services() { return installed; }

}  // namespace platform
