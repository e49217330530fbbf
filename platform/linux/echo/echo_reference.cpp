#include "platform/linux/echo/echo_reference.h"

#include <algorithm>
#include <cmath>

namespace linuxbackend {
namespace {

using namespace std::chrono_literals;

// The monitor hands its audio over every 10 ms.
constexpr auto fragment = 10ms;
// At least this much older than the capture is the reference read, so that a
// fragment of it still on its way is not read as silence (and then skipped).
constexpr auto leastLag = 20ms;
// Reads go on where the last ended while within this of what the clocks say:
// little where they fall behind (the echo would come before its reference, which
// no canceller takes out), more where they run ahead (the canceller finds a later
// echo itself, and PipeWire's figures wander that far while the streams hold
// together sample for sample).
constexpr auto toleranceBehind = 20ms;
constexpr auto toleranceAhead = 100ms;
// How long audio may wait in the server on its way to a record stream, beyond
// what the source holds.
constexpr auto inTransit = 50ms;
constexpr auto ringLength = 2s;
// Of each block's difference from the clocks, this share goes into the smoothed
// one: about three seconds' worth of 10 ms blocks.
constexpr double smoothing = 1.0 / 300;
// For the first second of a stream, reads follow each block's figures.
constexpr int settlingBlocks = 100;
// An output's latency is believed up to this; the ring must hold it and more.
constexpr std::chrono::microseconds longestLatency = 1s;

std::int64_t framesOf(std::chrono::nanoseconds d, std::uint32_t rate) {
  return static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count() * rate));
}

}  // namespace

EchoReference::EchoReference(std::uint32_t sampleRate)
    : rate_(sampleRate), ring_(static_cast<std::size_t>(framesOf(ringLength, sampleRate))) {}

EchoReference::~EchoReference() { stop(); }

void EchoReference::start(pa_context* ctx) {
  stop();
  follow(ctx);
}

void EchoReference::stop() {
  if (asking_ != nullptr) {
    pa_operation_cancel(asking_);
    pa_operation_unref(asking_);
    asking_ = nullptr;
  }
  askAgain_ = false;
  closeStream();
  sink_.clear();
}

bool EchoReference::recording() const {
  return stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

void EchoReference::serverChanged(pa_context* ctx) { follow(ctx); }

// Asks which output is the default; connects to its monitor when it is not the one
// followed now, or when the stream on it ended.
void EchoReference::follow(pa_context* ctx) {
  if (ctx == nullptr) return;
  if (asking_ != nullptr) {
    // The answer on its way may tell the default from before this change (a new
    // output, then made the default, comes as two changes): asked again after it.
    askAgain_ = true;
    return;
  }
  askAgain_ = false;
  auto answered = [](pa_context* c, const pa_server_info* info, void* self) {
    auto* r = static_cast<EchoReference*>(self);
    pa_operation_unref(r->asking_);
    r->asking_ = nullptr;
    if (info != nullptr) r->connect(c, *info);
    if (r->askAgain_) r->follow(c);
  };
  asking_ = pa_context_get_server_info(ctx, answered, this);
}

void EchoReference::connect(pa_context* ctx, const pa_server_info& info) {
  const char* sink = info.default_sink_name;
  if (sink != nullptr && stream_ != nullptr && sink_ == sink) return;
  closeStream();
  sink_.clear();
  // No output at all: nothing is played, nothing to cancel.
  if (sink == nullptr || *sink == '\0') return;
  sink_ = sink;
  reading_ = false;  // a new stream: new timing
  ++streams_;
  settling_ = settlingBlocks;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, 1};
  stream_ = pa_stream_new(ctx, "vn-speech echo reference", &spec, nullptr);
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, &EchoReference::readable, this);
  pa_stream_set_state_callback(stream_, &EchoReference::stateChanged, this);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(sizeof(float) * framesOf(fragment, rate_));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  // A stream that the server would move elsewhere when its output goes ends
  // instead, and the default is asked for again.
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | timed);
  std::string monitor = sink_ + ".monitor";
  if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) {
    closeStream();
    return;
  }
  // How long a hardware output holds what it was given before the speaker plays
  // it: the echo comes that much later than the monitor. A virtual output's
  // figure means nothing of the kind (a null sink says two seconds and passes
  // its audio on at once).
  auto latency = [](pa_context*, const pa_sink_info* info, int eol, void* self) {
    if (eol != 0 || info == nullptr) return;
    auto* r = static_cast<EchoReference*>(self);
    if (r->sink_ != info->name) return;
    r->sinkLatency_ = (info->flags & PA_SINK_HARDWARE) != 0
                          ? std::min<std::chrono::microseconds>(
                                std::chrono::microseconds(info->latency), longestLatency)
                          : std::chrono::microseconds(0);
  };
  if (pa_operation* op = pa_context_get_sink_info_by_name(ctx, sink_.c_str(), latency, this)) {
    pa_operation_unref(op);
  }
}

