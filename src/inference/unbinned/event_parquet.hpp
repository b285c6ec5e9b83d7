// Event stores from Parquet files: one Float64 column per observable, optional "_weight"
// and "_channel" columns, and an optional "talvoris.observables" metadata entry naming the
// observables and their bounds. Decoding is the columnar layer's; this file chooses the
// observables, splits channels and hands the columns to EventStore::from_columns.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/unbinned/event_store.hpp"
#include "support/columnar.hpp"
#include "support/json_read.hpp"

namespace tl_unbinned::event_parquet {

using event_store::EventStore;
using event_store::ObservableSpec;
using tl_core::Result;
using tl_support::columnar::RecordBatch;
using tl_support::columnar::Schema;

inline constexpr std::string_view kObservablesKey = "talvoris.observables";
inline constexpr std::string_view kChannelColumn = "_channel";
inline constexpr std::string_view kWeightColumn = "_weight";

struct ObservableMeta {
  std::string name;
  std::array<double, 2> bounds{};
};
constexpr auto json_record(tl_support::json_read::tag<ObservableMeta>) {
  using namespace tl_support::json_read;
  return record("ObservableMeta", field("name", &ObservableMeta::name), field("bounds", &ObservableMeta::bounds));
}

// Every row, whatever its channel. Without a caller list the metadata entry, or else every
// Float64 column but "_channel" and "_weight" (unbounded), gives the observables.
Result<EventStore> read_event_parquet(const std::string& path,
                                      std::optional<std::span<const ObservableSpec>> observables);
// The rows whose "_channel" equals `channel` byte for byte, in file order.
Result<EventStore> read_event_parquet_channel(const std::string& path,
                                              std::optional<std::span<const ObservableSpec>> observables,
                                              std::string_view channel);

Result<EventStore> event_store_from_record_batch(const RecordBatch& batch,
                                                 std::optional<std::span<const ObservableSpec>> observables);
// (channel, store) pairs sorted by channel name; one pair named `default_channel` when the
// batches have no "_channel" column.
Result<std::vector<std::pair<std::string, EventStore>>> event_stores_from_record_batches(
    std::span<const RecordBatch> batches, std::optional<std::span<const ObservableSpec>> observables,
    std::string_view default_channel);

Result<std::optional<std::vector<ObservableMeta>>> observables_from_schema_metadata(const Schema& schema);

}  // namespace tl_unbinned::event_parquet
