#include "platform/linux/pulse/pulse.h"

#include <dlfcn.h>
#include <pulse/rtclock.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace linuxbackend {
namespace {

PulseDevice fromSource(const pa_source_info& i) {
  return {true,
          i.index,
          i.name ? i.name : "",
          i.description ? i.description : "",
          i.sample_spec.channels,
          i.sample_spec.rate,
          transportOf(i),
          isMonitor(i)};
}

PulseDevice fromSink(const pa_sink_info& i) {
  return {false,
          i.index,
          i.name ? i.name : "",
          i.description ? i.description : "",
          0,
          i.sample_spec.rate,
          0};
}

struct Collect {
  Pulse* pulse;
  std::vector<PulseDevice> found;
  bool gone = false;  // the server answered that there is no such device
};

template <typename Info, PulseDevice (*Convert)(const Info&)>
void collect(pa_context* c, const Info* info, int eol, void* userdata) {
  auto* to = static_cast<Collect*>(userdata);
  if (eol != 0 || info == nullptr) {
    if (eol < 0 && pa_context_errno(c) == PA_ERR_NOENTITY) to->gone = true;
    to->pulse->signal();
    return;
  }
  to->found.push_back(Convert(*info));
}

struct ServerAnswer {
  Pulse* pulse;
  std::optional<std::string> defaultSource;
};

void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* a = static_cast<ServerAnswer*>(userdata);
  if (info != nullptr && info->default_source_name != nullptr) {
    a->defaultSource = info->default_source_name;
  }
  a->pulse->signal();
}

// Until when no wait on the server is started, after one went unanswered: on the
// monotonic clock, shared by every connection, since they all reach one server.
std::atomic<std::chrono::steady_clock::rep> quietUntil{0};

bool serverUnresponsive() {
  return std::chrono::steady_clock::now().time_since_epoch().count() <
         quietUntil.load(std::memory_order_relaxed);
}

void serverMissedDeadline() {
  auto until = std::chrono::steady_clock::now() + Pulse::timeout;
  quietUntil.store(until.time_since_epoch().count(), std::memory_order_relaxed);
}

// libpulse writes its own messages to standard error, errors always, whatever
// PULSE_LOG says; its "null" target drops them. The two calls live in libpulse's
// common library, loaded with it, but are not in its public headers: they are
// looked up, and only the level is lowered where they are missing.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("PULSE_LOG", "0", 1);
    // Either would send the messages elsewhere in place of the target set here.
    unsetenv("PULSE_LOG_SYSLOG");
    unsetenv("PULSE_LOG_JOURNAL");
    using Parse = void* (*)(const char*);
    using Set = int (*)(void*);
    using Free = void (*)(void*);
    auto parse = reinterpret_cast<Parse>(dlsym(RTLD_DEFAULT, "pa_log_parse_target"));
    auto set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "pa_log_set_target"));
    auto release = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "pa_log_target_free"));
    if (parse == nullptr || set == nullptr || release == nullptr) return;
    if (void* target = parse("null")) {
      set(target);
      release(target);
    }
  });
}

}  // namespace

Pulse::Pulse(bool threaded) : threaded_(threaded) {
  silenceLibraryLog();
  if (threaded_) {
    threadedLoop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(threadedLoop_);
  } else {
    loop_ = pa_mainloop_new();
  }
}

Pulse::~Pulse() {
  {
    Lock lock(*this);
    drop();
  }
  if (threaded_) {
    pa_threaded_mainloop_stop(threadedLoop_);
    pa_threaded_mainloop_free(threadedLoop_);
  } else {
    pa_mainloop_free(loop_);
  }
}

pa_mainloop_api* Pulse::api() {
  return threaded_ ? pa_threaded_mainloop_get_api(threadedLoop_) : pa_mainloop_get_api(loop_);
}

void Pulse::drop() {
  if (ctx_ == nullptr) return;
  pa_context_set_state_callback(ctx_, nullptr, nullptr);
  pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
  pa_context_disconnect(ctx_);
  pa_context_unref(ctx_);
  ctx_ = nullptr;
}

void Pulse::stateChanged(pa_context* c, void* self) {
  auto* p = static_cast<Pulse*>(self);
  auto state = pa_context_get_state(c);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && p->onDisconnect) {
    p->onDisconnect();
  }
  p->signal();
}

