// States of one length kept one after another in one buffer: the recorded states of a
// solution, without an allocation per record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace tl_inference::ode {

class StateRows {
 public:
  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }

  std::span<const double> operator[](std::size_t k) const { return {values_.data() + k * width_, width_}; }
  std::span<double> operator[](std::size_t k) { return {values_.data() + k * width_, width_}; }
  std::span<const double> front() const { return (*this)[0]; }
  std::span<const double> back() const { return (*this)[rows_ - 1]; }

  // Appends a copy of row, which must not point into these rows. The first row (after
  // construction or clear) fixes the length of all.
  void push_back(std::span<const double> row) {
    if (rows_ == 0) width_ = row.size();
    values_.insert(values_.end(), row.begin(), row.end());
    ++rows_;
  }

  // Keeps the first `rows` rows (at most size()).
  void truncate(std::size_t rows) {
    values_.resize(rows * width_);
    rows_ = rows;
  }

  // Keeps the last row only (none when empty).
  void keep_last() {
    if (rows_ <= 1) return;
    std::copy(values_.end() - static_cast<std::ptrdiff_t>(width_), values_.end(), values_.begin());
    truncate(1);
  }

  void clear() { truncate(0); }

 private:
  std::vector<double> values_;  // row k at [k * width_, (k + 1) * width_)
  std::size_t width_ = 0;
  std::size_t rows_ = 0;
};

}  // namespace tl_inference::ode
