// What every Hamiltonian sampler hands back: one Chain per chain, gathered into a
// SamplerResult per run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tl_inference::chain {

// Draws of one chain, draw after draw, each a row of the same width in one buffer: a kept
// draw is written once, with no allocation of its own.
class DrawTable {
 public:
  class iterator {
   public:
    using value_type = std::span<const double>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const DrawTable* t, std::size_t k) : t_(t), k_(k) {}
    std::span<const double> operator*() const { return (*t_)[k_]; }
    iterator& operator++() {
      ++k_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++k_;
      return old;
    }
    bool operator==(const iterator& o) const { return k_ == o.k_; }

   private:
    const DrawTable* t_ = nullptr;
    std::size_t k_ = 0;
  };

  std::size_t size() const noexcept { return rows_; }
  bool empty() const noexcept { return rows_ == 0; }
  // Entries per row (fixed by the first row appended).
  std::size_t width() const noexcept { return width_; }
  std::span<const double> operator[](std::size_t k) const { return {values_.data() + k * width_, width_}; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, rows_}; }
  // All rows, one after another.
  std::span<const double> values() const noexcept { return values_; }

  // Room for `rows` rows of `width` entries.
  void reserve(std::size_t rows, std::size_t width) { values_.reserve(rows * width); }
  // Appends a row; the first row sets the width, later rows are cut to it or padded with NaN.
  void push_back(std::span<const double> row);
  void push_back(std::initializer_list<double> row) { push_back(std::span<const double>(row.begin(), row.size())); }

  bool operator==(const DrawTable& o) const { return rows_ == o.rows_ && width_ == o.width_ && values_ == o.values_; }

 private:
  std::vector<double> values_;
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
};

struct Chain {
  // Per kept draw, in draw order; all lists have the same length.
  DrawTable draws_unconstrained;
  DrawTable draws_constrained;  // a row of NaN where the mapping failed
  std::vector<bool> divergences;
  std::vector<std::uint64_t> tree_depths;
  std::vector<double> accept_probs;
  std::vector<double> energies;
  std::vector<std::uint64_t> n_leapfrogs;
  // Tuning the chain ended with.
  std::vector<double> mass_diag;
  std::string metric_type;                             // "diagonal" or "dense"
  std::optional<std::vector<double>> inv_mass_matrix;  // dense only, n·n row by row
  std::uint64_t n_leapfrog_warmup_total = 0;
  std::uint64_t max_treedepth = 0;
  double step_size = 0.0;
  // Divergent draws whose trajectory stopped at a leaf that was not reversible rather than
  // at an energy error (WALNUTS only; 0 for the other samplers).
  std::uint64_t n_reversibility_stops = 0;

  std::size_t n_draws() const noexcept { return divergences.size(); }
  // Room for n draws of `width` entries (capped, since n may come from a caller), so that
  // appending during sampling rarely reallocates the lists.
  void reserve(std::size_t n, std::size_t width = 0);
  // Appends one kept draw to every per-draw list.
  void push_draw(std::span<const double> unconstrained, std::span<const double> constrained, bool divergent,
                 std::uint64_t tree_depth, double accept_prob, double energy, std::uint64_t n_leapfrog);
};

// The constrained draws of a run by parameter: entry p of every draw, parameter after
// parameter and, within one, chain after chain (NaN where a row is too short).
class DrawColumns {
 public:
  DrawColumns() = default;
  DrawColumns(const std::vector<Chain>& chains, std::size_t n_params);

  std::size_t n_params() const noexcept { return n_params_; }
  std::size_t n_chains() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // The draws of parameter p in chain c.
  std::span<const double> chain(std::size_t p, std::size_t c) const {
    return {values_.get() + p * per_param_ + offsets_[c], offsets_[c + 1] - offsets_[c]};
  }
  // The draws of parameter p of all chains, chain after chain.
  std::span<const double> pooled(std::size_t p) const { return {values_.get() + p * per_param_, per_param_}; }

 private:
  std::unique_ptr<double[]> values_;  // every entry written once by the constructor
  std::vector<std::size_t> offsets_;  // start of each chain within a parameter, and the end
  std::size_t n_params_ = 0;
  std::size_t per_param_ = 0;
};

struct SamplerResult {
  std::vector<Chain> chains;
  std::vector<std::string> param_names;
  std::uint64_t n_warmup = 0;
  std::uint64_t n_samples = 0;

  // Entry param_index of every constrained draw, one list per chain. Rows too short for the
  // index give NaN (callers pass indices below the number of names).
  std::vector<std::vector<double>> param_draws(std::size_t param_index) const;
  // The constrained draws of every named parameter, by parameter.
  DrawColumns columns() const { return DrawColumns(chains, param_names.size()); }
};

}  // namespace tl_inference::chain