void Pulse::eventArrived(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx,
                         void* self) {
  auto* p = static_cast<Pulse*>(self);
  if (p->onEvent) p->onEvent(t, idx);
}

pa_context* Pulse::context() {
  if (ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
  drop();
  ctx_ = pa_context_new(api(), "vn-speech");
  if (ctx_ == nullptr) return nullptr;
  pa_context_set_state_callback(ctx_, &Pulse::stateChanged, this);
  if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    drop();
    return nullptr;
  }
  bool settled = waitUntil([this] {
    auto s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  });
  if (!settled || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
    drop();
    return nullptr;
  }
  if (subscriptions != PA_SUBSCRIPTION_MASK_NULL) {
    pa_context_set_subscribe_callback(ctx_, &Pulse::eventArrived, this);
    if (pa_operation* op = pa_context_subscribe(ctx_, subscriptions, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    if (onSubscribed) onSubscribed();
  }
  return ctx_;
}

bool Pulse::waitUntil(const std::function<bool()>& done) {
  if (done()) return true;
  if (serverUnresponsive()) return false;
  struct Deadline {
    Pulse* pulse;
    bool expired = false;
  } deadline{this};
  pa_mainloop_api* loopApi = api();
  // On the monotonic clock, so a wall-clock step cannot stretch or cut a wait.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  pa_time_event* timer = pa_context_rttime_new(
      ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(usec),
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        auto* d = static_cast<Deadline*>(userdata);
        d->expired = true;
        d->pulse->signal();
      },
      &deadline);
  while (!done() && !deadline.expired) {
    if (threaded_) {
      pa_threaded_mainloop_wait(threadedLoop_);
    } else if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
      break;
    }
  }
  if (timer != nullptr) loopApi->time_free(timer);
  if (done()) return true;
  if (deadline.expired) serverMissedDeadline();
  return false;
}

bool Pulse::await(std::initializer_list<pa_operation*> ops) {
  bool all = true;
  for (pa_operation* op : ops) all = all && op != nullptr;
  bool finished = all && waitUntil([ops] {
                    for (pa_operation* op : ops) {
                      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
                    }
                    return true;
                  });
  for (pa_operation* op : ops) {
    if (op == nullptr) continue;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  return finished;
}

std::optional<std::string> Pulse::defaultSourceName() {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  ServerAnswer answer{this, std::nullopt};
  if (!await({pa_context_get_server_info(c, serverInfo, &answer)})) return std::nullopt;
  return answer.defaultSource;
}

std::optional<PulseSnapshot> Pulse::snapshot() {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  ServerAnswer server{this, std::nullopt};
  Collect sources{this, {}};
  Collect sinks{this, {}};
  // Sent together, answered in order: the wait is one round trip.
  if (!await({pa_context_get_server_info(c, serverInfo, &server),
              pa_context_get_source_info_list(c, collect<pa_source_info, fromSource>, &sources),
              pa_context_get_sink_info_list(c, collect<pa_sink_info, fromSink>, &sinks)})) {
    return std::nullopt;
  }
  PulseSnapshot s{std::move(server.defaultSource), std::move(sources.found)};
  s.devices.insert(s.devices.end(), sinks.found.begin(), sinks.found.end());
  return s;
}

std::optional<PulseDevice> Pulse::sourceByName(const std::string& name, bool* gone) {
  if (gone != nullptr) *gone = false;
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  Collect found{this, {}};
  bool answered = await({pa_context_get_source_info_by_name(
      c, name.c_str(), collect<pa_source_info, fromSource>, &found)});
  if (gone != nullptr) *gone = answered && found.gone;
  if (!answered || found.found.empty()) return std::nullopt;
  return found.found.front();
}

std::optional<PulseDevice> Pulse::byIndex(bool source, std::uint32_t index) {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  Collect found{this, {}};
  pa_operation* op =
      source ? pa_context_get_source_info_by_index(c, index, collect<pa_source_info, fromSource>,
                                                   &found)
             : pa_context_get_sink_info_by_index(c, index, collect<pa_sink_info, fromSink>, &found);
  if (!await({op}) || found.found.empty()) return std::nullopt;
  return found.found.front();
}

}  // namespace linuxbackend
