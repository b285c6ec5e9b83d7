/*
 * Tabulates a HistFactory model in two kinds of record batch, one with a row per channel and one
 * with a row per parameter, and serialises either to Arrow IPC bytes. The *_to_ipc functions chain
 * a batch builder with record_batch_to_ipc and pass a builder's error through unchanged. A builder
 * first collects plain vectors, then sets up the schema, then pushes the columns in the schema's
 * field order, because fields and columns are matched by position. Nothing is kept between calls.
 */
#include "translate_arrow/export.hpp"

#include <memory>

#include "support/arrow_ipc.hpp"

namespace tl_translate::arrow::export_ipc {

namespace {

namespace col = tl_support::columnar;
namespace ipc = tl_support::arrow_ipc;

// Adds its own prefix inside the Arrow one, so the text "x" leaves as a computation error whose
// message is "Arrow error: Compute error: x".
std::unexpected<tl_core::Error> compute_error(const std::string& model_text) {
  return std::unexpected(ArrowExportError{ArrowExportError::Kind::Arrow, "Compute error: " + model_text}.to_error());
}

// The validation error is built for its display text alone; the caller passes that text to
// compute_error, so what leaves is a computation error.
std::string length_mismatch(std::size_t want, std::size_t got) {
  return tl_core::Error::validation("Parameter length mismatch: expected " + std::to_string(want) + ", got " +
                                    std::to_string(got))
      .display();
}

col::Field field(std::string name, col::DataType t) { return col::Field{std::move(name), std::move(t), false}; }

}  // namespace

std::string ArrowExportError::display() const { return (kind == Kind::Arrow ? "Arrow error: " : "IO error: ") + text; }

tl_core::Error ArrowExportError::to_error() const {
  return kind == Kind::Io ? tl_core::Error::io(display()) : tl_core::Error::computation(display());
}

// Cuts the flat expected-data vector into one slice per channel, in model order: with bin counts 2
// and 3 the slices are [0, 2) and [2, 5). Names come from channel_names() and slices from
// model.channels, so both must list the same channels in the same order for a row to be
// consistent.
ExportResult<RecordBatch> yields_to_record_batch(const HistFactoryModel& model, std::span<const double> params) {
  const std::vector<std::string> names = model.channel_names();
  auto expected = model.expected_data(params);
  if (!expected) return compute_error(expected.error().display());
  std::vector<std::vector<double>> rows;
  std::size_t offset = 0;
  for (const auto& ch : model.channels) {
    const std::size_t bins = ch.bin_count();
    // Checked before the iterators are formed, since stepping past the end of the vector is
    // undefined. Values left over after the last channel are ignored.
    if (offset + bins > expected->size()) return compute_error("expected data shorter than the channels' bins");
    rows.emplace_back(expected->begin() + static_cast<std::ptrdiff_t>(offset),
                      expected->begin() + static_cast<std::ptrdiff_t>(offset + bins));
    offset += bins;
  }
  auto schema = std::make_shared<col::Schema>();
  schema->fields = {field("channel", col::DataType::utf8()), field("sample", col::DataType::utf8()),
                    field("yields", col::DataType::list_of(col::Field{"item", col::DataType::float64(), true}))};
  RecordBatch b;
  b.schema = schema;
  b.num_rows = static_cast<std::int64_t>(names.size());
  b.columns.push_back(ipc::utf8_array(names, b.owners));
  b.columns.push_back(ipc::utf8_array(std::vector<std::string>(names.size(), "total"), b.owners));
  b.columns.push_back(ipc::list_f64_array(rows, b.owners));
  return b;
}

ExportResult<RecordBatch> parameters_to_record_batch(const HistFactoryModel& model,
                                                     std::optional<std::span<const double>> params) {
  const auto& ps = model.parameters;
  // A longer vector is accepted and its tail ignored: with 3 parameters and 5 values, the first 3
  // are used.
  if (params && params->size() < ps.size()) return compute_error(length_mismatch(ps.size(), params->size()));
  std::vector<std::string> names;
  std::vector<std::uint32_t> index;
  std::vector<double> value;
  std::vector<double> lo;
  std::vector<double> hi;
  std::vector<double> init;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    names.push_back(ps[i].name);
    index.push_back(static_cast<std::uint32_t>(i));
    value.push_back(params ? (*params)[i] : ps[i].init);
    lo.push_back(ps[i].bounds.first);
    hi.push_back(ps[i].bounds.second);
    init.push_back(ps[i].init);
  }
  auto schema = std::make_shared<col::Schema>();
  schema->fields = {field("name", col::DataType::utf8()),        field("index", col::DataType::uint32()),
                    field("value", col::DataType::float64()),    field("bound_lo", col::DataType::float64()),
                    field("bound_hi", col::DataType::float64()), field("init", col::DataType::float64())};
  RecordBatch b;
  b.schema = schema;
  b.num_rows = static_cast<std::int64_t>(ps.size());
  b.columns.push_back(ipc::utf8_array(names, b.owners));
  // From here on the numeric vectors are moved into the batch, so they must not be read again
  // below.
  b.columns.push_back(ipc::u32_array(std::move(index), b.owners));
  b.columns.push_back(ipc::f64_array(std::move(value), b.owners));
  b.columns.push_back(ipc::f64_array(std::move(lo), b.owners));
  b.columns.push_back(ipc::f64_array(std::move(hi), b.owners));
  b.columns.push_back(ipc::f64_array(std::move(init), b.owners));
  return b;
}

ExportResult<std::vector<std::uint8_t>> record_batch_to_ipc(const RecordBatch& batch) {
  // The writer takes a span of batches; a span of length one over the reference avoids copying the
  // batch.
  auto bytes = ipc::write_stream(*batch.schema, std::span<const RecordBatch>(&batch, 1));
  if (!bytes)
    return std::unexpected(ArrowExportError{ArrowExportError::Kind::Arrow, bytes.error().display()}.to_error());
  return std::move(*bytes);
}

ExportResult<std::vector<std::uint8_t>> yields_to_ipc(const HistFactoryModel& model, std::span<const double> params) {
  auto b = yields_to_record_batch(model, params);
  if (!b) return std::unexpected(b.error());
  return record_batch_to_ipc(*b);
}

ExportResult<std::vector<std::uint8_t>> parameters_to_ipc(const HistFactoryModel& model,
                                                          std::optional<std::span<const double>> params) {
  auto b = parameters_to_record_batch(model, params);
  if (!b) return std::unexpected(b.error());
  return record_batch_to_ipc(*b);
}

}  // namespace tl_translate::arrow::export_ipc
