// Internal: the fused samples of the prepared path as kernel terms, shared by its forward
// (prepared.cpp) and reverse (prepared_grad.cpp) passes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "compute/simd.hpp"
#include "inference/histfactory/kernels.hpp"
#include "inference/histfactory/plan.hpp"

namespace tl_translate::pyhf::model::detail {

using CSpan = std::span<const double>;
using kernels::DeltaTerm;

// The precomputed parts a fused sample refers to.
struct FusedTables {
  std::span<const detail::ScalarFactor> scalars;
  std::span<const detail::HistoPlan> histos;
  const double* fused_data;
  const double* histo_data;
};

// A histosys as a delta term for its coordinate alpha (the formulas of accumulate_sample's
// precomputed branch); slope, when given, receives the slope in alpha of the coefficient of
// the second slice.
inline DeltaTerm histo_term(const detail::HistoPlan& hp, const FusedTables& tab, double alpha, double* slope) {
  const std::size_t n = hp.n;
  const double* d = tab.fused_data + hp.inner;
  if (hp.code == kHistosysCode2) {
    const auto [w, dw] = kernels::histosys_code2_weight(alpha);
    if (slope != nullptr) *slope = dw;
    return {CSpan(d, n), CSpan(d + n, n), alpha, w};
  }
  if (hp.code == kHistosysCode4p) {
    if (std::fabs(alpha) <= 1.0) {
      const auto [p, dp] = kernels::histosys_code4p_poly(alpha);
      if (slope != nullptr) *slope = dp;
      return {CSpan(d, n), CSpan(d + n, n), alpha, p};
    }
    const double* o = tab.histo_data + hp.outer;
    if (slope != nullptr) *slope = 0.0;
    return {alpha > 1.0 ? CSpan(o, n) : CSpan(o + n, n), CSpan(), alpha, 0.0};
  }
  if (slope != nullptr) *slope = 0.0;
  return {alpha >= 0.0 ? CSpan(d, n) : CSpan(d + n, n), CSpan(), alpha, 0.0};
}

// Length of the first kernel pass of a term list: at most kMaxFusedTerms, all of one form.
inline std::size_t first_group(std::span<const DeltaTerm> t) {
  const std::size_t max = std::min(t.size(), kernels::kMaxFusedTerms);
  std::size_t k = 1;
  while (k < max && t[k].b.empty() == t[0].b.empty()) ++k;
  return t.empty() ? 0 : k;
}

// Consecutive histosys of a sample as delta terms for the current coordinates, grouped into
// kernel passes of at most kMaxFusedTerms terms of one form, in modifier order, with the
// slope in alpha of each second coefficient and the parameter of each term (the reverse pass).
struct TermGroup {
  DeltaTerm terms[kernels::kMaxFusedTerms];
  double slope_b[kernels::kMaxFusedTerms];
  std::size_t params[kernels::kMaxFusedTerms];
  std::size_t size = 0;

  // Takes histosys from h on while they fit; returns the first one not taken.
  std::size_t fill(const FusedTables& tab, std::size_t h, std::size_t end, std::span<const double> x) {
    size = 0;
    for (; h < end && size < kernels::kMaxFusedTerms; ++h) {
      const detail::HistoPlan& hp = tab.histos[h];
      double slope = 0.0;
      const DeltaTerm t = histo_term(hp, tab, x[hp.param], &slope);
      if (size > 0 && t.b.empty() != terms[0].b.empty()) break;
      terms[size] = t;
      slope_b[size] = slope;
      params[size] = hp.param;
      ++size;
    }
    return h;
  }
  std::span<const DeltaTerm> span() const { return {terms, size}; }
};

}  // namespace tl_translate::pyhf::model::detail
