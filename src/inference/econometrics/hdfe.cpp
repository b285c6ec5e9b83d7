#include "inference/econometrics/hdfe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include "inference/econometrics/labels.hpp"

namespace tl_inference::econometrics::hdfe {

namespace {

std::uint64_t saturate(unsigned __int128 v) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

// Union–find over the levels of two dimensions: union by rank, path halving.
class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }
  std::size_t find(std::size_t a) {
    while (parent_[a] != a) {
      parent_[a] = parent_[parent_[a]];
      a = parent_[a];
    }
    return a;
  }
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (rank_[a] < rank_[b]) std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b]) ++rank_[a];
  }

 private:
  std::vector<std::size_t> parent_;
  std::vector<unsigned char> rank_;
};

}  // namespace

tl_core::Result<FixedEffectsSolver> FixedEffectsSolver::create(std::vector<std::vector<std::uint64_t>> fe_ids) {
  if (fe_ids.empty()) return tl_core::validation_error("at least one FE dimension required");
  const std::size_t n = fe_ids[0].size();
  if (n == 0) return tl_core::validation_error("n must be > 0");
  for (std::size_t d = 0; d < fe_ids.size(); ++d) {
    if (fe_ids[d].size() != n) {
      return tl_core::validation_error(::tl_inference::econometrics::detail::message(
          "FE dimension {} has length {}, expected {}", d, fe_ids[d].size(), n));
    }
  }
  FixedEffectsSolver s;
  s.n_obs_ = n;
  s.dims_.resize(fe_ids.size());
  s.n_groups_.resize(fe_ids.size());
  s.largest_.resize(fe_ids.size());
  for (std::size_t d = 0; d < fe_ids.size(); ++d) {
    const std::vector<std::uint64_t>& ids = fe_ids[d];
    const std::uint64_t largest = *std::max_element(ids.begin(), ids.end());
    s.largest_[d] = largest;
    s.n_groups_[d] = largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
    Dimension& dim = s.dims_[d];
    dim.slot_of_obs.resize(n);
    std::size_t slots = 0;
    if (largest < 2 * static_cast<std::uint64_t>(n) + 64) {
      slots = static_cast<std::size_t>(largest) + 1;
      for (std::size_t i = 0; i < n; ++i) dim.slot_of_obs[i] = static_cast<std::size_t>(ids[i]);
    } else {
      // Indices far beyond n: keep only the occurring ones, renumbered in ascending order
      // (empty groups take part in no sweep, so the means are the same).
      std::vector<std::uint64_t> levels(ids);
      std::sort(levels.begin(), levels.end());
      levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
      slots = levels.size();
      for (std::size_t i = 0; i < n; ++i) {
        dim.slot_of_obs[i] =
            static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), ids[i]) - levels.begin());
      }
    }
    dim.count.assign(slots, 0.0);
    for (std::size_t i = 0; i < n; ++i) dim.count[dim.slot_of_obs[i]] += 1.0;
    s.max_slots_ = std::max(s.max_slots_, slots);
  }
  s.fe_ids_ = std::move(fe_ids);
  return s;
}

void FixedEffectsSolver::sweep_dimension(const Dimension& d, std::span<double> x, std::span<double> sums) const {
  const std::size_t g = d.count.size();
  std::fill_n(sums.begin(), g, 0.0);
  const std::size_t* slot = d.slot_of_obs.data();
  for (std::size_t i = 0; i < n_obs_; ++i) sums[slot[i]] += x[i];
  for (std::size_t k = 0; k < g; ++k) {
    if (d.count[k] > 0.0) sums[k] /= d.count[k];
  }
  for (std::size_t i = 0; i < n_obs_; ++i) x[i] -= sums[slot[i]];
}

void FixedEffectsSolver::sweep(std::span<double> x, std::span<double> sums) const {
  for (const Dimension& d : dims_) sweep_dimension(d, x, sums);
}

