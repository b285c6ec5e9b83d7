// A binned model A and an unbinned model B as one model over a global parameter vector in
// which a parameter both name occurs once: the negative log-likelihoods add, and a shared
// parameter receives both partial derivatives. Global order: A's parameters in A's order, then
// B's parameters that A does not name.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/unbinned/model.hpp"

namespace tl_inference::hybrid {

using tl_core::Result;
using tl_core::Status;

enum class PoiFrom : unsigned char { Binned, Unbinned };

struct SharedParameterMap {
  std::optional<std::size_t> poi;
  std::vector<std::string> names;
  std::vector<double> init;
  tl_core::Bounds bounds;
  std::vector<std::optional<std::size_t>> global_to_a;
  std::vector<std::optional<std::size_t>> global_to_b;
  std::size_t n_a = 0;
  std::size_t n_b = 0;

  // Shared bounds are intersected (a NaN bound yields to the other); A's initial value is
  // clamped into them.
  static Result<SharedParameterMap> build(std::span<const std::string> names_a, std::span<const double> init_a,
                                          const tl_core::Bounds& bounds_a, std::optional<std::size_t> poi_a,
                                          std::span<const std::string> names_b, std::span<const double> init_b,
                                          const tl_core::Bounds& bounds_b, std::optional<std::size_t> poi_b,
                                          PoiFrom poi_from);

  std::size_t dim() const noexcept { return names.size(); }
  std::size_t n_shared() const;
  // The model's own vectors from a global vector of length dim().
  void extract_a(std::span<const double> global, std::span<double> out) const;
  void extract_b(std::span<const double> global, std::span<double> out) const;
  std::vector<double> extract_a(std::span<const double> global) const;
  std::vector<double> extract_b(std::span<const double> global) const;
};

Status check_global_length(std::size_t expected, std::size_t got);

// A offers nll and gradient_reverse on its own vector.
template <class A>
concept BinnedComponent = requires(const A& a, std::span<const double> x) {
  { a.nll(x) } -> std::same_as<Result<double>>;
  { a.gradient_reverse(x) } -> std::same_as<Result<std::vector<double>>>;
};

template <BinnedComponent A, class B = tl_unbinned::model::UnbinnedModel>
class HybridLikelihood {
 public:
  HybridLikelihood(A a, B b, SharedParameterMap map) : a_(std::move(a)), b_(std::move(b)), map_(std::move(map)) {}

  const A& a() const noexcept { return a_; }
  const B& b() const noexcept { return b_; }
  const SharedParameterMap& map() const noexcept { return map_; }

  // ---- LogDensityModel ----
  static constexpr bool prefers_fused_nll_grad = true;
  std::size_t dim() const noexcept { return map_.dim(); }
  std::vector<std::string> parameter_names() const { return map_.names; }
  std::vector<double> parameter_init() const { return map_.init; }
  tl_core::Bounds parameter_bounds() const { return map_.bounds; }

  Result<double> nll(std::span<const double> x) const {
    TL_TRY_VOID(check_global_length(map_.dim(), x.size()));
    const std::vector<double> pa = map_.extract_a(x), pb = map_.extract_b(x);
    const double va = TL_TRY(a_.nll(pa));
    const double vb = TL_TRY(b_.evaluate_into(pb, {}, true));
    return va + vb;
  }

  Status grad_nll(std::span<const double> x, std::span<double> grad) const {
    TL_TRY_VOID(check_global_length(map_.dim(), x.size()));
    if (grad.size() != map_.dim()) return check_global_length(map_.dim(), grad.size());
    const std::vector<double> pa = map_.extract_a(x), pb = map_.extract_b(x);
    const std::vector<double> ga = TL_TRY(a_.gradient_reverse(pa));
    std::vector<double> gb(map_.n_b, 0.0);
    TL_TRY_VOID(b_.evaluate_into(pb, gb, true));
    scatter(ga, gb, grad);
    return {};
  }

  Result<double> nll_grad_prepared(tl_core::DefaultPrepared<HybridLikelihood>& /*prepared*/, std::span<const double> x,
                                   std::span<double> grad) const {
    TL_TRY_VOID(check_global_length(map_.dim(), x.size()));
    if (grad.size() != map_.dim()) return tl_core::fail(check_global_length(map_.dim(), grad.size()).error());
    const std::vector<double> pa = map_.extract_a(x), pb = map_.extract_b(x);
    const double va = TL_TRY(a_.nll(pa));
    const std::vector<double> ga = TL_TRY(a_.gradient_reverse(pa));
    std::vector<double> gb(map_.n_b, 0.0);
    const double vb = TL_TRY(b_.evaluate_into(pb, gb, true));
    scatter(ga, gb, grad);
    return va + vb;
  }

 private:
  void scatter(std::span<const double> ga, std::span<const double> gb, std::span<double> g) const {
    std::fill(g.begin(), g.end(), 0.0);
    for (std::size_t i = 0; i < g.size(); ++i)
      if (const auto k = map_.global_to_a[i]; k && *k < ga.size()) g[i] += ga[*k];
    for (std::size_t i = 0; i < g.size(); ++i)
      if (const auto j = map_.global_to_b[i]; j && *j < gb.size()) g[i] += gb[*j];
  }

  A a_;
  B b_;
  SharedParameterMap map_;
};

}  // namespace tl_inference::hybrid
