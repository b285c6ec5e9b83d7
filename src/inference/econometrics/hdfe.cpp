#include "inference/econometrics/hdfe.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "inference/econometrics/labels.hpp"
#include "support/format.hpp"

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
      return tl_core::validation_error(
          tl_support::format("FE dimension {} has length {}, expected {}", d, fe_ids[d].size(), n));
    }
  }
  // Group slots are 32-bit (half the memory traffic of the sweeps); 2^31 observations would
  // take 16 GiB of labels per dimension.
  if (n >= (std::size_t{1} << 31)) return tl_core::validation_error("n must be < 2^31");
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
    if (largest < 2 * static_cast<std::uint64_t>(n) + 64) {  // below 2^32 - 1 as n < 2^31
      slots = static_cast<std::size_t>(largest) + 1;
      for (std::size_t i = 0; i < n; ++i) dim.slot_of_obs[i] = static_cast<std::uint32_t>(ids[i]);
    } else {
      // Indices far beyond n: keep only the occurring ones, renumbered in ascending order
      // (empty groups take part in no sweep, so the means are the same).
      std::vector<std::uint64_t> levels(ids);
      std::sort(levels.begin(), levels.end());
      levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
      slots = levels.size();
      for (std::size_t i = 0; i < n; ++i) {
        dim.slot_of_obs[i] =
            static_cast<std::uint32_t>(std::lower_bound(levels.begin(), levels.end(), ids[i]) - levels.begin());
      }
    }
    dim.count.assign(slots, 0.0);
    for (std::size_t i = 0; i < n; ++i) dim.count[dim.slot_of_obs[i]] += 1.0;
    s.max_slots_ = std::max(s.max_slots_, slots);
  }
  s.fe_ids_ = std::move(fe_ids);
  return s;
}

// One full sweep from src into dst (which may be src), followed by the criterion. Every value
// sees exactly the arithmetic of the definition: per dimension, sums of the current values in
// observation order, divided by the member count, subtracted; then the largest absolute group
// mean of the result over every dimension. The passes are fused: the subtraction of one
// dimension's means and the summation for the next share a pass, and the last subtraction
// also sums for the criterion. sums[0] must hold the dimension-0 sums of src on entry when
// dim0_ready is set, and holds those of dst on return.
double FixedEffectsSolver::sweep(const double* src, double* dst, Scratch& w, bool dim0_ready) const {
  const std::size_t n = n_obs_;
  const std::size_t dn = dims_.size();
  auto& sums = w.sums;
  if (!dim0_ready) {
    std::fill(sums[0].begin(), sums[0].end(), 0.0);
    const std::uint32_t* slot = dims_[0].slot_of_obs.data();
    double* s = sums[0].data();
    for (std::size_t i = 0; i < n; ++i) s[slot[i]] += src[i];
  }
  double* means = w.means.data();
  for (std::size_t d = 0; d < dn; ++d) {
    const Dimension& dim = dims_[d];
    for (std::size_t k = 0; k < dim.count.size(); ++k) {
      if (dim.count[k] > 0.0) means[k] = sums[d][k] / dim.count[k];
    }
    const std::uint32_t* slot = dim.slot_of_obs.data();
    const double* from = d == 0 ? src : dst;
    if (d + 1 < dn) {
      std::fill(sums[d + 1].begin(), sums[d + 1].end(), 0.0);
      const std::uint32_t* next = dims_[d + 1].slot_of_obs.data();
      double* s = sums[d + 1].data();
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = from[i] - means[slot[i]];
        s[next[i]] += dst[i];
      }
    } else if (dn == 2) {
      for (auto& s : sums) std::fill(s.begin(), s.end(), 0.0);
      const std::uint32_t* s0 = dims_[0].slot_of_obs.data();
      double* c0 = sums[0].data();
      double* c1 = sums[1].data();
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = from[i] - means[slot[i]];
        c0[s0[i]] += dst[i];
        c1[slot[i]] += dst[i];
      }
    } else {
      for (auto& s : sums) std::fill(s.begin(), s.end(), 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = from[i] - means[slot[i]];
        for (std::size_t e = 0; e < dn; ++e) sums[e][dims_[e].slot_of_obs[i]] += dst[i];
      }
    }
  }
  double worst = 0.0;
  for (std::size_t e = 0; e < dn; ++e) {
    const Dimension& dim = dims_[e];
    for (std::size_t k = 0; k < dim.count.size(); ++k) {
      if (dim.count[k] == 0.0) continue;
      const double mean = std::abs(sums[e][k] / dim.count[k]);
      if (std::isnan(mean)) return mean;
      worst = std::max(worst, mean);
    }
  }
  return worst;
}