double FixedEffectsSolver::criterion(std::span<const double> x, std::span<double> sums) const {
  double worst = 0.0;
  for (const Dimension& d : dims_) {
    const std::size_t g = d.count.size();
    std::fill_n(sums.begin(), g, 0.0);
    const std::size_t* slot = d.slot_of_obs.data();
    for (std::size_t i = 0; i < n_obs_; ++i) sums[slot[i]] += x[i];
    for (std::size_t k = 0; k < g; ++k) {
      if (d.count[k] == 0.0) continue;
      const double mean = std::abs(sums[k] / d.count[k]);
      if (std::isnan(mean)) return mean;
      worst = std::max(worst, mean);
    }
  }
  return worst;
}

tl_core::Result<std::vector<double>> FixedEffectsSolver::partial_out(std::span<const double> v) const {
  if (v.size() != n_obs_) {
    return tl_core::validation_error(
        ::tl_inference::econometrics::detail::message("v length ({}) != n ({})", v.size(), n_obs_));
  }
  std::vector<double> x(v.begin(), v.end());
  std::vector<double> sums(max_slots_);
  if (dims_.size() == 1) {
    sweep(x, sums);
    return x;
  }
  // Alternating projections with an Irons–Tuck step: from X, one sweep gives A and a second
  // gives B; the next X is B − c·(B − A) with c minimising the norm of the second difference.
  // X, A and B are all the input minus a combination of group indicators, and so is every
  // affine combination of them, so the accelerated iterate still converges to the demeaning
  // of the input (an element-wise extrapolation would not).
  std::vector<double> a(n_obs_);
  std::vector<double> b(n_obs_);
  std::size_t j = 0;
  while (j < max_iter()) {
    std::copy(x.begin(), x.end(), a.begin());
    sweep(a, sums);
    ++j;
    if (criterion(a, sums) < tol() || j >= max_iter()) return a;
    std::copy(a.begin(), a.end(), b.begin());
    sweep(b, sums);
    ++j;
    if (criterion(b, sums) < tol()) return b;
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < n_obs_; ++i) {
      const double step = b[i] - a[i];
      const double second = step - a[i] + x[i];
      num += step * second;
      den += second * second;
    }
    const double c = num / den;
    if (den > 0.0 && std::isfinite(c)) {
      for (std::size_t i = 0; i < n_obs_; ++i) x[i] = b[i] - c * (b[i] - a[i]);
    } else {
      std::swap(x, b);
    }
  }
  return x;
}

std::uint64_t FixedEffectsSolver::degrees_of_freedom_absorbed() const {
  if (dims_.size() == 1) return largest_[0];  // G_0 - 1
  if (dims_.size() == 2) {
    const std::size_t g0 = dims_[0].count.size();
    const std::size_t g1 = dims_[1].count.size();
    UnionFind uf(g0 + g1);
    for (std::size_t i = 0; i < n_obs_; ++i) uf.unite(dims_[0].slot_of_obs[i], g0 + dims_[1].slot_of_obs[i]);
    std::vector<unsigned char> seen(g0 + g1, 0);
    std::uint64_t components = 0;
    const auto visit = [&](std::size_t node) {
      const std::size_t root = uf.find(node);
      if (seen[root] == 0) {
        seen[root] = 1;
        ++components;
      }
    };
    for (std::size_t k = 0; k < g0; ++k)
      if (dims_[0].count[k] > 0.0) visit(k);
    for (std::size_t k = 0; k < g1; ++k)
      if (dims_[1].count[k] > 0.0) visit(g0 + k);
    const unsigned __int128 total = static_cast<unsigned __int128>(largest_[0]) + largest_[1] + 2;
    return total > components ? saturate(total - components) : 0;
  }
  unsigned __int128 total = 0;
  for (std::uint64_t g : largest_) total += static_cast<unsigned __int128>(g) + 1;
  return saturate(total - 1);
}

}  // namespace tl_inference::econometrics::hdfe
