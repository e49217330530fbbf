// RemnantHold on made-up block levels: a far end that talks, its echo 40 ms late
// and 9 dB down, and a canceller that leaves the echo 5 dB down while it finds the
// echo path (the first 1.5 s of the far end, and again after a pause) and 40 dB
// down once it has.
#include "platform/linux/echo/remnant_hold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using linuxbackend::RemnantHold;

double power(double db) { return db <= -200 ? 0 : std::pow(10.0, db / 10); }
double decibels(double p) { return 10 * std::log10(p + 1e-12); }

struct Voice {
  int from = -1, blocks = 0;  // in blocks
  double overEcho = 0;        // dB, over the echo's mean level
};

struct Call {
  int blocks;
  int pauseFrom = -1, pauseBlocks = 0;  // the far end quiet
  Voice voice;
  bool farEnd = true;
  double hum = -300;  // dBFS in the capture, which the canceller's filter takes out
  // The canceller loses some of the path for a moment: the echo 15 dB down.
  int leakFrom = -1, leakBlocks = 0;
  // A click the reference missed (a new stream's first block), which the
  // canceller passes on a block late.
  int clickAt = -1;
};

struct Heard {
  std::vector<double> out;  // dBFS of the cleaned block
  std::vector<bool> echo;   // judged the remnant alone
};

// A far end with a syllable's rise and fall every 0.2 s, between -32 and -20 dBFS.
double farEndDb(int b) { return -26 + 6 * std::sin(b * 2 * M_PI / 20); }

Heard run(const Call& call) {
  RemnantHold hold;
  Heard r;
  int learning = 0;  // blocks of far end the canceller has had since it lost the path
  std::vector<double> played(call.blocks, -300);
  std::vector<bool> leaky(call.blocks, true);  // the canceller, when each block played
  for (int b = 0; b < call.blocks; ++b) {
    const bool paused = b >= call.pauseFrom && b < call.pauseFrom + call.pauseBlocks;
    if (call.farEnd && !paused) played[b] = farEndDb(b);
    if (paused) learning = 0;
    leaky[b] = learning++ < 150;
    const bool slipped = b >= call.leakFrom + 4 && b < call.leakFrom + 4 + call.leakBlocks;
    const double echo = b >= 4 ? played[b - 4] - 9 : -300;
    const double remnant = echo - (b >= 4 && !leaky[b - 4] ? (slipped ? 15 : 40) : 5);
    const bool talking = b >= call.voice.from && b < call.voice.from + call.voice.blocks;
    const double voice = talking ? -35 + call.voice.overEcho : -300;  // the echo's mean: -35
    const double captured =
        power(echo) + power(voice) + power(call.hum) + power(b == call.clickAt ? -24 : -300);
    const double cleaned = power(remnant) + power(voice) +
                           power(call.clickAt >= 0 && b == call.clickAt + 1 ? -25 : -300);
    r.echo.push_back(hold.block(power(played[b]), captured, cleaned));
    r.out.push_back(decibels(cleaned));
  }
  return r;
}

// The level speech starts on where the microphone is digitally silent.
constexpr double startsSpeech = -55;

TEST(RemnantHold, EveryRemnantLoudEnoughForSpeechIsJudgedEcho) {
  // From the far end's first block, when it comes back after a pause, and when
  // the canceller loses the echo path for a moment (after a click), it leaks:
  // every block loud enough to start speech is judged echo, but for the click.
  const Call calls[] = {{600, -1, 0, {}},
                        {900, 300, 150, {}},
                        {600, -1, 0, {}, true, -300, 400, 30},
                        {600, -1, 0, {}, true, -300, 400, 30, 400}};
  for (const Call& call : calls) {
    const Heard r = run(call);
    for (std::size_t b = 0; b < r.out.size(); ++b) {
      if (static_cast<int>(b) == call.clickAt || static_cast<int>(b) == call.clickAt + 1) continue;
      ASSERT_TRUE(r.echo[b] || r.out[b] < startsSpeech)
          << "block " << b << " at " << r.out[b] << " dBFS, pause at " << call.pauseFrom;
    }
  }
}

TEST(RemnantHold, TheNearEndOverTheFarEndIsNoEchoWithinAFewBlocks) {
  struct Case {
    const char* what;
    Voice voice;
    int pauseFrom = -1, pauseBlocks = 0;
  };
  const Case cases[] = {
      // Louder than the echo: the capture stands over what the far end makes of it,
      // even while the canceller still leaks.
      {"loud, canceller settled", {400, 100, 10}},
      {"loud, canceller leaking after a pause", {560, 100, 10}, 400, 100},
      // Under the echo's peaks, once the canceller takes it out well: the cleaned
      // block stands over its remnant.
      {"soft, canceller settled", {400, 100, -3}},
  };
  for (const Case& c : cases) {
    const Heard r = run({700, c.pauseFrom, c.pauseBlocks, c.voice});
    // Told within 60 ms of its first block, and on through the voice.
    int echo = 0;
    for (int b = c.voice.from + 6; b < c.voice.from + c.voice.blocks; ++b) echo += r.echo[b];
    EXPECT_EQ(echo, 0) << c.what;
  }
}

TEST(RemnantHold, WithoutAFarEndNoBlockIsEcho) {
  // Speech, and a capture the canceller's filter takes much out of (a hum).
  const Heard r = run({300, -1, 0, {100, 100, 0}, false, -20});
  for (bool echo : r.echo) ASSERT_FALSE(echo);
}

}  // namespace
