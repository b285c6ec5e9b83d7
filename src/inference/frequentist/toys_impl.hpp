// Definitions of the toy templates; included where they are instantiated.
#pragma once

#include "core/checks.hpp"
#include "inference/frequentist/model_ops.hpp"
#include "inference/frequentist/toys.hpp"

namespace tl_inference::toys {

template <class M>
tl_core::Result<std::vector<std::vector<double>>> poisson_main_toys(const M& model, std::span<const double> params,
                                                                    std::size_t n_toys, std::uint64_t seed) {
  static_assert(model_ops::ToyModel<M>);
  const std::vector<double> expected = TL_TRY(tl_expected_main(model, params));  // length first
  TL_TRY_VOID(tl_core::check_finite({}, "params", params));
  return poisson_toys_from_expected(expected, n_toys, seed);
}

}  // namespace tl_inference::toys
