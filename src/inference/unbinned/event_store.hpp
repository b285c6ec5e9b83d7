// The events of one channel: one validated column of 64-bit floats per observable, the
// support bounds of each observable and optional frequency weights. Immutable once built;
// every store passes the validation of from_columns.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tl_root::file {
class RootFile;
}

namespace tl_unbinned::event_store {

using tl_core::Result;
using Bounds = std::pair<double, double>;

struct ObservableSpec {
  std::string name;
  // Branch expression when filled from a tree; equal to `name` for a plain branch.
  std::string expr;
  Bounds bounds{0.0, 0.0};

  // An observable read from the branch or column of its own name; validates nothing.
  static ObservableSpec branch(std::string name, Bounds bounds);
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class EventStore;

// The store and the extra weight columns (kept rows only, one per extra expression).
struct TreeEvents;

class EventStore {
 public:
  using Column = std::pair<std::string, std::vector<double>>;

  // Validates and takes over the columns named by `observables` (others are dropped; of two
  // columns with one name the later wins) and the optional weights.
  static Result<EventStore> from_columns(std::vector<ObservableSpec> observables, std::vector<Column> columns,
                                         std::optional<std::vector<double>> weights);

  // Observables, selection and weights as branch expressions over a tree of `file`.
  static Result<TreeEvents> from_tree_with_extra_weights(const tl_root::file::RootFile& file,
                                                         std::string_view tree_name,
                                                         std::span<const ObservableSpec> observables,
                                                         std::optional<std::string_view> selection,
                                                         std::optional<std::string_view> weight,
                                                         std::span<const std::string> extra_weights);

  std::optional<std::span<const double>> column(std::string_view name) const;
  std::optional<Bounds> bounds(std::string_view name) const;
  std::size_t n_events() const noexcept { return n_events_; }
  const std::vector<std::string>& observable_names() const noexcept { return observable_names_; }
  std::optional<std::span<const double>> weights() const {
    if (!weights_) return std::nullopt;
    return std::span<const double>(*weights_);
  }

 private:
  EventStore() = default;
  std::vector<std::string> observable_names_;
  std::vector<std::vector<double>> columns_;
  std::optional<std::vector<double>> weights_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> column_index_;
  std::unordered_map<std::string, Bounds, StringHash, std::equal_to<>> bounds_by_name_;
  std::size_t n_events_ = 0;
};

struct TreeEvents {
  EventStore store;
  std::vector<std::vector<double>> extra_weights;
};

}  // namespace tl_unbinned::event_store
