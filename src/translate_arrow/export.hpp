// A compiled HistFactory model's expected yields and parameter table as Arrow IPC streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "inference/histfactory/model.hpp"
#include "support/columnar.hpp"

// `export` is a keyword, hence the name of the namespace.
namespace tl_translate::arrow::export_ipc {

using tl_support::columnar::RecordBatch;
using tl_translate::pyhf::model::HistFactoryModel;

struct ArrowExportError {
  enum class Kind : unsigned char { Arrow, Io };
  Kind kind = Kind::Arrow;
  std::string text;
  std::string display() const;
  // The component's error as the engine's (kind Computation for Arrow, Io for Io; the display
  // text as its message).
  tl_core::Error to_error() const;
};

// Failures leave the component as tl_core::Error values made by ArrowExportError::to_error.
template <class T>
using ExportResult = tl_core::Result<T>;

// One row per channel (model order): channel, "total", the channel's expected main bins.
ExportResult<RecordBatch> yields_to_record_batch(const HistFactoryModel& model, std::span<const double> params);
// One row per parameter: name, index, value (the given vector's, else the initial value),
// bounds and initial value. A vector shorter than the parameter count is refused.
ExportResult<RecordBatch> parameters_to_record_batch(const HistFactoryModel& model,
                                                     std::optional<std::span<const double>> params);
ExportResult<std::vector<std::uint8_t>> record_batch_to_ipc(const RecordBatch& batch);
ExportResult<std::vector<std::uint8_t>> yields_to_ipc(const HistFactoryModel& model, std::span<const double> params);
ExportResult<std::vector<std::uint8_t>> parameters_to_ipc(const HistFactoryModel& model,
                                                          std::optional<std::span<const double>> params);

}  // namespace tl_translate::arrow::export_ipc
