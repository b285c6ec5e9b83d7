// The value and gradient of the last point an objective computed: optimizers ask for the value
// and the gradient of one point in separate calls, and each computation yields both.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"

namespace tl_inference::measurement_combine {

class LastPointCache {
 public:
  // The value at x, with its gradient copied into `grad` when `want_grad`: from the cache when x
  // is the last point computed, else from `compute(x, g)`, which fills g (n_params values) and
  // returns the value; that result is then remembered. A wrong length goes straight to
  // `compute`, which reports it.
  template <class Compute>
  tl_core::Result<double> get(std::span<const double> x, std::span<double> grad, bool want_grad, std::size_t n_params,
                              Compute&& compute) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (valid_ && point_.size() == x.size() && std::equal(x.begin(), x.end(), point_.begin())) {
        if (want_grad) std::copy(grad_.begin(), grad_.end(), grad.begin());
        return value_;
      }
    }
    auto run = [&](std::span<double> g) -> tl_core::Result<double> {
      const double value = TL_TRY(compute(x, g));
      std::lock_guard<std::mutex> lock(mu_);
      ++n_computations_;
      point_.assign(x.begin(), x.end());
      grad_.assign(g.begin(), g.end());
      value_ = value;
      valid_ = true;
      return value;
    };
    if (want_grad && grad.size() == n_params) return run(grad);
    if (x.size() != n_params) return compute(x, grad);
    return scratch_.with(n_params, run);
  }

  std::size_t n_computations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return n_computations_;
  }

 private:
  tl_inference::optimizer::detail::Scratch scratch_;  // the gradient of value-only requests
  mutable std::mutex mu_;
  mutable bool valid_ = false;
  mutable std::vector<double> point_;
  mutable std::vector<double> grad_;
  mutable double value_ = 0.0;
  mutable std::size_t n_computations_ = 0;
};

}  // namespace tl_inference::measurement_combine
