// The Linux echo cancellers (AEC1 and AEC3) on their own, on generated audio: the
// echo taken out of every channel at the capture rates a server gives, again
// after a reset, and nothing allocated while they run (operator new here; AEC3's
// Rust code has its own test, EchoCancelAec3.Allocations).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "allocation_counter.h"
#include "bench/aec1/echo_aec1.h"

namespace {

// Noise with a slow loudness swing, as speech has, on the output; each channel of
// the microphone hears it 30 ms late, a few samples apart (as microphones a few
// centimetres apart do), with a loss of its own. What is left of the echo over the last 2 s of
// 8, in dB, per channel; whether anything was allocated on the way.
struct Left {
  std::vector<double> db;
  bool allocated = false;
};

Left echoLeft(linuxbackend::EchoCanceller& aec, int rate, int channels) {
  const int block = rate / 100, seconds = 8;
  std::vector<float> played(static_cast<std::size_t>(rate * seconds));
  unsigned seed = 3;
  for (std::size_t i = 0; i < played.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const float white = static_cast<float>((seed >> 16) % 2001) / 1000.0f - 1.0f;
    const double swing = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * static_cast<double>(i) / rate);
    played[i] = 0.3f * white * static_cast<float>(swing);
  }
  auto delay = [&](int c) { return rate * 30 / 1000 + 20 * c; };
  auto gain = [](int c) { return c == 0 ? 0.35f : 0.2f; };
  std::vector<std::vector<float>> capture(channels, std::vector<float>(block));
  std::vector<float*> planes(channels);
  for (int c = 0; c < channels; ++c) planes[c] = capture[c].data();
  std::vector<double> in(channels, 0), out(channels, 0);
  test::resetAllocationCount();
  test::countAllocationsOnThisThread(true);
  for (int at = 0; at + block <= static_cast<int>(played.size()); at += block) {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < block; ++i) {
        const int from = at + i - delay(c);
        capture[c][i] = from >= 0 ? gain(c) * played[from] : 0.0f;
      }
    }
    const bool judged = at >= rate * (seconds - 2);
    for (int c = 0; c < channels && judged; ++c) {
      for (float v : capture[c]) in[c] += v * v;
    }
    aec.process(played.data() + at, planes.data(), 0);
    for (int c = 0; c < channels && judged; ++c) {
      for (float v : capture[c]) out[c] += v * v;
    }
  }
  test::countAllocationsOnThisThread(false);
  Left left;
  left.allocated = test::allocationCounting() && test::allocationsCounted() != 0;
  for (int c = 0; c < channels; ++c) left.db.push_back(10 * std::log10(out[c] / in[c]));
  return left;
}

using Create = linuxbackend::EchoCanceller* (*)(int, int) noexcept;

struct Format {
  const char* name;
  Create create;
  int rate;
  int channels;
};
void PrintTo(const Format& f, std::ostream* os) {
  *os << f.name << " " << f.rate << " Hz, " << f.channels << " ch";
}

class EchoCanceller : public ::testing::TestWithParam<Format> {};

// Again after a reset, as after a change of output.
TEST_P(EchoCanceller, TakesTheEchoOutOfEveryChannel) {
  const auto [name, create, rate, channels] = GetParam();
  std::unique_ptr<linuxbackend::EchoCanceller> aec(create(rate, channels));
  ASSERT_TRUE(aec);
  for (int pass = 0; pass < 2; ++pass) {
    const Left left = echoLeft(*aec, rate, channels);
    for (int c = 0; c < channels; ++c)
      EXPECT_LT(left.db[c], -15) << "pass " << pass << ", channel " << c;
    EXPECT_FALSE(left.allocated);
    aec->reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EchoCanceller,
                         ::testing::Values(Format{"Aec1", vnCreateAec1Canceller, 48000, 1},
                                           Format{"Aec1", vnCreateAec1Canceller, 48000, 2},
                                           Format{"Aec1", vnCreateAec1Canceller, 44100, 2},
                                           Format{"Aec3", vnCreateAec3Canceller, 48000, 1},
                                           Format{"Aec3", vnCreateAec3Canceller, 48000, 2},
                                           Format{"Aec3", vnCreateAec3Canceller, 44100, 2},
                                           Format{"Aec3", vnCreateAec3Canceller, 16000, 1}),
                         [](const auto& info) {
                           return std::string(info.param.name) + "_" +
                                  std::to_string(info.param.rate) + "Hz" +
                                  std::to_string(info.param.channels) + "ch";
                         });

// The listener's canceller is AEC3, whatever the environment says: it is
// configured by its command line alone.
TEST(EchoCancellerChoice, TheListenersIsAec3) {
  ::setenv("VN_ECHO_CANCELLER", "aec1", 1);
  std::unique_ptr<linuxbackend::EchoCanceller> chosen(vnCreateEchoCanceller(48000, 1));
  std::unique_ptr<linuxbackend::EchoCanceller> aec3(vnCreateAec3Canceller(48000, 1));
  ::unsetenv("VN_ECHO_CANCELLER");
  ASSERT_TRUE(chosen && aec3);
  const linuxbackend::EchoCanceller &made = *chosen, &expected = *aec3;
  EXPECT_EQ(typeid(made), typeid(expected));
}

}  // namespace
