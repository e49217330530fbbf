#pragma once
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace linuxbackend {

// What the machine plays: a record stream on the monitor of the default output,
// kept in a ring of two seconds, for the echo canceller. It follows the default
// output (switched, or unplugged: it goes on with the new default; none: it has
// nothing) and asks nothing of the server but to record. Lives on the capture's
// connection: every call comes with that connection's lock held or on its thread,
// so the stream's callbacks and the capture's never run at once.
class EchoReference {
 public:
  using Clock = std::chrono::steady_clock;

  // Stream flags that keep the server's timing at hand, for oldestReadable.
  static constexpr int timed = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE;
  // When the oldest frame waiting in record stream `s` was recorded: from the
  // server's latency figures where they could be true, else from how much waits.
  static Clock::time_point oldestReadable(pa_stream* s, std::uint32_t rate);

  explicit EchoReference(std::uint32_t sampleRate);
  ~EchoReference();
  EchoReference(const EchoReference&) = delete;
  EchoReference& operator=(const EchoReference&) = delete;

  void start(pa_context* ctx);
  void stop();
  // The server's defaults may have changed.
  void serverChanged(pa_context* ctx);
  // Recording from an output now.
  bool recording() const;

  // Fills `out` with `frames` frames of what was played from `captured` on, less
  // how long the played sound takes to come back. Successive calls read on from
  // where the last ended, as long as that stays within a tolerance of what the
  // clocks say (the two streams' clocks drift apart): past it, the read jumps.
  // What the ring does not hold is silence. Neither blocks nor allocates.
  void read(Clock::time_point captured, float* out, std::size_t frames);

  std::uint64_t jumps() const { return jumps_; }
  // Counts the streams started: a change is a new output followed.
  std::uint64_t streams() const { return streams_; }

 private:
  static void readable(pa_stream* s, std::size_t nbytes, void* self);
  static void stateChanged(pa_stream* s, void* self);
  void follow(pa_context* ctx);
  void connect(pa_context* ctx, const pa_server_info& info);
  void closeStream();
  void write(const float* samples, std::size_t frames);

  const std::uint32_t rate_;
  std::vector<float> ring_;
  std::int64_t written_ = 0;       // frames ever written
  Clock::time_point nextWritten_;  // when the next frame to be written was played
  std::int64_t next_ = 0;          // the frame the next read starts at
  bool reading_ = false;           // `next_` holds a position
  int settling_ = 0;               // blocks left in which each difference counts as it is
  double drift_ = 0;               // how far reads are from the clocks, smoothed (frames)
  std::uint64_t jumps_ = 0;
  std::uint64_t streams_ = 0;
  pa_stream* stream_ = nullptr;
  pa_operation* asking_ = nullptr;
  bool askAgain_ = false;  // the default changed while asking_ was on its way
  std::string sink_;       // the output followed
  std::chrono::microseconds sinkLatency_{0};
};

}  // namespace linuxbackend
