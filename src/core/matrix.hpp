// The dense matrix handed to a model at construction: a row-major view (data, rows, cols)
// over memory the caller holds, the owning matrix it can be taken from, and the shape checks
// of a view made from flat values and a column count.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tl_core {

struct RowMajorMatrix;

// A row whose length differs from the first row's, as met in a list of rows. Its slot in the
// matrix holds zeros, not its values; whether those were all finite is kept for callers that
// check every row's values before its width.
struct RaggedRow {
  std::size_t row = 0;
  std::size_t len = 0;
  bool finite = true;
};

// Entry (i, j) at data()[i*cols() + j]. Values are read, never written, and never checked
// here: each model validates them with its own messages, in the same pass that copies them.
class RowMajorView {
 public:
  RowMajorView() = default;
  RowMajorView(const double* data, std::size_t rows, std::size_t cols, std::span<const RaggedRow> ragged = {}) noexcept
      : data_(data), rows_(rows), cols_(cols), ragged_(ragged) {}
  // Rows given one by one (C++ callers): flattened into a buffer the view keeps alive, rows of
  // another length than row 0 recorded as from a list.
  RowMajorView(const std::vector<std::vector<double>>& rows);  // NOLINT(google-explicit-constructor)
  RowMajorView(std::initializer_list<std::vector<double>> rows);

  const double* data() const noexcept { return data_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  const double* row(std::size_t i) const noexcept { return data_ + i * cols_; }
  // The rows of another length than row 0, in row order (empty for a matrix).
  std::span<const RaggedRow> ragged() const noexcept { return ragged_; }
  // The length row i was given with.
  std::size_t row_len(std::size_t i) const noexcept;
  // The rows before the first ragged one (all of them when none is).
  std::size_t complete_rows() const noexcept { return ragged_.empty() ? rows_ : ragged_.front().row; }
  // The values of those rows, in order.
  std::span<const double> values() const noexcept { return {data_, complete_rows() * cols_}; }

 private:
  struct Kept;
  void adopt(RowMajorMatrix m);
  const double* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::span<const RaggedRow> ragged_;
  std::shared_ptr<const Kept> keep_;
};

// The owning counterpart, filled by a conversion that does not start from one buffer (a list
// of rows, a strided or non-float64 array).
struct RowMajorMatrix {
  std::vector<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<RaggedRow> ragged;

  RowMajorView view() const noexcept { return {values.data(), rows, cols, ragged}; }
};

// Appends rows in order: row 0 fixes the width; a row of another width is recorded and its
// slot filled with zeros.
class RowMajorFiller {
 public:
  void append(std::span<const double> row);
  RowMajorMatrix take() && { return std::move(m_); }

 private:
  RowMajorMatrix m_;
};

// How the length check of a flat row-major buffer words its refusal.
enum class FlatText : unsigned char {
  Product,  // "<name> length (<len>) != n*<cols_name> (<n·cols>)"
  Spelled,  // "<name> must have length n*<cols_name> = <n>*<cols> = <n·cols>, got <len>"
};

// The view of n rows of `cols` values each over one flat row-major buffer, or a validation
// error when its length is not n·cols (formed exactly: no count wraps into a passing length).
Result<RowMajorView> flat_rows(std::span<const double> values, std::size_t rows, std::size_t cols,
                               std::string_view name, std::string_view cols_name, FlatText text = FlatText::Product);

// "<name> must be rectangular: row {} has len {}, expected {}" for the first ragged row.
Status check_rectangular(const RowMajorView& x, std::string_view name);

// The refusal of flat_rows for a view built elsewhere of another row count than n, after
// check_rectangular.
Status check_rows(const RowMajorView& x, std::size_t rows, std::string_view name, std::string_view cols_name,
                  FlatText text = FlatText::Product);

}  // namespace tl_core
