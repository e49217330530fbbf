// Threads that cross: the audio tap against request renewal, recognition results
// and the control reader against the main queue, the simulated machine's pump
// against its engines. Run under ThreadSanitizer too.
#include <atomic>
#include <thread>

#include <unistd.h>

#include <algorithm>
#include <set>
#include "allocation_counter.h"
#include "host/control_input.h"
#include "platform/macos/fresh_buffers.h"

#include "support.h"

namespace {
using namespace test;

class Handover : public ListenerTest {
 protected:
  sim::SimEngine& engine() { return static_cast<sim::SimEngine&>(*listener().engine); }

  // Delivers buffers from a real thread, as the audio thread would, until told to
  // stop; counts what the tap allocates on that thread.
  struct AudioThread {
    explicit AudioThread(sim::SimEngine& engine) {
      thread = std::thread([this, &engine] {
        std::vector<float> channel(1024, 0.0f);
        channel[512] = 0.1f;
        const float* channels[] = {channel.data()};
        platform::AudioBuffer buffer{channels, 1, 1024, 16000};
        countAllocationsOnThisThread(true);
        while (!done.load()) {
          engine.deliver(buffer);
          delivered.fetch_add(1);
        }
        countAllocationsOnThisThread(false);
      });
    }
    ~AudioThread() { stop(); }
    void stop() {
      done = true;
      if (thread.joinable()) thread.join();
    }
    std::atomic<bool> done{false};
    std::atomic<long> delivered{0};
    std::thread thread;
  };
};

TEST_F(Handover, TapAppendsWhileTheMainThreadRenewsTheRequest) {
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::nothing; };
  startListening();
  rec().keepTasks = false;  // requests die as soon as nothing holds them
  resetAllocationCount();
  AudioThread audio(engine());
  while (audio.delivered.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 5000; ++i) {
    listener().newRequest();
    m.loop.runUntilIdle();
  }
  audio.stop();
  EXPECT_GT(audio.delivered.load(), 0);
  if (allocationCounting()) {
    EXPECT_EQ(allocationsCounted(), 0) << "the tap allocated or freed on the audio thread";
  }
  // Replaced requests do not pile up: a tap held inside a request (an audio thread
  // descheduled there, hundreds of renewals long under ThreadSanitizer) keeps those
  // replaced meanwhile, and once it is out, the next reclaim leaves none.
  listener().request.reclaim();
  EXPECT_EQ(listener().request.retiredCount(), 0u);
  long appended = 0;
  for (auto& weak : m.speech.requests) {
    if (auto r = weak.lock()) appended += r->buffers;
  }
  EXPECT_LE(appended, audio.delivered.load());
}

// A cut made while the tap is inside an append to the cut request: that request
// is told its audio has ended only once the tap has left it, and the main thread
// does not wait for it meanwhile (its ticks go on).
TEST_F(Handover, ACutRequestIsEndedOnlyOnceTheTapHasLeftIt) {
  m.audio.signals[40] = [](sim::Duration) { return sim::Signal::nothing; };
  startListening();
  auto cut = std::dynamic_pointer_cast<sim::SimRequest>(listener().request.load());
  std::atomic<bool> inside{false}, release{false};
  cut->whileAppending = [&] {
    inside = true;
    while (!release.load()) std::this_thread::yield();
  };
  std::thread audio([&] {
    std::vector<float> channel(1024, 0.1f);
    const float* channels[] = {channel.data()};
    listener().tap(platform::AudioBuffer{channels, 1, 1024, 16000});
  });
  while (!inside.load()) std::this_thread::yield();
  listener().cutRequest();
  m.loop.runUntilIdle();
  listener().tick();
  EXPECT_NE(listener().request.load(), cut);
  EXPECT_FALSE(cut->ended) << "ended while the tap appends to it";
  release = true;
  audio.join();
  m.loop.runFor(250ms);  // the next tick
  EXPECT_TRUE(cut->ended);
  EXPECT_FALSE(cut->endedWhileAppending);
}

TEST_F(Handover, ResultsFromRecogniserThreadsArriveInOrderOnTheMainThread) {
  startListening();
  auto t = task();
  std::thread recogniser([t] {
    for (int i = 1; i <= 200; ++i) t->partial("palabra " + std::to_string(i));
  });
  for (int spins = 0; spins < 100000 && transcripts().size() < 200; ++spins) {
    m.loop.runUntilIdle();
    std::this_thread::yield();
  }
  recogniser.join();
  m.loop.runUntilIdle();
  std::vector<std::string> expected;
  for (int i = 1; i <= 200; ++i) expected.push_back("palabra " + std::to_string(i));
  EXPECT_EQ(transcripts(), expected);
}

