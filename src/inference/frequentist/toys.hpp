// Poisson pseudo-experiments of the main bins. A toy is a pure function of the expected
// yields and its seed: toy i of a request with seed s uses a fresh generator seeded with
// s + i (wrapping), so it does not depend on the number of toys, threads or their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "support/rng.hpp"

namespace tl_inference::toys {

// Largest mean the Poisson sampler draws exactly (2^53).
inline constexpr double kMaxPoissonMean = tl_support::kMaxExactPoissonMean;

// Most values (doubles, or records counted in doubles) a toy request may hold in memory at
// once: 10^8, 800 MB as doubles, several GB once handed to Python as lists of floats.
inline constexpr std::size_t kMaxToyValues = 100'000'000;

// Fails, before anything is allocated, when n_toys toys of values_per_toy values each would
// exceed kMaxToyValues ("n_toys={} is too large: ...").
tl_core::Status check_toy_count(std::size_t n_toys, std::size_t values_per_toy);

// Values a set of toys of n_bins main bins holds per toy (the bins, at least the size of an
// empty vector).
inline std::size_t toy_set_values(std::size_t n_bins) { return n_bins < 4 ? 4 : n_bins; }

// Fails when a finite expected yield exceeds kMaxPoissonMean.
tl_core::Status check_expected_for_sampling(std::span<const double> expected);

// One toy from yields already checked by check_expected_for_sampling: bin b holds a Poisson
// draw of mean expected[b] when that is finite and positive, else 0 without consuming any
// random number. Writes into out (out.size() == expected.size()).
void draw_poisson_main(std::span<const double> expected, std::uint64_t seed, std::span<double> out);
// The same from a generator the caller goes on drawing from.
void draw_poisson_main(std::span<const double> expected, tl_support::ChaCha12Rng& rng, std::span<double> out);

// One toy (checks the yields first).
tl_core::Result<std::vector<double>> poisson_main_from_expected(std::span<const double> expected, std::uint64_t seed);

// n_toys toys from the same yields, toy i with seed + i.
tl_core::Result<std::vector<std::vector<double>>> poisson_toys_from_expected(std::span<const double> expected,
                                                                             std::size_t n_toys, std::uint64_t seed);

// Toys of a model's main bins at a parameter point: the expected yields (the model's
// expected main counts) are computed once (their error is returned unchanged), then toy i is
// drawn with seed + i. Parameters must be finite ("params must contain only finite values").
// Defined in toys_impl.hpp.
template <class M>
tl_core::Result<std::vector<std::vector<double>>> poisson_main_toys(const M& model, std::span<const double> params,
                                                                    std::size_t n_toys, std::uint64_t seed);

}  // namespace tl_inference::toys