void EchoReference::closeStream() {
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void EchoReference::stateChanged(pa_stream* s, void* self) {
  auto state = pa_stream_get_state(s);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  // The output went away: on with whatever is the default now.
  auto* r = static_cast<EchoReference*>(self);
  pa_context* ctx = pa_stream_get_context(s);
  r->closeStream();
  r->sink_.clear();
  if (pa_context_get_state(ctx) == PA_CONTEXT_READY) r->follow(ctx);
}

EchoReference::Clock::time_point EchoReference::oldestReadable(pa_stream* s, std::uint32_t rate) {
  const auto now = Clock::now();
  const auto frames =
      static_cast<double>(pa_stream_readable_size(s) / pa_frame_size(pa_stream_get_sample_spec(s)));
  const auto waiting =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate));
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &latency, &negative) == 0) {
    // The figures are believed only where they could be true: audio has waited no
    // longer than the source holds it, the server passes it on and it sits here,
    // and comes from no further ahead than the server may pass it on early. Once a
    // sleeping output wakes, PulseAudio's run on from before it slept for a second
    // or more; after a restart PipeWire's swing by a tenth of a second and more.
    const auto age = std::chrono::microseconds(latency);
    const pa_timing_info* timing = pa_stream_get_timing_info(s);
    const auto held = std::chrono::microseconds(timing != nullptr ? timing->source_usec : 0);
    if (negative) {
      if (age <= inTransit) return now + age;
    } else if (age <= held + waiting + inTransit) {
      return now - age;
    }
  }
  return now - waiting;
}

void EchoReference::readable(pa_stream* s, std::size_t, void* self) {
  auto* r = static_cast<EchoReference*>(self);
  r->nextWritten_ = oldestReadable(s, r->rate_);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    // A hole keeps its length as silence, so that positions still tell time.
    r->write(static_cast<const float*>(data), bytes / sizeof(float));
    pa_stream_drop(s);
  }
}

void EchoReference::write(const float* samples, std::size_t frames) {
  const std::size_t size = ring_.size();
  nextWritten_ += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate_));
  for (std::size_t i = 0; i < frames; ++i) {
    ring_[static_cast<std::size_t>(written_ % static_cast<std::int64_t>(size))] =
        samples != nullptr ? samples[i] : 0.0f;
    ++written_;
  }
}

void EchoReference::read(Clock::time_point captured, float* out, std::size_t frames) {
  const auto size = static_cast<std::int64_t>(ring_.size());
  if (written_ > 0) {
    auto lag = std::max<std::chrono::nanoseconds>(leastLag, sinkLatency_);
    std::int64_t wanted = written_ - framesOf(nextWritten_ - (captured - lag), rate_);
    // The figures wobble from one block to the next; the clocks drift slowly. Reads
    // go on from where they ended until the smoothed difference says otherwise, as
    // each jump costs the canceller some adapting.
    // While a stream settles its figures are followed as they come.
    const auto off = static_cast<double>(wanted - next_);
    if (settling_ > 0) {
      --settling_;
      drift_ = off;
    } else {
      drift_ += (off - drift_) * smoothing;
    }
    if (!reading_ || drift_ > static_cast<double>(framesOf(toleranceBehind, rate_)) ||
        -drift_ > static_cast<double>(framesOf(toleranceAhead, rate_))) {
      if (reading_) ++jumps_;
      drift_ = 0;
      next_ = wanted;
      reading_ = true;
    }
  }
  for (std::size_t i = 0; i < frames; ++i) {
    std::int64_t at = next_ + static_cast<std::int64_t>(i);
    bool held = reading_ && at < written_ && at >= written_ - size && at >= 0;
    out[i] = held ? ring_[static_cast<std::size_t>(at % size)] : 0.0f;
  }
  if (reading_) next_ += static_cast<std::int64_t>(frames);
}

}  // namespace linuxbackend