tl_core::Result<std::vector<double>> FixedEffectsSolver::partial_out(std::span<const double> v) const {
  if (v.size() != n_obs_) {
    return tl_core::validation_error(tl_support::format("v length ({}) != n ({})", v.size(), n_obs_));
  }
  std::vector<double> x(v.begin(), v.end());
  Scratch w = scratch();
  partial_out_in_place(x.data(), w);
  return x;
}

tl_core::Status FixedEffectsSolver::partial_out_columns(std::span<double> columns, std::size_t k) const {
  if (columns.size() != static_cast<unsigned __int128>(n_obs_) * k) {
    return tl_core::validation_error(
        tl_support::format("columns length ({}) != n*k ({}*{})", columns.size(), n_obs_, k));
  }
  Scratch w = scratch();
  for (std::size_t j = 0; j < k; ++j) partial_out_in_place(columns.data() + j * n_obs_, w);
  return {};
}

FixedEffectsSolver::Scratch FixedEffectsSolver::scratch() const {
  Scratch w;
  w.sums.resize(dims_.size());
  for (std::size_t d = 0; d < dims_.size(); ++d) w.sums[d].resize(dims_[d].count.size());
  w.means.resize(max_slots_);
  if (dims_.size() > 1) {
    w.a.resize(n_obs_);
    w.b.resize(n_obs_);
  }
  return w;
}

void FixedEffectsSolver::partial_out_in_place(double* x, Scratch& w) const {
  if (dims_.size() == 1) {
    sweep(x, x, w, false);
    return;
  }
  // Alternating projections with an Irons–Tuck step: from X, one sweep gives A and a second
  // gives B; the next X is B − c·(B − A) with c minimising the norm of the second difference.
  // X, A and B are all the input minus a combination of group indicators, and so is every
  // affine combination of them, so the accelerated iterate still converges to the demeaning
  // of the input (an element-wise extrapolation would not).
  const std::size_t n = n_obs_;
  double* a = w.a.data();
  double* b = w.b.data();
  bool x_sums_ready = false;
  std::size_t it = 0;
  while (it < max_iter()) {
    double crit = sweep(x, a, w, x_sums_ready);
    ++it;
    if (crit < tol() || it >= max_iter()) {
      std::copy_n(a, n, x);
      return;
    }
    crit = sweep(a, b, w, true);
    ++it;
    if (crit < tol()) {
      std::copy_n(b, n, x);
      return;
    }
    double num = 0.0;
    double den = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double step = b[i] - a[i];
      const double second = step - a[i] + x[i];
      num += step * second;
      den += second * second;
    }
    double c = num / den;
    if (!(den > 0.0 && std::isfinite(c))) c = 0.0;  // no step: X = B
    // The next X, summed per dimension-0 group on the way for the next sweep.
    std::vector<double>& s0 = w.sums[0];
    std::fill(s0.begin(), s0.end(), 0.0);
    const std::uint32_t* slot = dims_[0].slot_of_obs.data();
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = b[i] - c * (b[i] - a[i]);
      s0[slot[i]] += x[i];
    }
    x_sums_ready = true;
  }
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
