// Joint density of components over disjoint observables: log-densities add, parameter
// vectors concatenate in component order, samples merge column by column.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::product {

// Immutable once made: the offsets, the observables and the parameter count are derived from the
// components in make() and must stay in step with them. Components are held by shared pointer to
// const, so one density can serve several products.
class ProductPdf final : public UnbinnedPdf {
 public:
  // Fails on an empty list, a null component or an observable that occurs twice.
  static Result<ProductPdf> make(std::vector<std::shared_ptr<const UnbinnedPdf>> components);

  const std::vector<std::shared_ptr<const UnbinnedPdf>>& components() const noexcept { return components_; }
  // Component c owns parameters [param_offsets[c], param_offsets[c + 1]).
  const std::vector<std::size_t>& param_offsets() const noexcept { return param_offsets_; }

  std::size_t n_params() const override { return n_params_; }
  // Names in component order; sample() expects its support bounds in this same order.
  std::span<const std::string> observables() const override { return observables_; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  ProductPdf() = default;
  std::vector<std::shared_ptr<const UnbinnedPdf>> components_;
  std::vector<std::string> observables_;
  // One entry more than there are components; the last equals n_params_.
  std::vector<std::size_t> param_offsets_;
  std::size_t n_params_ = 0;
};

}  // namespace tl_unbinned::pdf::product
