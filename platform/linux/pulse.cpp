#include "platform/linux/pulse.h"

#include <pulse/rtclock.h>

#include <cstdlib>

namespace linuxbackend {
namespace {

PulseDevice fromSource(const pa_source_info& i) {
  return {true,
          i.index,
          i.name ? i.name : "",
          i.description ? i.description : "",
          i.sample_spec.channels,
          i.sample_spec.rate,
          transportOf(i)};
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
  bool done = false;
};

template <typename Info, PulseDevice (*Convert)(const Info&)>
void collect(pa_context*, const Info* info, int eol, void* userdata) {
  auto* c = static_cast<Collect*>(userdata);
  if (eol != 0 || info == nullptr) {
    c->done = true;
    c->pulse->signal();
    return;
  }
  c->found.push_back(Convert(*info));
}

}  // namespace

Pulse::Pulse(bool threaded) : threaded_(threaded) {
  // libpulse logs to standard error unless told otherwise; this program never does.
  setenv("PULSE_LOG", "0", 1);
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
  }
  return ctx_;
}

bool Pulse::waitUntil(const std::function<bool()>& done) {
  if (done()) return true;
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
  return done();
}

bool Pulse::await(pa_operation* op) {
  if (op == nullptr) return false;
  bool finished = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  return finished;
}

std::optional<std::string> Pulse::defaultSourceName() {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  struct Answer {
    Pulse* pulse;
    std::optional<std::string> name;
  } answer{this, std::nullopt};
  auto cb = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* a = static_cast<Answer*>(userdata);
    if (info != nullptr && info->default_source_name != nullptr)
      a->name = info->default_source_name;
    a->pulse->signal();
  };
  if (!await(pa_context_get_server_info(c, cb, &answer))) return std::nullopt;
  return answer.name;
}

std::vector<PulseDevice> Pulse::devices() {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return {};
  Collect sources{this, {}, false};
  if (!await(pa_context_get_source_info_list(c, collect<pa_source_info, fromSource>, &sources))) {
    return {};
  }
  Collect sinks{this, {}, false};
  if (!await(pa_context_get_sink_info_list(c, collect<pa_sink_info, fromSink>, &sinks))) return {};
  sources.found.insert(sources.found.end(), sinks.found.begin(), sinks.found.end());
  return sources.found;
}

std::optional<PulseDevice> Pulse::sourceByName(const std::string& name) {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  Collect found{this, {}, false};
  pa_operation* op = pa_context_get_source_info_by_name(
      c, name.c_str(), collect<pa_source_info, fromSource>, &found);
  if (!await(op) || found.found.empty()) return std::nullopt;
  return found.found.front();
}

std::optional<PulseDevice> Pulse::byIndex(bool source, std::uint32_t index) {
  Lock lock(*this);
  pa_context* c = context();
  if (c == nullptr) return std::nullopt;
  Collect found{this, {}, false};
  pa_operation* op =
      source ? pa_context_get_source_info_by_index(c, index, collect<pa_source_info, fromSource>,
                                                   &found)
             : pa_context_get_sink_info_by_index(c, index, collect<pa_sink_info, fromSink>, &found);
  if (!await(op) || found.found.empty()) return std::nullopt;
  return found.found.front();
}

}  // namespace linuxbackend
