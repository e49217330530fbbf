// What runs inside the process: the tap per buffer, emit per message, control-input
// lines. Prints Google Benchmark's table, then one markdown row per figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "../tests/allocation_counter.h"
#include "host/control_input.h"
#include "host/emit.h"
#include "listener/listener.h"
#include "platform/linux/speech/ring_request.h"
#include "platform/sim/machine.h"

namespace {

// The order is shared with `patterns` in Rows::Finalize: the value becomes the first number of the
// benchmark's name, so soundLast on the ring request is "Tap/2/1". A new pattern needs a place
// there and a higher loop bound.
enum Pattern { allZero, soundFirst, soundLast, notANumber };

// The tap with a request open: `range(0)` is the pattern of channel 0, `range(1)`
// says whether the request is the real backend's ring (emptied, outside the timing,
// before it fills) or the simulated one.
void Tap(benchmark::State& state) {
  // Declared before the listener, so it is destroyed after the listener that uses its recognizer.
  sim::Machine machine;
  auto listener = std::make_shared<Listener>(machine.speech.defaultRecognizer());
  std::shared_ptr<linuxbackend::RingRequest> ring;
  if (state.range(1) == 1) {
    ring = std::make_shared<linuxbackend::RingRequest>();
    // `ring` keeps its own reference, so the loop below can empty what the tap fills.
    listener->request.store(ring);
  } else {
    listener->newRequest();
  }
  std::vector<float> channel(1024, 0.0f);
  switch (state.range(0)) {
    case soundFirst:
      channel.front() = 0.1f;
      break;
    case soundLast:
      channel.back() = 0.1f;
      break;
    case notANumber:
      channel[0] = std::numeric_limits<float>::quiet_NaN();
      break;
    // allZero lands here: the channel was already filled with zeros.
    default:
      break;
  }
  const float* channels[] = {channel.data()};
  platform::AudioBuffer buffer{channels, 1, 1024, 48000};
  std::vector<std::int16_t> chunk(1024);
  double rate = 0;
  long sinceDrain = 0;
  // Counting starts after the set-up, so only the loop is counted. The drain is inside it too,
  // which is why `chunk` is allocated beforehand.
  test::resetAllocationCount();
  test::countAllocationsOnThisThread(true);
  for (auto _ : state) {
    listener->tap(buffer);
    // Makes the compiler treat memory as read here, so the tap's stores cannot be optimised away.
    benchmark::ClobberMemory();
    // 128 taps of 1,024 samples put 131,072 samples, about 2.7 s at 48 kHz, between two drains. A
    // longer buffer or a rarer drain needs this checked against the ring's capacity.
    if (ring && ++sinceDrain == 128) {
      state.PauseTiming();
      while (ring->pop(chunk, rate)) {
      }
      sinceDrain = 0;
      state.ResumeTiming();
    }
  }
  test::countAllocationsOnThisThread(false);
  // A total over all iterations, not a mean, so a single allocation in the whole run still shows.
  state.counters["allocs"] = static_cast<double>(test::allocationsCounted());
  if (ring) state.counters["overruns"] = static_cast<double>(ring->overruns());
}
// "max": the slowest repetition, for the worst case next to the median.
BENCHMARK(Tap)
    ->ArgsProduct({{allZero, soundFirst, soundLast, notANumber}, {0, 1}})
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      // max_element on an empty vector returns its end, which must not be dereferenced.
      return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    });

