/*
 * Stores the draws and per-draw statistics of sampler chains and regroups them by parameter for
 * later reading. Rows arrive one draw at a time, while the column views gather all draws of one
 * parameter, and NaN marks values that a row does not have.
 */
#include "inference/mcmc/chain.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace tl_inference::chain {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Caps only the memory set aside up front; longer chains still grow as draws are pushed.
constexpr std::size_t kMaxReservedDraws = std::size_t{1} << 16;
}  // namespace

void DrawTable::push_back(std::span<const double> row) {
  // The first row fixes the width. Later rows are cut or padded with NaN to match, so row k always
  // starts at k * width_.
  if (rows_ == 0) width_ = row.size();
  const std::size_t n = std::min(row.size(), width_);
  values_.insert(values_.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n));
  values_.resize(values_.size() + (width_ - n), kNaN);
  ++rows_;
}

void Chain::reserve(std::size_t n, std::size_t width) {
  n = std::min(n, kMaxReservedDraws);
  if (width > 0 && width <= kMaxReservedDraws) {
    draws_unconstrained.reserve(n, width);
    draws_constrained.reserve(n, width);
  }
  divergences.reserve(n);
  tree_depths.reserve(n);
  accept_probs.reserve(n);
  energies.reserve(n);
  n_leapfrogs.reserve(n);
}

void Chain::push_draw(std::span<const double> unconstrained, std::span<const double> constrained, bool divergent,
                      std::uint64_t tree_depth, double accept_prob, double energy, std::uint64_t n_leapfrog) {
  draws_unconstrained.push_back(unconstrained);
  draws_constrained.push_back(constrained);
  divergences.push_back(divergent);
  tree_depths.push_back(tree_depth);
  accept_probs.push_back(accept_prob);
  energies.push_back(energy);
  n_leapfrogs.push_back(n_leapfrog);
}

// Each parameter owns one contiguous run with the chains back to back. Chains of 100 and 50 draws
// give offsets 0, 100, 150, so draw k of the second chain for parameter p sits at p * 150 + 100 +
// k.
DrawColumns::DrawColumns(const std::vector<Chain>& chains, std::size_t n_params) : n_params_(n_params) {
  offsets_.reserve(chains.size() + 1);
  offsets_.push_back(0);
  for (const Chain& c : chains) offsets_.push_back(offsets_.back() + c.draws_constrained.size());
  per_param_ = offsets_.back();
  // The memory starts uninitialised, so the two loops over p must together write every cell,
  // including NaN for parameters beyond the table's width.
  values_ = std::make_unique_for_overwrite<double[]>(n_params * per_param_);
  // Row blocks transposed a few rows at a time, so that reads and writes both stay in cache.
  constexpr std::size_t kBlock = 16;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const DrawTable& t = chains[c].draws_constrained;
    const std::size_t w = std::min(t.width(), n_params);
    double* base = values_.get() + offsets_[c];
    for (std::size_t k0 = 0; k0 < t.size(); k0 += kBlock) {
      const std::size_t k1 = std::min(k0 + kBlock, t.size());
      for (std::size_t p = 0; p < w; ++p)
        for (std::size_t k = k0; k < k1; ++k) base[p * per_param_ + k] = t[k][p];
      for (std::size_t p = w; p < n_params; ++p)
        for (std::size_t k = k0; k < k1; ++k) base[p * per_param_ + k] = kNaN;
    }
  }
}

std::vector<std::vector<double>> SamplerResult::param_draws(std::size_t param_index) const {
  std::vector<std::vector<double>> out;
  out.reserve(chains.size());
  for (const Chain& c : chains) {
    std::vector<double> v;
    v.reserve(c.draws_constrained.size());
    // An index beyond the row gives NaN, so each chain still yields one value per draw.
    for (const auto row : c.draws_constrained) v.push_back(param_index < row.size() ? row[param_index] : kNaN);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tl_inference::chain
