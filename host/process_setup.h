#pragma once

namespace host {

// The first thing every entry point does, before its platform is built: standard
// output line-buffered, and SIGPIPE at its default action, so that output closed
// by the host ends the process at the first line it cannot write, even when the
// host started it with SIGPIPE ignored.
void setUpProcess();

}  // namespace host