// emit to a pipe that another thread drains, as the host would.
void Emit(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("no pipe");
  std::thread reader([fd = fds[0]] {
    char sink[65536];
    // Ends when read returns 0, once the write end is closed, or on an error.
    while (read(fd, sink, sizeof sink) > 0) {
    }
  });
  std::FILE* out = fdopen(fds[1], "w");
  // A pipe would be fully buffered by default; with line buffering each newline pushes the text
  // out, so the write is part of the measured cost.
  std::setvbuf(out, nullptr, _IOLBF, 0);
  host::setOutput(out);
  const std::string piece = "ñandú \"dijo\" \\ á\n";  // accents and escapes
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += piece;
  text.resize(static_cast<std::size_t>(state.range(0)));
  // Drops trailing continuation bytes (10xxxxxx) and lead bytes (0xC0 and up). Cut at 19 bytes,
  // the text would lose both bytes of the last "á" and keep 17. `piece` is 20 bytes in UTF-8, so
  // the sizes used here end on its newline and lose nothing.
  while ((static_cast<unsigned char>(text.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(text.back()) >= 0xC0) {
    text.pop_back();  // never cut a character in two
  }
  host::Message message{{"text", text}, {"final", false}};
  for (auto _ : state) host::emit(message);
  // The order matters: the host lets go of the stream before it is closed, and closing it gives
  // the reader its end of file. Joining first would wait forever.
  host::setOutput(stdout);
  std::fclose(out);
  reader.join();
}
BENCHMARK(Emit)->Arg(20)->Arg(200)->Arg(2000);

// Control lines of `range(0)` bytes, wrapped in Unicode spaces, none of them "stop".
void ControlLines(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  std::string line = "\xE3\x80\x80";  // U+3000
  while (line.size() + 6 < length) line += (line.size() % 7 == 0) ? "\xC2\xA0" : "x";
  line += "\t";
  // Leaves room for the newline. At length 4 the three-byte space plus the tab is cut back to 3
  // bytes, and the newline makes 4; a shorter length would split that space.
  line.resize(std::min(line.size(), length - 1));
  line += "\n";
  std::string input;
  while (input.size() < (1 << 20)) input += line;
  for (auto _ : state) {
    // Reading uses the stream up, so each iteration opens a new one at the first byte. Opening and
    // closing are timed, but spread over at least 1 MiB.
    std::FILE* in = fmemopen(input.data(), input.size(), "r");
    host::readControlInput(in, [] {});
    std::fclose(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  // The flags give bytes per second and then invert it, so the value is in seconds per byte:
  // 1,048,576 bytes in 2 ms give about 1.9e-9, which Rows turns into 1.9 ns.
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(input.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ControlLines)->Arg(4)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);

// Collects the medians and prints them as markdown rows with their bars.
class Rows : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.aggregate_name == "max") {
        // Cuts the aggregate's suffix, so "Tap/0/1_max" and "Tap/0/1_median" fill the same Figure.
        // Finalize looks up these exact names; an option that adds to the name, such as
        // Repetitions(), would make its lookups miss.
        Figure& f = figures[r.benchmark_name().substr(0, r.benchmark_name().find("_max"))];
        f.worstNs = r.GetAdjustedRealTime() * multiplier(r.time_unit);
        continue;
      }
      // With repetitions only the median passes; single runs, mean and deviation are skipped.
      // Without them the one run stands in for the median, and its name has no suffix to cut.
      if (r.aggregate_name != "median" && r.repetitions > 1) continue;
      Figure& f = figures[r.benchmark_name().substr(0, r.benchmark_name().find("_median"))];
      f.realNs = r.GetAdjustedRealTime() * multiplier(r.time_unit);
      auto a = r.counters.find("allocs");
      f.allocs = a == r.counters.end() ? 0 : a->second.value;
      auto b = r.counters.find("ns_per_byte");
      f.nsPerByte = b == r.counters.end() ? 0 : b->second.value * 1e9;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\n| What | Median | Bar | Met |\n|---|---|---|---|\n";
    const char* patterns[] = {"all-zero channel 0", "sound in the first sample",
                              "sound only in the last", "NaN"};
    double allocs = 0;
    for (int request = 0; request < 2; ++request) {
      // The ring request's bar is lower: its mix-down is one vectorised pass.
      const double bar = request ? 250 : 500;
      double worst = 0;
      for (int p = 0; p < 4; ++p) {
        auto& f = figures["Tap/" + std::to_string(p) + "/" + std::to_string(request)];
        // worstNs stays 0 when no "max" was reported, and then the median counts alone.
        worst = std::max({worst, f.realNs, f.worstNs});
        allocs += f.allocs;
        std::printf("| tap, %s, %s request | %.0f ns | under %.0f ns | %s |\n", patterns[p],
                    request ? "ring (Linux)" : "simulated", f.realNs, bar,
                    f.realNs < bar ? "yes" : "no");
      }
      std::printf(
          "| tap, worst case (slowest repetition of any pattern), %s request | %.0f ns | under "
          "%.0f ns | %s |\n",
          request ? "ring (Linux)" : "simulated", worst, bar, worst < bar ? "yes" : "no");
    }
    std::printf("| tap, allocations on the audio thread | %.0f | 0 | %s |\n", allocs,
                allocs == 0 ? "yes" : "no");
    for (int n : {20, 200, 2000}) {
      auto& f = figures["Emit/" + std::to_string(n)];
      // Only the 200-byte size has a bar; the other two are reported and always print "yes".
      std::printf("| emit to a pipe, %d-byte transcript | %.2f µs | %s | %s |\n", n, f.realNs / 1e3,
                  n == 200 ? "under 20 µs" : "report", n != 200 || f.realNs < 20e3 ? "yes" : "no");
    }
    double first = 0;
    double last = 0;
    for (int n : {4, 64, 512, 4096}) {
      auto& f = figures["ControlLines/" + std::to_string(n)];
      // The ratio below compares 4,096 bytes, the loop's last size, with 64: 2.0 ns growing to 2.6
      // gives 1.30 and passes, while 3.0 gives 1.50 and fails.
      if (n == 64) first = f.nsPerByte;
      last = f.nsPerByte;
      std::printf("| control lines of %d bytes | %.2f ns/byte | linear | |\n", n, f.nsPerByte);
    }
    std::printf(
        "| control lines: cost per byte, 4,096 against 64 bytes | %.2f× | no growth per byte "
        "(linear) | %s "
        "|\n",
        last / first, last / first < 1.5 ? "yes" : "no");
  }

 private:
  // Nanoseconds in one unit of `u`, since adjusted times come in each benchmark's own unit:
  // ControlLines reports milliseconds, the others the default nanoseconds.
  static double multiplier(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kSecond:
        return 1e9;
      default:
        return 1;
    }
  }
  struct Figure {
    double realNs = 0, worstNs = 0, allocs = 0, nsPerByte = 0;
  };
  std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, among them the repetitions that the median and
  // "max" rows depend on.
  benchmark::Initialize(&argc, argv);
  Rows rows;
  benchmark::RunSpecifiedBenchmarks(&rows);
  benchmark::Shutdown();
}
