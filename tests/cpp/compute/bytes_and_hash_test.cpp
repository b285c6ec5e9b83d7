// The big-endian decoding lanes and the counter hashing: each bulk form against its scalar
// definition, at every length around the vector widths.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "compute/big_endian_lanes.hpp"
#include "compute/splitmix_lanes.hpp"

namespace be = tl_compute::simd::big_endian;
namespace sm = tl_compute::splitmix;

namespace {

// The scalar reference for the decoders: the first byte is the most significant, so 01 02 with
// width 2 gives 0x0102. It works on values, so the host's byte order does not matter.
std::uint64_t load_be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Bytes with the special values among them: NaN, infinities, -0, the extreme integers.
std::vector<std::uint8_t> bytes_with_specials(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  const std::uint8_t specials[][4] = {
      {0x7f, 0xc0, 0, 0}, {0xff, 0x80, 0, 0}, {0x80, 0, 0, 0}, {0x7f, 0xff, 0xff, 0xff}, {0xff, 0xff, 0xff, 0xff}};
  // Copies as many whole patterns as fit: 8 bytes hold two, and from 20 bytes on all five are
  // present, followed by random bytes.
  for (std::size_t k = 0; k < 5 && 4 * k + 4 <= n; ++k) std::memcpy(&b[4 * k], specials[k], 4);
  return b;
}

TEST(BigEndianLanes, DecodeEqualsTheScalarConversionAtEveryLength) {
  // Lengths 0 to 9 cover empty input, inputs shorter than a vector, exact multiples and leftovers.
  for (std::size_t m = 0; m <= 9; ++m) {
    // Sized for the widest item, so the 4-byte decoders use just the first half. The length
    // doubles as the seed, which makes a failure repeatable.
    const auto src = bytes_with_specials(8 * m, static_cast<unsigned>(m));
    std::vector<double> out(m, -1.0);
    std::vector<std::uint64_t> off(m, 7);
    struct Case {
      const char* name;
      std::uint64_t done;
      double (*ref)(const std::uint8_t*);
      int width;
    };
    std::vector<double> f64(m), f32(m), i32(m);
    // The decoders run while this array is being initialised. done keeps how many items each has
    // written, and ref is the scalar conversion they are held to.
    const Case cases[] = {
        {"f64", be::f64_to_double(f64.data(), src.data(), m),
         [](const std::uint8_t* p) { return std::bit_cast<double>(load_be(p, 8)); }, 8},
        {"f32", be::f32_to_double(f32.data(), src.data(), m),
         [](const std::uint8_t* p) {
           return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(load_be(p, 4))));
         },
         4},
        {"i32", be::i32_to_double(i32.data(), src.data(), m),
         [](const std::uint8_t* p) {
           // Passing through the 32-bit types restores the sign: ff ff ff ff becomes -1, not
           // 4294967295.
           return static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(load_be(p, 4))));
         },
         4},
    };
    const std::vector<double>* outs[] = {&f64, &f32, &i32};
    for (std::size_t c = 0; c < 3; ++c) {
      const Case& k = cases[c];
      // Checked first because the subtraction below is unsigned and would wrap if done were larger
      // than m.
      ASSERT_LE(k.done, m) << k.name;
      // Whole vectors only, all of them: the caller's scalar loop takes fewer than one vector.
      EXPECT_LT(m - k.done, k.width == 8 ? 2u : 4u) << k.name << " m=" << m;
      for (std::uint64_t i = 0; i < k.done; ++i) {
        // Bits are compared because NaN is not equal to itself and -0 equals 0, so comparing
        // doubles would fail on the first and miss a lost sign on the second.
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*outs[c])[i]), std::bit_cast<std::uint64_t>(k.ref(&src[k.width * i])))
            << k.name << " m=" << m << " i=" << i;
      }
    }
    const std::uint64_t done = be::u32_to_u64(off.data(), src.data(), m);
    EXPECT_LT(m - done, 4u);
    // Unsigned items are widened with zeros, so ff ff ff ff stays 4294967295 here, unlike in the
    // i32 case.
    for (std::uint64_t i = 0; i < done; ++i) EXPECT_EQ(off[i], load_be(&src[4 * i], 4)) << "m=" << m << " i=" << i;
  }
}

TEST(SplitMixLanes, BulkFormsEqualTheScalarHash) {
  // The first output of SplitMix64 seeded with 0 (the published reference implementation).
  EXPECT_EQ(sm::mix(0 + sm::kGolden), 0xe220a8397b1dcdafULL);
  for (const std::uint64_t seed : {0ULL, 42ULL, 0xffffffffffffffffULL}) {
    // The last base wraps past 2^64 at j = 16, so the bulk form has to wrap in the middle of a
    // block just as base + j does.
    for (const std::uint64_t base : {0ULL, 64ULL, 0xfffffffffffffff0ULL}) {
      std::uint64_t keys[64];
      sm::counter_keys64(seed, base, keys);
      for (std::uint64_t j = 0; j < 64; ++j) ASSERT_EQ(keys[j], sm::counter_key(seed, base + j));
      // The shift by 11 leaves 53 bits, so threshold 0 sets no bit, 2^53 sets all 64, and 2^52
      // sets those whose top bit is clear.
      for (const std::uint64_t threshold : {0ULL, 1ULL << 52, 1ULL << 53}) {
        const std::uint64_t stream = 3 * sm::kGolden;
        std::uint64_t want = 0;
        for (std::uint64_t j = 0; j < 64; ++j) {
          // Bit j belongs to key j. The comparison is widened to 64 bits before the shift, since
          // shifting it as an int would be undefined for large j.
          want |= static_cast<std::uint64_t>((sm::mix((keys[j] ^ stream) + sm::kGolden) >> 11) < threshold) << j;
        }
        EXPECT_EQ(sm::threshold_word64(keys, stream, threshold), want) << seed << " " << base << " " << threshold;
      }
    }
  }
}

}  // namespace
