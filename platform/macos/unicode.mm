// Any thread: the system's own normalisation, so the executable needs no library
// beyond the system's.
#include "platform/unicode.h"

#import <Foundation/Foundation.h>

namespace platform {

std::string composed(const std::string& text) {
  @autoreleasepool {
    NSString* decoded = [[NSString alloc] initWithBytes:text.data()
                                                 length:text.size()
                                               encoding:NSUTF8StringEncoding];
    if (decoded == nil) return text;
    NSData* bytes =
        [decoded.precomposedStringWithCanonicalMapping dataUsingEncoding:NSUTF8StringEncoding];
    if (bytes == nil) return text;
    return std::string(static_cast<const char*>(bytes.bytes), bytes.length);
  }
}

}  // namespace platform
