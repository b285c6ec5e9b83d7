// Draws by hashing a counter with the SplitMix64 output function, 64 counters at a time: the
// keys of 64 consecutive counters, and the word of 64 Bernoulli draws made from them. The
// bulk forms are built also for processors with 64-bit vector multiplies, chosen at load;
// every form gives the same bits.
#pragma once

#include <cstdint>

namespace tl_compute::splitmix {

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 output function.
constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The key of counter i under seed: two mixes of differently salted inputs, xor-ed.
constexpr std::uint64_t counter_key(std::uint64_t seed, std::uint64_t i) noexcept {
  const std::uint64_t b = seed ^ (i * 0xd2b74407b1ce6e93ULL);
  return mix(b + kGolden) ^ mix((b ^ 0xa5a5a5a55a5a5a5aULL) + kGolden);
}

// keys[j] = counter_key(seed, base + j) for j < 64.
void counter_keys64(std::uint64_t seed, std::uint64_t base, std::uint64_t* keys);

// Bit j set when (mix((keys[j] ^ stream) + kGolden) >> 11) < threshold, for j < 64: with
// threshold = ceil(p 2^53), a draw of probability p from each of the 64 keys.
std::uint64_t threshold_word64(const std::uint64_t* keys, std::uint64_t stream, std::uint64_t threshold);

}  // namespace tl_compute::splitmix