TEST_F(Handover, TheControlReaderPostsTheExitToTheMainThread) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::FILE* in = fdopen(pipeEnds[0], "r");
  host::startControlReader(in);
  m.loop.post([] { host::emit({{"audio", "ok"}}); });  // work already on the main queue
  ASSERT_EQ(write(pipeEnds[1], "Stop\nstop\n", 10), 10);
  for (int spins = 0; spins < 1000000 && m.loop.pending() < 2; ++spins) std::this_thread::yield();
  ASSERT_EQ(m.loop.pending(), 2u);
  EXPECT_FALSE(exitCode()) << "the reader ended the process on its own thread";
  m.loop.runUntilIdle();
  EXPECT_EQ(exitCode(), 0);
  EXPECT_EQ(m.loop.exitThread(), std::this_thread::get_id());
  EXPECT_EQ(linesAtExit(), 1);  // the work posted before the stop ran first
  close(pipeEnds[1]);
  std::fclose(in);
}

// A Mac's tap hands each call's first channel on in a buffer of its own, as
// the recogniser may read it long after: here a recogniser that holds every
// buffer it was given, checked at the end, while the main thread refills. No
// buffer is ever handed on twice or written after it was; the audio thread
// allocates nothing and, while the main thread is behind, hands on nothing.
TEST(FreshBuffers, NoBufferIsWrittenTwiceNorAllocatedOnTheAudioThread) {
  using Buffer = std::shared_ptr<std::vector<long>>;
  macbackend::FreshBuffers<Buffer> pool;
  auto make = [] { return std::make_shared<std::vector<long>>(64, -1); };
  pool.refill(make);
  constexpr long wanted = 2000;  // handed on, over a hundred refills
  std::vector<Buffer> heldByTheRecogniser(wanted);
  std::atomic<bool> done{false};
  resetAllocationCount();
  std::thread audio([&] {
    countAllocationsOnThisThread(true);
    for (long handed = 0; handed < wanted;) {
      const int slot = pool.take();
      if (slot < 0) {  // the main thread is behind: this call hands on nothing
        std::this_thread::yield();
        continue;
      }
      Buffer& b = pool.at(slot);
      std::fill(b->begin(), b->end(), handed);
      heldByTheRecogniser[static_cast<std::size_t>(handed++)] = b;
      pool.spent(slot);
    }
    countAllocationsOnThisThread(false);
    done = true;
  });
  while (!done.load()) {
    pool.refill(make);
    std::this_thread::yield();
  }
  audio.join();
  if (allocationCounting()) {
    EXPECT_EQ(allocationsCounted(), 0) << "the audio thread allocated or freed";
  }
  std::set<const std::vector<long>*> distinct;
  for (long call = 0; call < wanted; ++call) {
    const Buffer& b = heldByTheRecogniser[static_cast<std::size_t>(call)];
    distinct.insert(b.get());
    EXPECT_TRUE(std::all_of(b->begin(), b->end(), [call](long v) { return v == call; }))
        << "buffer " << call << " was written again";
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(wanted));

  // Nobody refills: the pool's buffers, then nothing.
  macbackend::FreshBuffers<Buffer, 4> dry;
  dry.refill(make);
  for (int i = 0; i < 4; ++i) dry.spent(dry.take());
  EXPECT_EQ(dry.take(), -1);
}

// The simulated machine's own pump thread walks the engines while the main thread
// makes and drops them.
TEST(SimPump, EnginesComeAndGoWhileThePumpThreadDelivers) {
  sim::Machine m;
  m.addDevice(40, "builtin-uid", "Built-in Microphone", platform::transport::builtIn);
  m.hardware.defaultInput = 40;
  std::atomic<long> delivered{0};
  m.audio.pumpOnThread(std::chrono::microseconds(100), 64);
  std::vector<std::unique_ptr<platform::AudioEngine>> engines;
  for (int round = 0; round < 200 || delivered.load() == 0; ++round) {
    auto engine = m.audio.newEngine();
    engine->inputNode().installTap(0, 64, {16000, 1},
                                   [&delivered](const platform::AudioBuffer&) { ++delivered; });
    EXPECT_FALSE(engine->start());
    engines.push_back(std::move(engine));  // the list grows under the pump
    if (engines.size() == 16) engines.clear();
    std::this_thread::yield();
  }
  engines.clear();
  m.audio.stopPump();
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
