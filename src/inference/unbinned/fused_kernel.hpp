// One-pass kernels for the commonest channel shapes, a Gaussian or Crystal Ball peak over an
// exponential background on one observable: the weighted sum of log mixtures and its
// derivatives in the two yields and the shape parameters, with the normalisers computed once
// in closed form. They give the generic path's results to rounding, errors included.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "inference/unbinned/model.hpp"

namespace tl_unbinned::fused_kernel {

using tl_core::Result;

struct GaussExp {
  std::string observable;
  std::size_t mu = 0, sigma = 0, lambda = 0;
};

struct CbExp {
  std::string observable;
  std::size_t mu = 0, sigma = 0, alpha = 0, n = 0, lambda = 0;
};

using FusedTopology = std::variant<GaussExp, CbExp>;

// S = sum_i w_i LSE_i; d[p] = sum_i w_i r_ip / nu_p by process position; h the shape
// derivatives in process order (the peak block at the peak's position), n_h of them used.
struct FusedResult {
  double s = 0.0;
  std::array<double, 2> d{0.0, 0.0};
  std::array<double, 5> h{};
  std::size_t n_h = 0;
};

// The fused shape of a two-process channel, if it has one (never fails).
std::optional<FusedTopology> recognize(const model::UnbinnedChannel& channel, bool mode);

// nu: the two yields in process order.
Result<FusedResult> fused_gauss_exp_nll(const GaussExp& topo, const model::UnbinnedChannel& channel,
                                        std::span<const double> params, std::array<double, 2> nu, bool want_grad);
Result<FusedResult> fused_cb_exp_nll(const CbExp& topo, const model::UnbinnedChannel& channel,
                                     std::span<const double> params, std::array<double, 2> nu, bool want_grad);

// d ln Z / d lambda of Z = integral of exp(lambda x) over [low, high]: the truncated mean.
double dlogz_exp_dlambda(double lambda, double low, double high);

// (dI/d alpha, dI/d n) of the left-tail integral I = int_{t1}^{t2} A (B - t)^-n dt.
std::pair<double, double> cb_tail_integral_derivs(double alpha, double n, double log_a, double b, double t1, double t2);

}  // namespace tl_unbinned::fused_kernel
