/*
 * Turns expected bin yields into Poisson counts, one independent draw per bin. The functions that
 * return toys check their input before they allocate, then pass through the seeded draw to the one
 * that takes a generator. The two draw functions check nothing and report no error, so their
 * direct callers must check the yields first.
 */
#include "inference/frequentist/toys.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "support/numtext.hpp"
#include "support/rng.hpp"

namespace tl_inference::toys {

tl_core::Status check_toy_count(std::size_t n_toys, std::size_t values_per_toy) {
  // Dividing the limit avoids the overflow that n_toys * values_per_toy could hit, and the max
  // avoids division by zero. At 4 values per toy, 25,000,000 toys pass and 25,000,001 fail.
  if (n_toys > kMaxToyValues / std::max<std::size_t>(values_per_toy, 1)) {
    return tl_core::validation_error(
        "n_toys=" + std::to_string(n_toys) + " is too large: " + std::to_string(values_per_toy) +
        " values per toy exceed the limit of " + std::to_string(kMaxToyValues) + " values held in memory");
  }
  return {};
}

tl_core::Status check_expected_for_sampling(std::span<const double> expected) {
  for (std::size_t b = 0; b < expected.size(); ++b) {
    const double lam = expected[b];
    // NaN, infinite and negative yields pass, since the draw gives those bins 0.
    if (std::isfinite(lam) && lam > kMaxPoissonMean) {
      return tl_core::validation_error("expected yield too large for Poisson sampling: bin " + std::to_string(b) +
                                       " has " + tl_support::fmt_float(lam) + " (limit 2^53)");
    }
  }
  return {};
}

void draw_poisson_main(std::span<const double> expected, std::uint64_t seed, std::span<double> out) {
  tl_support::ChaCha12Rng rng(seed);
  draw_poisson_main(expected, rng, out);
}

void draw_poisson_main(std::span<const double> expected, tl_support::ChaCha12Rng& rng, std::span<double> out) {
  for (std::size_t b = 0; b < expected.size(); ++b) {
    const double lam = expected[b];
    out[b] = (std::isfinite(lam) && lam > 0.0) ? static_cast<double>(tl_support::poisson(rng, lam)) : 0.0;
  }
}

tl_core::Result<std::vector<double>> poisson_main_from_expected(std::span<const double> expected, std::uint64_t seed) {
  TL_TRY_VOID(check_expected_for_sampling(expected));
  std::vector<double> toy(expected.size(), 0.0);
  draw_poisson_main(expected, seed, toy);
  return toy;
}

tl_core::Result<std::vector<std::vector<double>>> poisson_toys_from_expected(std::span<const double> expected,
                                                                             std::size_t n_toys, std::uint64_t seed) {
  TL_TRY_VOID(check_expected_for_sampling(expected));
  // Even with no bins a toy counts as 4 values, so n_toys stays bounded.
  TL_TRY_VOID(check_toy_count(n_toys, toy_set_values(expected.size())));
  std::vector<std::vector<double>> toys;
  toys.reserve(n_toys);
  for (std::size_t i = 0; i < n_toys; ++i) {
    std::vector<double> toy(expected.size(), 0.0);
    // Nearby seeds share toys: toy 2 of seed 5 equals toy 0 of seed 7.
    draw_poisson_main(expected, seed + static_cast<std::uint64_t>(i), toy);
    toys.push_back(std::move(toy));
  }
  return toys;
}

}  // namespace tl_inference::toys
