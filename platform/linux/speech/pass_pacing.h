#pragma once
#include <chrono>

namespace linuxbackend {

// When the next partial pass may start, and whether its text may come too late
// for the host. The host ends a request whose text has not changed for
// `hostWait`. A pass waits as long as the last one took (decoding takes half a
// core), but no longer than keeps a change of text within three quarters of
// that wait, and at least `shortest`. When even so the next text may come too
// late, this one may be the request's last.
struct PassPacing {
  std::chrono::steady_clock::duration gap;
  bool mayBeLast;
};
PassPacing pacePasses(std::chrono::steady_clock::duration took,
                      std::chrono::steady_clock::duration hostWait,
                      std::chrono::steady_clock::duration shortest);

}  // namespace linuxbackend
