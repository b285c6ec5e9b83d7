// Event stores from ROOT trees: observables, selection and weights as branch expressions.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "inference/unbinned/event_store.hpp"
#include "inference/unbinned/message.hpp"
#include "root/expr.hpp"
#include "root/file.hpp"

namespace tl_unbinned::event_store {

using detail::format;
using tl_core::validation_error;
using tl_root::expr::CompiledExpr;
using tl_root::expr::JaggedCol;

namespace {

// Used for failures to load the tree or read a branch; problems with expressions, lengths or
// values are reported through validation_error.
tl_core::Error root_error(std::string m) { return tl_core::Error::root_file(std::move(m)); }

// Branch data read from the tree, shared by all the expressions. evaluate hands out spans and
// pointers into these maps, so they are filled completely before the first evaluation.
struct Inputs {
  std::map<std::string, std::vector<double>, std::less<>> scalars;
  std::map<std::string, JaggedCol, std::less<>> jagged;
  // Stays 0 when no expression reads a branch. Every evaluation then gives an empty column and the
  // selection ends with 0 events.
  std::size_t n = 0;
};

// A one-value result of an expression that reads no branch applies to every entry.
std::vector<double> expand_to_n(std::vector<double> v, std::size_t n) {
  if (n == 0) return {};
  // With n = 4, {2.5} becomes four times 2.5. A result of three values is returned unchanged, so
  // that the caller's length check can report it.
  if (v.size() == n || v.size() != 1) return v;
  return std::vector<double>(n, v[0]);
}

Result<std::vector<double>> evaluate(const CompiledExpr& e, const Inputs& in) {
  std::vector<std::span<const double>> cols;
  cols.reserve(e.required_branches().size());
  // Columns are passed by position in the order of required_branches(), not by name, so this order
  // must be kept.
  for (const auto& name : e.required_branches()) {
    auto it = in.scalars.find(name);
    if (it == in.scalars.end()) return validation_error(format("expression requires missing branch '{}'", name));
    cols.emplace_back(it->second);
  }
  if (e.jagged_branches().empty()) return expand_to_n(e.eval_bulk(cols), in.n);
  std::vector<const JaggedCol*> jag;
  // Jagged columns follow the same rule, in the order of jagged_branches().
  for (const auto& name : e.jagged_branches()) {
    auto it = in.jagged.find(name);
    if (it == in.jagged.end()) return validation_error(format("expression requires missing jagged branch '{}'", name));
    jag.push_back(&it->second);
  }
  return expand_to_n(e.eval_bulk_with_jagged(cols, jag), in.n);
}

// Copies the listed rows in order: rows {0, 2} of {5, 6, 7} give {5, 7}. Each index must be below
// v.size(), which the callers ensure by checking the length against in.n first.
std::vector<double> gather(const std::vector<double>& v, const std::vector<std::size_t>& rows) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (std::size_t r : rows) out.push_back(v[r]);
  return out;
}

}  // namespace

