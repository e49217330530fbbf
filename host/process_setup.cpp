#include "host/process_setup.h"

#include <csignal>
#include <cstdio>

namespace host {

void setUpProcess() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace host
