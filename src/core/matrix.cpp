/*
 * Copies rows into one contiguous buffer and checks the shape of the result. The filler records a
 * row of the wrong width instead of refusing it, so building a matrix from a list of rows reports
 * no error. The refusal comes later, from check_rectangular, which check_rows runs before it
 * compares row counts. A view built from a list shares ownership of its buffer, while flat_rows
 * returns a view that only borrows the caller's memory.
 */
#include "core/matrix.hpp"

#include <algorithm>
#include <string>

#include "support/format.hpp"
#include "support/numeric.hpp"
#include "support/text.hpp"

namespace tl_core {

void RowMajorFiller::append(std::span<const double> row) {
  // The test is on rows, not cols, so an empty first row fixes the width at 0 and a later
  // non-empty row counts as ragged.
  if (m_.rows == 0) m_.cols = row.size();
  if (row.size() == m_.cols) {
    m_.values.insert(m_.values.end(), row.begin(), row.end());
  } else {
    // Recorded before the row count goes up, so the index is this row's own and the records stay
    // in ascending order. After a first row of 3 values, a row of 2 gives record {1, 2, ...} and
    // three zeros, which keeps row i at i*cols.
    m_.ragged.push_back({m_.rows, row.size(), tl_support::all_finite(row)});
    m_.values.resize(m_.values.size() + m_.cols, 0.0);
  }
  ++m_.rows;
}

std::size_t RowMajorView::row_len(std::size_t i) const noexcept {
  // The binary search relies on the ragged records being sorted by row.
  const auto it =
      std::lower_bound(ragged_.begin(), ragged_.end(), i, [](const RaggedRow& r, std::size_t k) { return r.row < k; });
  return it != ragged_.end() && it->row == i ? it->len : cols_;
}

struct RowMajorView::Kept {
  RowMajorMatrix m;
};

namespace {
template <class Rows>
RowMajorMatrix flatten(const Rows& rows) {
  RowMajorFiller f;
  for (const std::vector<double>& r : rows) f.append(r);
  return std::move(f).take();
}
}  // namespace

void RowMajorView::adopt(RowMajorMatrix m) {
  // The matrix moves to its final heap place before its addresses are taken, since data_ and
  // ragged_ point into it.
  auto kept = std::make_shared<const Kept>(Kept{std::move(m)});
  const RowMajorMatrix& k = kept->m;
  data_ = k.values.data();
  rows_ = k.rows;
  cols_ = k.cols;
  ragged_ = k.ragged;
  keep_ = std::move(kept);
}

RowMajorView::RowMajorView(const std::vector<std::vector<double>>& rows) { adopt(flatten(rows)); }

RowMajorView::RowMajorView(std::initializer_list<std::vector<double>> rows) { adopt(flatten(rows)); }

namespace {

[[gnu::cold]] std::unexpected<Error> length_refusal(std::size_t len, std::size_t rows, std::size_t cols,
                                                    std::string_view name, std::string_view cols_name, FlatText text) {
  const std::string product = tl_support::text::u128_decimal(static_cast<unsigned __int128>(rows) * cols);
  if (text == FlatText::Spelled) {
    return validation_error(
        tl_support::format("{} must have length n*{} = {}*{} = {}, got {}", name, cols_name, rows, cols, product, len));
  }
  return validation_error(tl_support::format("{} length ({}) != n*{} ({})", name, len, cols_name, product));
}

}  // namespace

Result<RowMajorView> flat_rows(std::span<const double> values, std::size_t rows, std::size_t cols,
                               std::string_view name, std::string_view cols_name, FlatText text) {
  // In 64 bits, 2^32 rows of 2^32 columns would wrap to 0 and match an empty buffer.
  if (static_cast<unsigned __int128>(rows) * cols != values.size()) {
    return length_refusal(values.size(), rows, cols, name, cols_name, text);
  }
  return RowMajorView(values.data(), rows, cols);
}

Status check_rectangular(const RowMajorView& x, std::string_view name) {
  if (x.ragged().empty()) return {};
  const RaggedRow& r = x.ragged().front();
  return validation_error(
      tl_support::format("{} must be rectangular: row {} has len {}, expected {}", name, r.row, r.len, x.cols()));
}

Status check_rows(const RowMajorView& x, std::size_t rows, std::string_view name, std::string_view cols_name,
                  FlatText text) {
  TL_TRY_VOID(check_rectangular(x, name));
  if (x.rows() != rows) return length_refusal(x.rows() * x.cols(), rows, x.cols(), name, cols_name, text);
  return {};
}

}  // namespace tl_core
