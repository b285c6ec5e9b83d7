// Branch expressions on arbitrary text: compilation never crashes, and a compiled expression
// gives the same bits per row from the column-wise and the per-row evaluators.
#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "root/expr.hpp"

// Ten fixed rows feed each expression that compiles, mixing signed zeros, infinities, NaN and very
// small and large magnitudes. The bulk result is compared only when the expression has scalar
// branches and no jagged ones, since the per-row evaluator is handed scalars alone.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = tl_root::expr::CompiledExpr::compile(text);
  if (!e) return 0;
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {0.0, -0.0, 1.0, -2.5, 3.0, inf, -inf, std::nan(""), 1e-17, 1e300};
  std::vector<std::vector<double>> cols;
  for (std::size_t c = 0; c < e->required_branches().size(); ++c) {
    std::vector<double> col(values.size());
    // The stride depends on the column, so a row pairs different values: at r = 1, column 0 takes
    // index 3 (-2.5) and column 1 index 5 (inf).
    for (std::size_t r = 0; r < col.size(); ++r) col[r] = values[(r * (c + 3) + c) % values.size()];
    cols.push_back(std::move(col));
  }
  const std::vector<std::span<const double>> views(cols.begin(), cols.end());
  // Eleven offsets delimit ten rows: row 0 has one value, row 1 none, row 2 three, the rest none.
  tl_root::JaggedCol jag{{1.0, 2.0, 3.0, 4.0}, {0, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4}};
  std::vector<const tl_root::JaggedCol*> jagged(e->jagged_branches().size(), &jag);
  const auto bulk = e->eval_bulk_with_jagged(views, jagged);
  if (views.empty() || !e->jagged_branches().empty()) return 0;
  tl_fuzz::check(bulk.size() == values.size(), "one value per row");
  std::vector<double> row(views.size());
  for (std::size_t r = 0; r < values.size(); ++r) {
    for (std::size_t c = 0; c < views.size(); ++c) row[c] = views[c][r];
    const double want = tl_root::expr::eval_bytecode_row(e->bytecode(), row);
    // Comparing bits tells -0.0 from 0.0 and lets identical NaNs match, which == would not.
    tl_fuzz::check(std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(bulk[r]),
                   "column-wise and per-row results differ", text);
  }
  return 0;
}
