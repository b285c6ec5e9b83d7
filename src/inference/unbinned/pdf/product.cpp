/*
 * Treats several densities over disjoint observables as independent: log-densities are summed,
 * gradient columns are placed side by side and sampled columns are merged. make() fixes the layout
 * the other methods rely on, a prefix sum of parameter counts in component order. Evaluation hands
 * a component its slice of the parameters and a scratch span, then folds the result into the
 * caller's output. The scratch is a per-thread stack of buffer pairs.
 */
#include "inference/unbinned/pdf/product.hpp"

#include <algorithm>
#include <deque>

#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::product {

using namespace pdf::detail;

namespace {

// Event-sized buffers of the component calls, kept per thread and reused: the likelihood
// evaluates a product on every call and must not allocate per evaluation. A product nested
// in a product takes the next pair of buffers.
class ScratchLease {
 public:
  // The old depth picks the pair: an outer lease gets buffers 0 and 1, a lease taken while it
  // lives gets 2 and 3. Leases must end in reverse order of creation, which holds for locals,
  // early error returns included.
  ScratchLease() : base_(2 * depth()++) {
    // Growing a deque at its end leaves the existing vectors in place, so spans held by outer
    // leases stay valid.
    auto& p = pool();
    while (p.size() < base_ + 2) p.emplace_back();
  }
  ~ScratchLease() { --depth(); }
  // A copy would lower the depth a second time and let two live leases share a pair.
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  // Buffer k (0 or 1) of n entries; every component writes all of them.
  std::span<double> buffer(std::size_t k, std::size_t n) {
    auto& v = pool()[base_ + k];
    // Shrinking keeps the capacity, so a later call of similar size need not allocate. Old values
    // are not cleared, and growth invalidates an earlier span of the same k.
    v.resize(n);
    return std::span<double>(v.data(), n);
  }

 private:
  static std::deque<std::vector<double>>& pool() {
    static thread_local std::deque<std::vector<double>> p;
    return p;
  }
  static std::size_t& depth() {
    static thread_local std::size_t d = 0;
    return d;
  }
  std::size_t base_;
};

}  // namespace

Result<ProductPdf> ProductPdf::make(std::vector<std::shared_ptr<const UnbinnedPdf>> components) {
  if (components.empty()) return validation_error("ProductPdf requires at least one component");
  ProductPdf p;
  std::size_t count = 0;
  for (std::size_t c = 0; c < components.size(); ++c) {
    if (!components[c]) return validation_error(format("ProductPdf component {} is null", c));
    for (const std::string& name : components[c]->observables()) {
      // The search covers the names taken so far, this component's own included, so observables_
      // stays free of duplicates.
      if (std::find(p.observables_.begin(), p.observables_.end(), name) != p.observables_.end())
        return validation_error(format(
            "ProductPdf: observable '{}' appears in component {} but was already claimed by an earlier component. "
            "ProductPdf requires disjoint observables.",
            name, c));
      p.observables_.push_back(name);
    }
    p.param_offsets_.push_back(count);
    count += components[c]->n_params();
  }
  // The closing offset lets the last component be sliced like the others: parameter counts 2, 0, 3
  // give offsets 0, 2, 2, 5.
  p.param_offsets_.push_back(count);
  p.n_params_ = count;
  p.components_ = std::move(components);
  return p;
}

Status ProductPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                  std::span<double> out) const {
  if (params.size() != n_params_)
    return validation_error(format("ProductPdf expects {} params, got {}", n_params_, params.size()));
  const std::size_t n = events.n_events();
  TL_TRY_VOID(check_out("ProductPdf", n, out.size()));
  // Zeroed because the components accumulate into it; if one fails midway, out is left with a
  // partial sum.
  std::fill(out.begin(), out.end(), 0.0);
  ScratchLease lease;
  const std::span<double> buf = lease.buffer(0, n);
  for (std::size_t c = 0; c < components_.size(); ++c) {
    const std::size_t a = param_offsets_[c], b = param_offsets_[c + 1];
    TL_TRY_VOID(components_[c]->log_prob_batch(events, params.subspan(a, b - a), buf));
    for (std::size_t i = 0; i < n; ++i) out[i] += buf[i];
  }
  return {};
}

Status ProductPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                       std::span<double> out_logp, std::span<double> out_grad) const {
  const std::size_t np = n_params_, n = events.n_events();
  if (params.size() != np) return validation_error(format("ProductPdf expects {} params, got {}", np, params.size()));
  TL_TRY_VOID(tl_core::check_length({}, "ProductPdf out_logp", out_logp.size(), n));
  TL_TRY_VOID(tl_core::check_length({}, "ProductPdf out_grad", out_grad.size(), n * np));
  std::fill(out_logp.begin(), out_logp.end(), 0.0);
  std::fill(out_grad.begin(), out_grad.end(), 0.0);
  ScratchLease lease;
  for (std::size_t c = 0; c < components_.size(); ++c) {
    const std::size_t a = param_offsets_[c], k = param_offsets_[c + 1] - a;
    const std::span<double> lbuf = lease.buffer(0, n);
    // For a component without parameters this is an empty span, which SplinePdf insists on.
    const std::span<double> gbuf = lease.buffer(1, n * k);
    TL_TRY_VOID(components_[c]->log_prob_grad_batch(events, params.subspan(a, k), lbuf, gbuf));
    for (std::size_t i = 0; i < n; ++i) {
      out_logp[i] += lbuf[i];
      // Assigned, not added, since a parameter belongs to one component. With np = 5, a = 2 and k
      // = 3, event 1 and j = 0 copy gbuf[3] to out_grad[7].
      for (std::size_t j = 0; j < k; ++j) out_grad[i * np + a + j] = gbuf[i * k + j];
    }
  }
  return {};
}

Result<EventStore> ProductPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                      std::span<const Bounds> support, Rng& rng) const {
  if (params.size() != n_params_)
    return validation_error(format("ProductPdf expects {} params, got {}", n_params_, params.size()));
  const std::size_t d = observables_.size();
  if (support.size() != d)
    return validation_error(format("ProductPdf sample expects {}D support, got {}D", d, support.size()));
  std::vector<EventStore::Column> merged;
  std::size_t x = 0;
  for (std::size_t c = 0; c < components_.size(); ++c) {
    const UnbinnedPdf& comp = *components_[c];
    const std::size_t dc = comp.observables().size();
    const std::size_t a = param_offsets_[c], b = param_offsets_[c + 1];
    // Components draw in turn from the same rng, so their order affects the values obtained from a
    // given generator state.
    const EventStore part = TL_TRY(comp.sample(params.subspan(a, b - a), n_events, support.subspan(x, dc), rng));
    for (const std::string& name : comp.observables()) {
      auto col = part.column(name);
      if (!col)
        return computation_error(format("ProductPdf: component {} sample() did not produce column '{}'", c, name));
      // Copied because part is destroyed at the end of this iteration.
      merged.emplace_back(name, std::vector<double>(col->begin(), col->end()));
    }
    x += dc;
  }
  std::vector<ObservableSpec> specs;
  specs.reserve(d);
  for (std::size_t i = 0; i < d; ++i) specs.push_back(ObservableSpec::branch(observables_[i], support[i]));
  return EventStore::from_columns(std::move(specs), std::move(merged), std::nullopt);
}

}  // namespace tl_unbinned::pdf::product
