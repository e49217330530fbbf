#pragma once
// Objective-C++ only: the conversions every service of this backend shares.
#import <Foundation/Foundation.h>

#include <string>

#include "platform/error.h"

namespace macbackend {

inline std::string utf8(NSString* text) {
  const char* bytes = text.UTF8String;
  return bytes != nullptr ? std::string(bytes) : std::string();
}

inline platform::Error fromError(NSError* error) {
  return platform::Error{utf8(error.domain), static_cast<long>(error.code),
                         utf8(error.localizedDescription)};
}

}  // namespace macbackend
