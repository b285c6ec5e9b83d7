#include "compute/splitmix_lanes.hpp"

namespace tl_compute::splitmix {

// The clones are left out under the sanitizers, whose instrumented resolvers would run at
// load before their runtimes are set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
void counter_keys64(std::uint64_t seed, std::uint64_t base, std::uint64_t* keys) {
  for (std::uint64_t j = 0; j < 64; ++j) keys[j] = counter_key(seed, base + j);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("arch=x86-64-v4", "default")))
#endif
std::uint64_t
threshold_word64(const std::uint64_t* keys, std::uint64_t stream, std::uint64_t threshold) {
  std::uint64_t word = 0;
  for (std::uint64_t j = 0; j < 64; ++j) {
    const std::uint64_t h = mix((keys[j] ^ stream) + kGolden) >> 11;
    word |= static_cast<std::uint64_t>(h < threshold ? 1 : 0) << j;
  }
  return word;
}

}  // namespace tl_compute::splitmix
