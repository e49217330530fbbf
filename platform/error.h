#pragma once
#include <string>

namespace platform {

// An error as a platform service reports it: a domain, a code and a description.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;
};

}  // namespace platform
