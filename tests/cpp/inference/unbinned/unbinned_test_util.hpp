// Shared helpers of the unbinned tests: one-observable stores, error text access and central
// differences of a density's own log_prob_batch.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inference/unbinned/event_store.hpp"
#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::test {

using event_store::Bounds;
using event_store::EventStore;
using event_store::ObservableSpec;

inline EventStore store_1d(const std::string& name, std::vector<double> xs, Bounds b) {
  std::vector<EventStore::Column> cols;
  cols.emplace_back(name, std::move(xs));
  auto s = EventStore::from_columns({ObservableSpec::branch(name, b)}, std::move(cols), std::nullopt);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Needs only has_value() and error().message(), so it serves both value-carrying results and the
// bare status of log_prob_batch. The placeholder lets it be streamed after a passed check without
// reading error().
template <class R>
std::string err_of(const R& r) {
  return r.has_value() ? std::string("<no error>") : r.error().message();
}

inline std::vector<double> logp(const pdf::UnbinnedPdf& p, const EventStore& s, const std::vector<double>& params) {
  // The batch call writes into a caller-sized buffer, one log density per event.
  std::vector<double> out(s.n_events());
  auto st = p.log_prob_batch(s, params, out);
  EXPECT_TRUE(st.has_value()) << err_of(st);
  return out;
}

// Analytic gradient against central differences of log_prob_batch, and log_prob_grad_batch's
// log values against log_prob_batch.
inline void expect_gradient_matches(const pdf::UnbinnedPdf& p, const EventStore& s, const std::vector<double>& params,
                                    double tol = 1e-6) {
  const std::size_t n = s.n_events(), k = p.n_params();
  std::vector<double> lp(n), g(n * k);
  auto st = p.log_prob_grad_batch(s, params, lp, g);
  // A fatal assertion returns from this helper only; the calling test carries on.
  ASSERT_TRUE(st.has_value()) << err_of(st);
  const auto base = logp(p, s, params);
  // Relative tolerance for large log values, absolute 1e-12 once the magnitude drops below 1.
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(lp[i], base[i], 1e-12 * std::max(1.0, std::abs(base[i])));
  for (std::size_t j = 0; j < k; ++j) {
    // The step grows with the parameter but never falls below 1e-5: 125 gives 1.25e-3, 0.5 gives
    // 1e-5. Both shifted points are evaluated, so params must lie more than h inside the density's
    // domain.
    const double h = 1e-5 * std::max(1.0, std::abs(params[j]));
    auto up = params, dn = params;
    up[j] += h;
    dn[j] -= h;
    const auto lu = logp(p, s, up), ld = logp(p, s, dn);
    for (std::size_t i = 0; i < n; ++i) {
      // Gradients are stored event by event, so parameter j of event i sits at i * k + j.
      const double num = (lu[i] - ld[i]) / (2 * h);
      EXPECT_NEAR(g[i * k + j], num, tol * std::max(1.0, std::abs(num)))
          << "param " << j << " event " << i << " x=" << (*s.column(s.observable_names()[0]))[i];
    }
  }
}

}  // namespace tl_unbinned::test
