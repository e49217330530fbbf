#include "platform/linux/speech/mix_down.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace linuxbackend {

namespace {

// Four samples at once, in the vector registers every x86-64 has.
using Floats = float __attribute__((vector_size(16)));
using Bits = std::uint32_t __attribute__((vector_size(16)));
using Mask = std::int32_t __attribute__((vector_size(16)));

inline Floats load(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What is not finite becomes silence, so one bad sample cannot poison the decoder.
inline Floats finite(Floats v) {
  const auto bits = std::bit_cast<Bits>(v);
  const auto keep = std::bit_cast<Bits>(Mask((bits & 0x7F800000u) != 0x7F800000u));
  return std::bit_cast<Floats>(bits & keep);
}

std::int16_t sample(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  if ((bits & 0x7F800000u) == 0x7F800000u) return 0;
  return static_cast<std::int16_t>(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
}

// Mixes `count` frames from `from` down to mono 16-bit samples into `out` in one
// pass: eight frames at a time, summed over the channels in registers and packed
// with saturation. Half the bytes of floats, and the decoder takes 16 bits anyway.
#if defined(__SSE2__)
inline __m128i packed(Floats low, Floats high, Floats scale) {
  return _mm_packs_epi32(_mm_cvtps_epi32(std::bit_cast<__m128>(finite(low * scale))),
                         _mm_cvtps_epi32(std::bit_cast<__m128>(finite(high * scale))));
}
#endif

#if defined(__x86_64__)
// Eight samples scaled and converted; what is not finite becomes silence.
__attribute__((target("avx2"), always_inline)) inline __m256i convertAvx2(const float* p,
                                                                          __m256 scale) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  const __m256i bits = _mm256_castps_si256(_mm256_mul_ps(_mm256_loadu_ps(p), scale));
  const __m256i bad = _mm256_cmpeq_epi32(_mm256_and_si256(bits, exponent), exponent);
  return _mm256_cvtps_epi32(_mm256_castsi256_ps(_mm256_andnot_si256(bad, bits)));
}

// A mono buffer sixteen samples at a time, where the processor has AVX2; chosen
// once when the module loads, so the audio thread only tests a constant.
__attribute__((target("avx2"))) std::size_t monoAvx2(const float* in, std::size_t count,
                                                     std::int16_t* out, float gain) {
  const __m256 scale = _mm256_set1_ps(gain);
  std::size_t f = 0;
  for (; f + 16 <= count; f += 16) {
    const __m256i packed =
        _mm256_packs_epi32(convertAvx2(in + f, scale), convertAvx2(in + f + 8, scale));
    // packs works within each half: put the four quarters back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f),
                        _mm256_permute4x64_epi64(packed, 0xD8));
  }
  return f;
}
const bool haveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

void mixDown(const platform::AudioBuffer& buffer, std::size_t from, std::size_t count,
             std::int16_t* out) {
  const std::uint32_t channels = buffer.channelCount;
  const float* const* in = buffer.channels;
  const Floats scale = Floats{} + 32768.0f / static_cast<float>(channels);
  std::size_t f = 0;
#if defined(__SSE2__)
  const float* only = channels == 1 ? in[0] : nullptr;
  if (only != nullptr) {  // the common case: no sum at all
    only += from;
#if defined(__x86_64__)
    if (haveAvx2) f = monoAvx2(only, count, out, 32768.0f);
#endif
    for (; f + 16 <= count; f += 16) {
      // The ring's lines are rarely cached: ask for them ahead of the stores.
      __builtin_prefetch(out + f + 256, 1);
      const __m128i a = packed(load(only + f), load(only + f + 4), scale);
      const __m128i b = packed(load(only + f + 8), load(only + f + 12), scale);
      std::memcpy(out + f, &a, sizeof a);
      std::memcpy(out + f + 8, &b, sizeof b);
    }
  }
  for (; f + 8 <= count; f += 8) {
    Floats low = {}, high = {};
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (in[c] == nullptr) continue;
      low += load(in[c] + from + f);
      high += load(in[c] + from + f + 4);
    }
    const __m128i p = packed(low, high, scale);
    std::memcpy(out + f, &p, sizeof p);
  }
#endif
  const float one = 1.0f / static_cast<float>(channels);
  for (; f < count; ++f) {
    float sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (in[c] != nullptr) sum += in[c][from + f];
    }
    out[f] = sample(sum * one);
  }
}

}  // namespace linuxbackend