// Works in stages: compile every expression, read the branches they need, evaluate the selection
// into a list of kept rows, then evaluate the rest and reduce each result to those rows. A mistake
// in an expression is thus reported before any branch is read.
Result<TreeEvents> EventStore::from_tree_with_extra_weights(const tl_root::file::RootFile& file,
                                                            std::string_view tree_name,
                                                            std::span<const ObservableSpec> observables,
                                                            std::optional<std::string_view> selection,
                                                            std::optional<std::string_view> weight,
                                                            std::span<const std::string> extra_weights) {
  if (observables.empty()) return validation_error("EventStore.from_tree_with_extra_weights requires observables");
  auto tree = file.get_tree(tree_name);
  if (!tree)
    return std::unexpected(root_error(format("failed to load TTree '{}': {}", tree_name, tree.error().display())));

  // Kept in step with observables, so index k names the same observable in both; extra_exprs and
  // extra_weights pair up the same way.
  std::vector<CompiledExpr> obs_exprs;
  for (const auto& o : observables) {
    auto c = CompiledExpr::compile(o.expr);
    if (!c) return validation_error(format("failed to compile observable '{}': {}", o.name, c.error().display()));
    obs_exprs.push_back(std::move(*c));
  }
  std::optional<CompiledExpr> sel_expr, weight_expr;
  if (selection) {
    auto c = CompiledExpr::compile(*selection);
    if (!c) return validation_error(format("failed to compile selection '{}': {}", *selection, c.error().display()));
    sel_expr = std::move(*c);
  }
  if (weight) {
    auto c = CompiledExpr::compile(*weight);
    if (!c)
      return validation_error(format("failed to compile weight expression '{}': {}", *weight, c.error().display()));
    weight_expr = std::move(*c);
  }
  std::vector<CompiledExpr> extra_exprs;
  for (const auto& text : extra_weights) {
    auto c = CompiledExpr::compile(text);
    if (!c)
      return validation_error(format("failed to compile extra weight expression '{}': {}", text, c.error().display()));
    extra_exprs.push_back(std::move(*c));
  }

  // Each branch is read once, in byte-wise name order.
  std::set<std::string, std::less<>> scalar_names, jagged_names;
  // Sets merge the needs of all expressions, so a branch used as a scalar by both an observable
  // and the weight is read once as a scalar.
  auto collect = [&](const CompiledExpr& e) {
    scalar_names.insert(e.required_branches().begin(), e.required_branches().end());
    jagged_names.insert(e.jagged_branches().begin(), e.jagged_branches().end());
  };
  for (const auto& e : obs_exprs) collect(e);
  if (sel_expr) collect(*sel_expr);
  if (weight_expr) collect(*weight_expr);
  for (const auto& e : extra_exprs) collect(e);

  // The expression that reads a branch as a scalar, for the refusal of a jagged one.
  auto reader_of = [&](std::string_view branch) -> std::string {
    auto reads = [&](const CompiledExpr& e) {
      return std::find(e.required_branches().begin(), e.required_branches().end(), branch) !=
             e.required_branches().end();
    };
    // Searched in the order observables, selection, weight, extra weights; the first expression
    // that reads the branch is the one named.
    for (std::size_t k = 0; k < obs_exprs.size(); ++k)
      if (reads(obs_exprs[k])) return format("observable '{}'", observables[k].name);
    if (sel_expr && reads(*sel_expr)) return format("selection '{}'", *selection);
    if (weight_expr && reads(*weight_expr)) return format("weight expression '{}'", *weight);
    for (std::size_t k = 0; k < extra_exprs.size(); ++k)
      if (reads(extra_exprs[k])) return format("extra weight expression '{}'", extra_weights[k]);
    return format("expression over '{}'", branch);
  };

  Inputs in;
  for (const auto& name : scalar_names) {
    // A branch with an entry offset table may hold any number of values per entry: read per
    // entry, it is a scalar column only when every entry holds exactly one.
    const tl_root::BranchInfo* br = tree->find_branch(name);
    if (br != nullptr && br->entry_offset_len != 0) {
      auto j = file.branch_data_jagged(*tree, name);
      if (!j)
        return std::unexpected(
            root_error(format("failed to read branch '{}' from '{}': {}", name, tree_name, j.error().display())));
      // n entries have n + 1 offsets, so one value each needs the sizes to match. Offsets {0, 2,
      // 2, 3} with three values pass this count but hold 2, 0 and 1 values per entry, which is why
      // the loop below also tests each step.
      bool one_each = j->values.size() + 1 == j->offsets.size();
      for (std::size_t r = 0; one_each && r + 1 < j->offsets.size(); ++r)
        one_each = j->offsets[r + 1] - j->offsets[r] == 1;
      if (!one_each) {
        return validation_error(
            format("{}: branch '{}' holds a variable number of values per entry; select one element, e.g. {}[0]",
                   reader_of(name), name, name));
      }
      // With one value in every entry the flat values are already the scalar column, in entry
      // order.
      in.scalars.emplace(name, std::move(j->values));
      continue;
    }
    auto v = file.branch_data(*tree, name);
    if (!v)
      return std::unexpected(
          root_error(format("failed to read branch '{}' from '{}': {}", name, tree_name, v.error().display())));
    in.scalars.emplace(name, std::move(*v));
  }
  // The event count is the tree's. Only branch data confirms it: a count from the header
  // alone does not size the columns of expressions that read no branch.
  if (!scalar_names.empty() || !jagged_names.empty()) in.n = static_cast<std::size_t>(tree->entries);
  // Every scalar column must have one value per tree entry, because a row index stands for the
  // same event in all of them.
  for (const auto& [name, values] : in.scalars)
    if (values.size() != in.n)
      return validation_error(
          format("branch length mismatch for '{}': expected {}, got {}", name, in.n, values.size()));
  for (const auto& name : jagged_names) {
    auto j = file.branch_data_jagged(*tree, name);
    if (!j)
      return std::unexpected(
          root_error(format("failed to read jagged branch '{}' from '{}': {}", name, tree_name, j.error().display())));
    in.jagged.emplace(name, std::move(*j));
  }
  for (const auto& [name, col] : in.jagged) {
    // The offsets are one longer than the number of entries, so {0, 2, 5} describes two; an empty
    // table counts as none.
    const std::size_t entries = col.offsets.empty() ? 0 : col.offsets.size() - 1;
    if (entries != in.n)
      return validation_error(format("branch length mismatch for '{}': expected {}, got {}", name, in.n, entries));
  }

  std::vector<double> mask;
  if (sel_expr) {
    mask = TL_TRY(evaluate(*sel_expr, in));
    if (mask.size() != in.n)
      return validation_error(format("selection evaluation returned length {}, expected {}", mask.size(), in.n));
  } else {
    // Without a selection every entry gets a nonzero mask value and is kept.
    mask.assign(in.n, 1.0);
  }
  // The mask only decides whether a row is kept and does not scale its weight: 0.5 and -1 keep the
  // row, while 0, NaN and infinity drop it. All columns below are reduced with this one list, so
  // they stay aligned event by event.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < in.n; ++i)
    if (std::isfinite(mask[i]) && mask[i] != 0.0) kept.push_back(i);
  if (kept.empty()) return validation_error("selection resulted in 0 events");

  std::vector<Column> columns;
  for (std::size_t k = 0; k < observables.size(); ++k) {
    // Evaluated over all entries and reduced afterwards. Values on dropped rows are never
    // validated, so a selection can remove entries where an observable is not finite or lies
    // outside its bounds.
    const auto v = TL_TRY(evaluate(obs_exprs[k], in));
    if (v.size() != in.n)
      return validation_error(
          format("observable '{}' evaluation returned length {}, expected {}", observables[k].name, v.size(), in.n));
    // Stored under the observable's name rather than its expression, since from_columns looks
    // columns up by name.
    columns.emplace_back(observables[k].name, gather(v, kept));
  }
  std::optional<std::vector<double>> weights;
  if (weight_expr) {
    const auto v = TL_TRY(evaluate(*weight_expr, in));
    if (v.size() != in.n)
      return validation_error(format("weight evaluation returned length {}, expected {}", v.size(), in.n));
    // Finiteness and sign of the main weights are left to from_columns, which sees only the kept
    // rows.
    weights = gather(v, kept);
  }
  std::vector<std::vector<double>> extras;
  for (std::size_t k = 0; k < extra_exprs.size(); ++k) {
    const auto v = TL_TRY(evaluate(extra_exprs[k], in));
    if (v.size() != in.n)
      return validation_error(format("extra weight evaluation returned length {}, expected {} for expr '{}'", v.size(),
                                     in.n, extra_weights[k]));
    auto g = gather(v, kept);
    // The extra weights do not pass through from_columns, so the same two rules, finite and not
    // negative, are applied to them here.
    for (double w : g)
      if (!std::isfinite(w))
        return validation_error(format("extra weights for expr '{}' must be finite", extra_weights[k]));
    for (double w : g)
      if (w < 0.0) return validation_error(format("extra weights for expr '{}' must be >= 0", extra_weights[k]));
    // Pushed in the order of extra_weights, so a caller can match each column to its expression by
    // index.
    extras.push_back(std::move(g));
  }
  // Bounds, finite values and the main weights are checked here, on the selected events; a failure
  // discards the extra weights as well.
  auto store = TL_TRY(from_columns(std::vector<ObservableSpec>(observables.begin(), observables.end()),
                                   std::move(columns), std::move(weights)));
  return TreeEvents{std::move(store), std::move(extras)};
}

}  // namespace tl_unbinned::event_store
