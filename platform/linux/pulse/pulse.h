#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace linuxbackend {

// What a source or sink says about itself.
struct PulseDevice {
  bool isSource = false;
  std::uint32_t index = 0;
  std::string name;         // persistent across restarts: the UID
  std::string description;  // the display name
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t transport = 0;  // a four-character code
  bool monitor = false;         // what the server plays: a sink's monitor
};

// Maps a source's properties to a transport type (see transport.cpp).
std::uint32_t transportOf(const pa_source_info& source);
// Whether the source is a sink's monitor (see transport.cpp).
bool isMonitor(const pa_source_info& source);

// What the server says at one moment: its default source and every device.
struct PulseSnapshot {
  std::optional<std::string> defaultSource;
  std::vector<PulseDevice> devices;  // every source, then every sink
};

// One connection to the sound server. It connects on demand, never spawns a
// server, and replaces a dead connection at the next use. Every wait on the server
// has a deadline, and a server that let one pass is not waited on again for as
// long (by any connection of the process): a stopped server costs one deadline,
// not one per query. Threaded: its own thread runs the connection (needed for
// capture, whose callbacks come on it). Not threaded: the caller's thread runs it
// while it waits, which makes a query a plain round trip with no hand-over.
class Pulse {
 public:
  static constexpr std::chrono::milliseconds timeout{1000};

  explicit Pulse(bool threaded = true);
  ~Pulse();
  Pulse(const Pulse&) = delete;
  Pulse& operator=(const Pulse&) = delete;

  // Holds the loop's lock for its life.
  class Lock {
   public:
    explicit Lock(Pulse& p) : p_(p) {
      if (p_.threaded_) pa_threaded_mainloop_lock(p_.threadedLoop_);
    }
    ~Lock() {
      if (p_.threaded_) pa_threaded_mainloop_unlock(p_.threadedLoop_);
    }

   private:
    Pulse& p_;
  };

  // With the lock held: a ready context, connecting first if needed; or none.
  pa_context* context();
  // The context if it is ready now; never connects (safe on the loop's thread).
  pa_context* readyContext() {
    return ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY ? ctx_ : nullptr;
  }
  // With the lock held: waits until `done` holds or the deadline passes.
  bool waitUntil(const std::function<bool()>& done);
  // With the lock held: waits for the operations (none may be null); cancels those
  // still running at the deadline; releases them all.
  bool await(std::initializer_list<pa_operation*> ops);
  void signal() {
    if (threaded_) pa_threaded_mainloop_signal(threadedLoop_, 0);
  }

  // Queries; each asks the server again. A lookup sets `gone` when the server
  // answered that no such device exists, as against not answering at all.
  std::optional<std::string> defaultSourceName();
  std::optional<PulseDevice> sourceByName(const std::string& name, bool* gone = nullptr);
  std::optional<PulseDevice> byIndex(bool source, std::uint32_t index);
  // The defaults, the sources and the sinks: three requests sent together, one wait.
  std::optional<PulseSnapshot> snapshot();

  // Called on the loop's thread when the context fails or ends.
  std::function<void()> onDisconnect;
  // Called on the loop's thread for subscribed events.
  std::function<void(pa_subscription_event_type_t, std::uint32_t)> onEvent;
  pa_subscription_mask_t subscriptions = PA_SUBSCRIPTION_MASK_NULL;
  // Called with the lock held when a new connection has subscribed: whatever
  // happened before it was never seen.
  std::function<void()> onSubscribed;

 private:
  static void stateChanged(pa_context* c, void* self);
  static void eventArrived(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx,
                           void* self);
  void drop();
  pa_mainloop_api* api();
  bool threaded_;
  pa_threaded_mainloop* threadedLoop_ = nullptr;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace linuxbackend
