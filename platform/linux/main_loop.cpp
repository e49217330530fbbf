#include "platform/linux/main_loop.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/grace_exit.h"

namespace linuxbackend {
namespace {

struct Repeating : std::enable_shared_from_this<Repeating> {
  Repeating(asio::io_context& io, std::chrono::nanoseconds i, std::function<void()> f)
      : timer(io), interval(i), fire(std::move(f)) {}
  void arm() {
    // Scheduled from the last deadline, so the period does not drift; fires missed
    // while the thread was busy are skipped, never run back to back to catch up.
    auto next = timer.expiry() + interval;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    timer.expires_at(next);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->fire();
      self->arm();
    });
  }
  asio::steady_timer timer;
  std::chrono::nanoseconds interval;
  std::function<void()> fire;
};

}  // namespace

void AsioLoop::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

void AsioLoop::repeatEvery(std::chrono::nanoseconds interval, std::function<void()> fire) {
  auto r = std::make_shared<Repeating>(io_, interval, std::move(fire));
  r->timer.expires_at(std::chrono::steady_clock::now());
  r->arm();
}

void AsioLoop::run() {
  for (;;) io_.run();
}

void RealProcess::exit(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

void RealProcess::exitAfter(std::chrono::nanoseconds grace, int code) {
  platform::exitOnThreadAfter(grace, code);
}

}  // namespace linuxbackend
