/*
 * Builds and queries the in-memory table of events for one channel. from_columns matches columns
 * to observables by name, validates lengths, values, bounds and weights, and returns either a
 * complete store or the first error. The lookups then go through name maps filled during that
 * build and return an empty optional for an unknown name.
 */
#include "inference/unbinned/event_store.hpp"

#include <cmath>
#include <map>

#include "core/checks.hpp"
#include "inference/unbinned/message.hpp"

namespace tl_unbinned::event_store {

using detail::format;
using tl_core::validation_error;

ObservableSpec ObservableSpec::branch(std::string name, Bounds bounds) {
  ObservableSpec s;
  // Copied before the next line moves name away; the other order would leave expr with a
  // moved-from string.
  s.expr = name;
  s.name = std::move(name);
  s.bounds = bounds;
  return s;
}

Result<EventStore> EventStore::from_columns(std::vector<ObservableSpec> observables, std::vector<Column> columns,
                                            std::optional<std::vector<double>> weights) {
  if (observables.empty()) return validation_error("EventStore requires at least one observable");
  std::map<std::string, std::vector<double>, std::less<>> by_name;
  for (auto& [name, values] : columns) by_name.insert_or_assign(std::move(name), std::move(values));

  EventStore store;
  std::size_t n = 0;
  for (std::size_t i = 0; i < observables.size(); ++i) {
    const ObservableSpec& spec = observables[i];
    const auto [low, high] = spec.bounds;
    // Written as a negation so that NaN bounds fail too; equal ends are refused, while (-inf, inf)
    // passes.
    if (!(low < high))
      return validation_error(
          format("invalid bounds for observable '{}': expected low < high, got ({}, {})", spec.name, low, high));
    // Extracting takes the column out of the map, so its values move without a copy. A second
    // observable of the same name finds nothing and gets the missing column error.
    auto node = by_name.extract(spec.name);
    if (node.empty()) return validation_error(format("missing observable column '{}'", spec.name));
    std::vector<double> values = std::move(node.mapped());
    // The first observable sets the event count that later columns and the weights must match.
    if (i == 0) {
      n = values.size();
    } else if (values.size() != n) {
      return validation_error(
          format("column length mismatch for '{}': expected {}, got {}", spec.name, n, values.size()));
    }
    store.observable_names_.push_back(spec.name);
    for (double v : values)
      if (!std::isfinite(v)) return validation_error(format("observable '{}' contains non-finite values", spec.name));
    // Runs only when both ends are finite, and accepts values equal to either end: with (0, 10),
    // both 0 and 10 pass.
    if (std::isfinite(low) && std::isfinite(high)) {
      for (double v : values)
        if (v < low || v > high)
          return validation_error(
              format("observable '{}' contains values outside bounds ({}, {})", spec.name, low, high));
    }
    store.columns_.push_back(std::move(values));
    store.bounds_by_name_.insert_or_assign(spec.name, spec.bounds);
  }
  if (weights) {
    TL_TRY_VOID(tl_core::check_length({}, "weights", weights->size(), n));
    // All weights are tested for finiteness before any for sign, so a NaN is reported ahead of an
    // earlier negative weight. Zero is allowed.
    for (double w : *weights)
      if (!std::isfinite(w)) return validation_error("weights must be finite");
    for (double w : *weights)
      if (w < 0.0)
        return validation_error(
            "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency "
            "weights (w_i >= 0)");
    store.weights_ = std::move(weights);
  }
  // Position i is shared by observable_names_ and columns_, which the loop above fills in step.
  for (std::size_t i = 0; i < store.observable_names_.size(); ++i)
    store.column_index_.insert_or_assign(store.observable_names_[i], i);
  store.n_events_ = n;
  return store;
}

std::optional<std::span<const double>> EventStore::column(std::string_view name) const {
  auto it = column_index_.find(name);
  if (it == column_index_.end() || it->second >= columns_.size()) return std::nullopt;
  // The span points into the store and is valid only as long as the store keeps its columns.
  return std::span<const double>(columns_[it->second]);
}

std::optional<Bounds> EventStore::bounds(std::string_view name) const {
  auto it = bounds_by_name_.find(name);
  if (it == bounds_by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tl_unbinned::event_store
