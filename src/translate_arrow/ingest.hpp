// Yields tables (and their modifiers tables) given as Arrow record batches, turned into a
// HistFactory workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "support/columnar.hpp"
#include "translate/pyhf/schema.hpp"

namespace tl_translate::arrow::ingest {

using tl_support::columnar::ArrayData;
using tl_support::columnar::RecordBatch;
using tl_translate::pyhf::schema::Workspace;

struct ArrowIngestConfig {
  std::string poi = "mu";
  std::string measurement_name = "NormalMeasurement";
  std::optional<std::unordered_map<std::string, std::vector<double>>> observations;
};

struct ArrowIngestError {
  enum class Kind : unsigned char {
    Ipc,
    MissingColumn,
    WrongColumnType,
    EmptyYields,
    // A null element inside a list whose values become model inputs: Arrow leaves the value
    // of a null slot undefined and Parquet does not store it.
    NullListValues,
    InconsistentBinCount,
  };
  Kind kind = Kind::Ipc;
  std::string ipc_text;  // Ipc: the reader's display text
  std::string column;    // MissingColumn, WrongColumnType, NullListValues
  std::string expected_type;
  std::string actual_type;
  std::string channel;
  std::string sample;
  std::uint64_t row = 0;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;

  std::string display() const;
  // The component's error as the engine's (kind Validation, the display text as its message).
  tl_core::Error to_error() const;
};

// Failures leave the component as tl_core::Error values made by ArrowIngestError::to_error.
template <class T>
using IngestResult = tl_core::Result<T>;

struct RowData {
  std::string channel;
  std::string sample;
  std::vector<double> yields;
  std::optional<std::vector<double>> stat_error;
};

struct ModifierRow {
  std::string channel;
  std::string sample;
  std::string modifier_name;
  std::string modifier_type;
  std::optional<std::vector<double>> data_hi;
  std::optional<std::vector<double>> data_lo;
  std::optional<std::vector<double>> data;
};

// The whole stream, then from_record_batches.
IngestResult<Workspace> from_arrow_ipc(std::span<const std::uint8_t> bytes, const ArrowIngestConfig& config);
IngestResult<std::vector<RecordBatch>> read_ipc_batches(std::span<const std::uint8_t> bytes);
IngestResult<Workspace> from_record_batches(std::span<const RecordBatch> batches, const ArrowIngestConfig& config);
IngestResult<Workspace> from_record_batches_with_modifiers(std::span<const RecordBatch> yields,
                                                           std::span<const RecordBatch> modifiers,
                                                           const ArrowIngestConfig& config);

// One batch of each table, appended to `rows`.
IngestResult<void> extract_rows(const RecordBatch& batch, std::vector<RowData>& rows);
IngestResult<void> extract_modifier_rows(const RecordBatch& batch, std::vector<ModifierRow>& rows);

// Column accessors. The validate functions check a column's type; the row accessors read
// one row of a validated column.
IngestResult<void> validate_utf8(const RecordBatch& batch, std::size_t index, std::string_view label);
IngestResult<void> validate_list_f64(const RecordBatch& batch, std::size_t index, std::string_view label);
// One row of a string column; nullopt when its offsets lie outside the column's data.
std::optional<std::string> string_row_value(const RecordBatch& batch, std::size_t index, std::int64_t row);
enum class ListRead : unsigned char { Ok, NullValues, BadOffsets };
// The row's values (replacing `out`); NullValues when one of them is null, BadOffsets when
// the row's range lies outside the child.
ListRead list_row_values(const RecordBatch& batch, std::size_t index, std::int64_t row, std::vector<double>& out);

// The columns a yields or modifiers table reads (for readers that decode only what is used).
std::span<const std::string_view> yields_columns();
std::span<const std::string_view> modifiers_columns();

}  // namespace tl_translate::arrow::ingest
