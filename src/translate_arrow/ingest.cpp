/*
 * Builds a HistFactory workspace from tables in which a row stands for one sample of one channel.
 * A batch passes through column lookup and type checks, then a row loop that copies cells into
 * RowData or ModifierRow; the cell readers index children and buffers without checking types, so
 * validation has to come first. Once the rows of the batches are collected, build groups them by
 * channel, checks bin counts, attaches modifiers and fills observations. The grouping and the
 * modifier map hold pointers into the row vectors, so those must stay alive and unchanged until
 * build returns. The first failure ends the run as a validation error.
 */
#include "translate_arrow/ingest.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "support/arrow_ipc.hpp"

namespace tl_translate::arrow::ingest {

namespace {

namespace schema = tl_translate::pyhf::schema;
using tl_support::columnar::DataType;
using tl_support::columnar::TypeKind;
using Kind = ArrowIngestError::Kind;

std::unexpected<tl_core::Error> missing(std::string_view label) {
  ArrowIngestError e;
  e.kind = Kind::MissingColumn;
  e.column = std::string(label);
  return std::unexpected(e.to_error());
}

std::unexpected<tl_core::Error> wrong_type(std::string_view label, std::string expected, std::string actual) {
  ArrowIngestError e;
  e.kind = Kind::WrongColumnType;
  e.column = std::string(label);
  e.expected_type = std::move(expected);
  e.actual_type = std::move(actual);
  return std::unexpected(e.to_error());
}

// `row` counts from 0 within the batch being read, not across the batches of a table.
std::unexpected<tl_core::Error> null_values(std::int64_t row, std::string_view column, std::string channel,
                                            std::string sample) {
  ArrowIngestError e;
  e.kind = Kind::NullListValues;
  e.row = static_cast<std::uint64_t>(row);
  e.column = std::string(column);
  e.channel = std::move(channel);
  e.sample = std::move(sample);
  return std::unexpected(e.to_error());
}

// Reported under the Ipc kind whatever the batch came from, so a batch read from a Parquet file
// gives this text too.
std::unexpected<tl_core::Error> bad_offsets(const RecordBatch& b, std::size_t index, std::int64_t row) {
  ArrowIngestError e;
  e.kind = Kind::Ipc;
  e.ipc_text = "Ipc error: offsets of column '" + b.schema->fields[index].name + "' at row " + std::to_string(row) +
               " lie outside its data";
  return std::unexpected(e.to_error());
}

// A string cell, or the error of offsets outside the column's data.
IngestResult<std::string> string_cell(const RecordBatch& b, std::size_t index, std::int64_t row) {
  auto s = string_row_value(b, index, row);
  if (!s) return bad_offsets(b, index, row);
  return std::move(*s);
}

const DataType& type_at(const RecordBatch& b, std::size_t index) { return b.schema->fields[index].type; }

// Large strings and lists have 64-bit offsets and the plain kinds 32-bit ones, so range_at is told
// which width the column uses.
bool is_large(const RecordBatch& b, std::size_t index) {
  const TypeKind k = type_at(b, index).kind;
  return k == TypeKind::LargeUtf8 || k == TypeKind::LargeList;
}

// A column's index, or an error naming `label` when the batch lacks it.
IngestResult<std::size_t> locate(const RecordBatch& b, std::string_view name, std::string_view label) {
  if (auto i = b.schema->find(name)) return *i;
  return missing(label);
}

// An optional list cell: absent when the column is absent or the cell is null.
IngestResult<std::optional<std::vector<double>>> optional_list(const RecordBatch& b, std::optional<std::size_t> col,
                                                               std::int64_t row, std::string_view name,
                                                               const std::string& channel, const std::string& sample) {
  // Tested before the list is read, so a null cell counts as absent, while a valid cell with no
  // elements gives an empty vector.
  if (!col || !b.columns[*col].is_valid(row)) return std::optional<std::vector<double>>{};
  std::vector<double> v;
  switch (list_row_values(b, *col, row, v)) {
    case ListRead::Ok:
      break;
    case ListRead::NullValues:
      return null_values(row, name, channel, sample);
    case ListRead::BadOffsets:
      return bad_offsets(b, *col, row);
  }
  return std::optional<std::vector<double>>(std::move(v));
}

// Channel name -> its rows, in first-appearance order of the channels.
struct Grouped {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<const RowData*>> rows;
};

// Stores addresses of the elements of `rows`, so the result is usable only while that vector lives
// and does not reallocate.
Grouped group_by_channel(const std::vector<RowData>& rows) {
  Grouped g;
  for (const RowData& r : rows) {
    auto [it, fresh] = g.rows.try_emplace(r.channel);
    if (fresh) g.order.push_back(r.channel);
    it->second.push_back(&r);
  }
  return g;
}

// Used when no modifier rows were given. The normalisation factor is named config.poi, and a
// sample gets it when it is itself called that or "signal". The stat error is named after the
// channel, so samples of channel "SR" share the name "staterror_SR".
std::vector<schema::Modifier> automatic_modifiers(const RowData& r, const ArrowIngestConfig& config) {
  std::vector<schema::Modifier> mods;
  if (r.sample == config.poi || r.sample == "signal") mods.emplace_back(schema::NormFactor{config.poi, std::nullopt});
  if (r.stat_error) mods.emplace_back(schema::StatError{"staterror_" + r.channel, *r.stat_error});
  return mods;
}

// The workspace modifier of a modifiers-table row; nullopt for a row to skip.
std::optional<schema::Modifier> modifier_of(const ModifierRow& m) {
  // Types that need data return nullopt when a list they use is absent, and so does an unknown
  // type; build then leaves the row out without an error.
  const std::string& t = m.modifier_type;
  if (t == "normfactor") return schema::NormFactor{m.modifier_name, std::nullopt};
  if (t == "shapefactor") return schema::ShapeFactor{m.modifier_name, std::nullopt};
  if (t == "lumi") return schema::Lumi{m.modifier_name, std::nullopt};
  if (t == "normsys") {
    // The empty test guards front(), which is undefined on an empty vector. Just the first element
    // is used: data_hi [1.1, 1.3] and data_lo [0.9] give 1.1 and 0.9.
    if (!m.data_hi || !m.data_lo || m.data_hi->empty() || m.data_lo->empty()) return std::nullopt;
    return schema::NormSys{m.modifier_name, schema::NormSysData{m.data_hi->front(), m.data_lo->front()}};
  }
  if (t == "histosys") {
    if (!m.data_hi || !m.data_lo) return std::nullopt;
    return schema::HistoSys{m.modifier_name, schema::HistoSysData{*m.data_hi, *m.data_lo}};
  }
  if (t == "shapesys") {
    if (!m.data) return std::nullopt;
    return schema::ShapeSys{m.modifier_name, *m.data};
  }
  if (t == "staterror") {
    if (!m.data) return std::nullopt;
    return schema::StatError{m.modifier_name, *m.data};
  }
  return std::nullopt;
}

using ModifierMap = std::map<std::pair<std::string, std::string>, std::vector<const ModifierRow*>>;

// A null `table_modifiers` selects the automatic modifiers. A non-null one is the sole source: a
// sample without an entry gets no modifiers, and its stat_error values are not consulted. With no
// rows the result has no channels but still holds the measurement.
IngestResult<Workspace> build(const std::vector<RowData>& rows, const ModifierMap* table_modifiers,
                              const ArrowIngestConfig& config) {
  Workspace ws;
  const Grouped g = group_by_channel(rows);
  for (const std::string& name : g.order) {
    const auto& chrows = g.rows.at(name);
    // The channel's first row sets the bin count the others must match; front() is valid because a
    // channel enters the group together with its first row.
    const std::size_t bins = chrows.front()->yields.size();
    schema::Channel ch{name, {}};
    for (const RowData* r : chrows) {
      if (r->yields.size() != bins) {
        ArrowIngestError e;
        e.kind = Kind::InconsistentBinCount;
        e.channel = name;
        e.sample = r->sample;
        e.expected = bins;
        e.got = r->yields.size();
        return std::unexpected(e.to_error());
      }
      schema::Sample s{r->sample, r->yields, {}};
      if (table_modifiers == nullptr) {
        s.modifiers = automatic_modifiers(*r, config);
      } else if (auto it = table_modifiers->find({name, r->sample}); it != table_modifiers->end()) {
        for (const ModifierRow* m : it->second) {
          if (auto mod = modifier_of(*m)) s.modifiers.push_back(std::move(*mod));
        }
      }
      ch.samples.push_back(std::move(s));
    }
    std::vector<double> observed;
    const std::vector<double>* given = nullptr;
    if (config.observations) {
      if (auto it = config.observations->find(name); it != config.observations->end()) given = &it->second;
    }
    if (given != nullptr) {
      observed = *given;
    } else {
      // Without given counts the observation is the sum of the samples: yields [10, 20] and [1, 2]
      // give [11, 22]. The bin check above keeps s.data[k] in range for k < bins.
      observed.assign(bins, 0.0);
      for (const auto& s : ch.samples) {
        for (std::size_t k = 0; k < bins; ++k) observed[k] += s.data[k];
      }
    }
    ws.channels.push_back(std::move(ch));
    ws.observations.push_back(schema::Observation{name, std::move(observed)});
  }
  // Both lists are sorted by the same key and hold the same distinct names, so channel i and
  // observation i stay paired. Names compare character by character, which puts "SR10" before
  // "SR2".
  std::stable_sort(ws.channels.begin(), ws.channels.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::stable_sort(ws.observations.begin(), ws.observations.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  ws.measurements.push_back(schema::Measurement{config.measurement_name, schema::MeasurementConfig{config.poi, {}}});
  ws.version = "1.0.0";
  return ws;
}

constexpr std::array<std::string_view, 4> kYieldsColumns{"channel", "sample", "yields", "stat_error"};
// The order matters: extract_modifier_rows takes entries 0 to 3 as the text columns and 4 to 6 as
// the optional lists.
constexpr std::array<std::string_view, 7> kModifiersColumns{"channel", "sample",  "modifier_name", "modifier_type",
                                                            "data_hi", "data_lo", "data"};

}  // namespace

std::string ArrowIngestError::display() const {
  switch (kind) {
    case Kind::Ipc:
      return "Arrow IPC deserialization failed: " + ipc_text;
    case Kind::MissingColumn:
      return "missing required column: " + column;
    case Kind::WrongColumnType:
      return "column '" + column + "' has wrong type: expected " + expected_type + ", got " + actual_type;
    case Kind::EmptyYields:
      return "row " + std::to_string(row) + ": yields list is null or empty for channel=" + channel +
             ", sample=" + sample;
    case Kind::NullListValues:
      return "row " + std::to_string(row) + ": " + column + " list contains null values for channel=" + channel +
             ", sample=" + sample;
    case Kind::InconsistentBinCount:
      return "inconsistent bin count in channel '" + channel + "': expected " + std::to_string(expected) + ", got " +
             std::to_string(got) + " (sample '" + sample + "')";
  }
  return {};
}

tl_core::Error ArrowIngestError::to_error() const { return tl_core::Error::validation(display()); }

std::span<const std::string_view> yields_columns() { return kYieldsColumns; }
std::span<const std::string_view> modifiers_columns() { return kModifiersColumns; }

IngestResult<void> validate_utf8(const RecordBatch& batch, std::size_t index, std::string_view label) {
  const DataType& t = type_at(batch, index);
  // A column that was not decoded is refused too, even if its type is a string one, because
  // string_row_value reads its buffers directly.
  if (!t.is_string() || !batch.columns[index].decoded)
    return wrong_type(label, "Utf8", tl_support::columnar::type_name(t));
  return {};
}

IngestResult<void> validate_list_f64(const RecordBatch& batch, std::size_t index, std::string_view label) {
  const DataType& t = type_at(batch, index);
  if (!t.is_list()) return wrong_type(label, "List<Float64>", tl_support::columnar::type_name(t));
  const DataType* item = t.list_item();
  const ArrayData& a = batch.columns[index];
  // Requires exactly one child, decoded and of 64-bit floats, because list_row_values takes
  // children.front() and copies 8 bytes per element. A missing item type is printed as "Null".
  if (item == nullptr || !item->is_float64() || !a.decoded || a.children.size() != 1 || !a.children[0].decoded) {
    return wrong_type(label, "List<Float64>",
                      "List<" + (item ? tl_support::columnar::type_name(*item) : std::string("Null")) + ">");
  }
  return {};
}

std::optional<std::string> string_row_value(const RecordBatch& batch, std::size_t index, std::int64_t row) {
  const ArrayData& a = batch.columns[index];
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  if (!a.range_at(row, is_large(batch, index), lo, hi)) return std::nullopt;
  if (hi == lo) return std::string();
  return std::string(reinterpret_cast<const char*>(a.values) + lo, static_cast<std::size_t>(hi - lo));
}

ListRead list_row_values(const RecordBatch& batch, std::size_t index, std::int64_t row, std::vector<double>& out) {
  const ArrayData& a = batch.columns[index];
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  if (!a.range_at(row, is_large(batch, index), lo, hi)) return ListRead::BadOffsets;
  const ArrayData& child = a.children.front();
  out.resize(static_cast<std::size_t>(hi - lo));
  // The offsets count elements, not bytes: a range from 3 to 5 copies 16 bytes starting at byte
  // 24. The copy needs no alignment of the source and is skipped for an empty range.
  if (hi > lo) std::memcpy(out.data(), child.values + 8 * lo, static_cast<std::size_t>(hi - lo) * 8);
  // `out` is already filled when NullValues is returned, so a caller can still tell an empty list
  // from one with nulls. BadOffsets leaves it untouched.
  return child.count_nulls(lo, hi) == 0 ? ListRead::Ok : ListRead::NullValues;
}

// Looks up the required columns before checking types, so a missing column is reported ahead of a
// wrong type. When a later row fails, the rows already appended stay in `rows`; the callers here
// then drop the whole vector.
IngestResult<void> extract_rows(const RecordBatch& batch, std::vector<RowData>& rows) {
  auto channel = locate(batch, "channel", "channel");
  if (!channel) return std::unexpected(channel.error());
  auto sample = locate(batch, "sample", "sample");
  if (!sample) return std::unexpected(sample.error());
  auto yields = locate(batch, "yields", "yields");
  if (!yields) return std::unexpected(yields.error());
  const std::optional<std::size_t> stat = batch.schema->find("stat_error");
  if (auto r = validate_utf8(batch, *channel, "channel"); !r) return r;
  if (auto r = validate_utf8(batch, *sample, "sample"); !r) return r;
  if (auto r = validate_list_f64(batch, *yields, "yields"); !r) return r;
  if (stat) {
    if (auto r = validate_list_f64(batch, *stat, "stat_error"); !r) return r;
  }
  rows.reserve(rows.size() + static_cast<std::size_t>(batch.num_rows));
  for (std::int64_t i = 0; i < batch.num_rows; ++i) {
    RowData r;
    auto ch = string_cell(batch, *channel, i);
    if (!ch) return std::unexpected(ch.error());
    auto sa = string_cell(batch, *sample, i);
    if (!sa) return std::unexpected(sa.error());
    r.channel = std::move(*ch);
    r.sample = std::move(*sa);
    const ListRead read = list_row_values(batch, *yields, i, r.yields);
    // This test comes first because bad offsets leave r.yields empty, and the row would otherwise
    // be reported as having empty yields.
    if (read == ListRead::BadOffsets) return bad_offsets(batch, *yields, i);
    if (r.yields.empty()) {
      ArrowIngestError e;
      e.kind = Kind::EmptyYields;
      e.channel = std::move(r.channel);
      e.sample = std::move(r.sample);
      e.row = static_cast<std::uint64_t>(i);
      return std::unexpected(e.to_error());
    }
    if (read == ListRead::NullValues) return null_values(i, "yields", r.channel, r.sample);
    auto se = optional_list(batch, stat, i, "stat_error", r.channel, r.sample);
    if (!se) return std::unexpected(se.error());
    r.stat_error = std::move(*se);
    rows.push_back(std::move(r));
  }
  return {};
}

IngestResult<void> extract_modifier_rows(const RecordBatch& batch, std::vector<ModifierRow>& rows) {
  std::array<std::size_t, 4> idx{};
  // Labels for the missing-column message: the first two say which table is meant, since the
  // yields table has columns of the same names. Type errors use the plain column names.
  constexpr std::array<std::string_view, 4> labels{"channel (modifiers)", "sample (modifiers)", "modifier_name",
                                                   "modifier_type"};
  for (std::size_t k = 0; k < 4; ++k) {
    auto i = locate(batch, kModifiersColumns[k], labels[k]);
    if (!i) return std::unexpected(i.error());
    idx[k] = *i;
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (auto r = validate_utf8(batch, idx[k], kModifiersColumns[k]); !r) return r;
  }
  std::array<std::optional<std::size_t>, 3> lists;
  for (std::size_t k = 0; k < 3; ++k) {
    lists[k] = batch.schema->find(kModifiersColumns[4 + k]);
    if (lists[k]) {
      if (auto r = validate_list_f64(batch, *lists[k], kModifiersColumns[4 + k]); !r) return r;
    }
  }
  for (std::int64_t i = 0; i < batch.num_rows; ++i) {
    ModifierRow m;
    std::array<std::string*, 4> text{&m.channel, &m.sample, &m.modifier_name, &m.modifier_type};
    for (std::size_t k = 0; k < 4; ++k) {
      auto v = string_cell(batch, idx[k], i);
      if (!v) return std::unexpected(v.error());
      *text[k] = std::move(*v);
    }
    std::array<std::optional<std::vector<double>>*, 3> dest{&m.data_hi, &m.data_lo, &m.data};
    for (std::size_t k = 0; k < 3; ++k) {
      // The text cells are read first, so an error here can name the row's channel and sample.
      // Index 4 + k maps k = 0 to data_hi, 1 to data_lo and 2 to data.
      auto v = optional_list(batch, lists[k], i, kModifiersColumns[4 + k], m.channel, m.sample);
      if (!v) return std::unexpected(v.error());
      *dest[k] = std::move(*v);
    }
    rows.push_back(std::move(m));
  }
  return {};
}

IngestResult<std::vector<RecordBatch>> read_ipc_batches(std::span<const std::uint8_t> bytes) {
  auto b = tl_support::arrow_ipc::read_stream(bytes);
  if (!b) {
    ArrowIngestError e;
    e.kind = Kind::Ipc;
    e.ipc_text = b.error().display();
    return std::unexpected(e.to_error());
  }
  return std::move(*b);
}

IngestResult<Workspace> from_arrow_ipc(std::span<const std::uint8_t> bytes, const ArrowIngestConfig& config) {
  auto batches = read_ipc_batches(bytes);
  if (!batches) return std::unexpected(batches.error());
  return from_record_batches(*batches, config);
}

// Rows of the batches are collected before grouping, so a channel may be spread over several
// batches.
IngestResult<Workspace> from_record_batches(std::span<const RecordBatch> batches, const ArrowIngestConfig& config) {
  std::vector<RowData> rows;
  for (const RecordBatch& b : batches) {
    if (auto r = extract_rows(b, rows); !r) return std::unexpected(r.error());
  }
  return build(rows, nullptr, config);
}

IngestResult<Workspace> from_record_batches_with_modifiers(std::span<const RecordBatch> yields,
                                                           std::span<const RecordBatch> modifiers,
                                                           const ArrowIngestConfig& config) {
  std::vector<RowData> rows;
  for (const RecordBatch& b : yields) {
    if (auto r = extract_rows(b, rows); !r) return std::unexpected(r.error());
  }
  std::vector<ModifierRow> mods;
  for (const RecordBatch& b : modifiers) {
    if (auto r = extract_modifier_rows(b, mods); !r) return std::unexpected(r.error());
  }
  // A modifiers table without rows counts as none given, so the samples get automatic modifiers.
  if (mods.empty()) return build(rows, nullptr, config);
  // Filled after `mods` is complete, since growth could move the rows the map points to. Rows with
  // the same channel and sample collect under one key in table order.
  ModifierMap map;
  for (const ModifierRow& m : mods) map[{m.channel, m.sample}].push_back(&m);
  return build(rows, &map, config);
}

}  // namespace tl_translate::arrow::ingest
