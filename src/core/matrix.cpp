#include "core/matrix.hpp"

#include <algorithm>

#include "support/numeric.hpp"

namespace tl_core {

void RowMajorFiller::append(std::span<const double> row) {
  if (m_.rows == 0) m_.cols = row.size();
  if (row.size() == m_.cols) {
    m_.values.insert(m_.values.end(), row.begin(), row.end());
  } else {
    m_.ragged.push_back({m_.rows, row.size(), tl_support::all_finite(row)});
    m_.values.resize(m_.values.size() + m_.cols, 0.0);
  }
  ++m_.rows;
}

std::size_t RowMajorView::row_len(std::size_t i) const noexcept {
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

}  // namespace tl_core
