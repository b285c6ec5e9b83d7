/*
 * Turns Parquet record batches into event stores, either one store for all rows or one per
 * channel. Rows are first gathered as references into the batches, then the observables are
 * chosen, and each chosen column is copied out as doubles and passed to EventStore::from_columns,
 * which checks the values. The file readers open and decode the file and then follow the same path
 * as the batch functions. The row references and schema pointers borrow from the batches, so the
 * batches must outlive them; the finished stores own their data.
 */
#include "inference/unbinned/event_parquet.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "inference/unbinned/message.hpp"
#include "support/mapped_file.hpp"
#include "support/parquet.hpp"

namespace tl_unbinned::event_parquet {

using detail::format;
using tl_core::validation_error;
using tl_support::columnar::ArrayData;
using tl_support::columnar::type_name;
using tl_support::columnar::TypeKind;

namespace {

// Rows of one or more batches that form one store, in order.
struct RowRef {
  const RecordBatch* batch;
  std::int64_t row;
};

// The schema pointer is borrowed from one batch and stands for all the rows. Column indexes found
// in it are applied to every referenced batch, so the batches must share one column order.
struct Source {
  const Schema* schema = nullptr;
  std::vector<RowRef> rows;
  // Set for per-channel sources, where the channel column has served its purpose and must not be
  // picked as an observable.
  bool channel_dropped = false;
};

std::optional<std::size_t> field_index(const Source& src, std::string_view name) {
  // Hidden even from a caller who asks for it by name: the lookup then ends in the missing column
  // error.
  if (src.channel_dropped && name == kChannelColumn) return std::nullopt;
  return src.schema->find(name);
}

// The Float64 values of one column over the source's rows; nulls are refused (no value is
// stored for them).
Result<std::vector<double>> float_column(const Source& src, std::size_t idx, std::string_view name) {
  const auto& type = src.schema->fields[idx].type;
  if (!type.is_float64())
    return validation_error(format("column '{}' has type {}, expected Float64", name, type_name(type)));
  std::vector<double> out;
  out.reserve(src.rows.size());
  for (const RowRef& r : src.rows) {
    const ArrayData& a = r.batch->columns[idx];
    // Checked before any value is touched, since a column can be present in the schema without
    // decoded data, or hold fewer values than the batch has rows.
    if (!a.decoded || r.row >= a.length)
      return validation_error(format("failed to read Parquet batches: column '{}' was not decoded", name));
    if (!a.is_valid(r.row)) return validation_error(format("column '{}' contains null values", name));
    out.push_back(a.f64_at(r.row));
  }
  return out;
}

// Chooses the observables by precedence: the caller's list, then the metadata entry, then the
// Float64 columns. A list that is given but empty does not fall through to the next choice; it
// ends in the error for no observable columns.
Result<EventStore> store_from_source(const Source& src, std::optional<std::span<const ObservableSpec>> given) {
  std::vector<ObservableSpec> specs;
  if (given) {
    specs.assign(given->begin(), given->end());
  } else {
    // Broken metadata is returned as an error rather than treated as absent, so it can't silently
    // widen the choice to every Float64 column.
    auto meta = TL_TRY(observables_from_schema_metadata(*src.schema));
    if (meta) {
      for (auto& m : *meta) {
        ObservableSpec s;
        s.name = m.name;
        s.expr = m.name;
        s.bounds = {m.bounds[0], m.bounds[1]};
        specs.push_back(std::move(s));
      }
    } else {
      constexpr double inf = std::numeric_limits<double>::infinity();
      // Infinite bounds pass the low < high test in from_columns and switch off its range check,
      // so these columns need only be finite.
      for (const auto& f : src.schema->fields)
        if (f.type.is_float64() && f.name != kChannelColumn && f.name != kWeightColumn)
          specs.push_back(ObservableSpec::branch(f.name, {-inf, inf}));
    }
  }
  if (specs.empty()) return validation_error("no observable columns found in RecordBatch");
  std::vector<EventStore::Column> columns;
  for (const auto& s : specs) {
    auto idx = field_index(src, s.name);
    if (!idx) return validation_error(format("missing observable column '{}' in RecordBatch", s.name));
    // The column is stored under the observable's name, which is the key from_columns looks it up
    // by.
    columns.emplace_back(s.name, TL_TRY(float_column(src, *idx, s.name)));
  }
  std::optional<std::vector<double>> weights;
  // Applied whenever the column exists, also with a caller's list of observables; a "_weight"
  // column of another type or with nulls therefore fails the whole store.
  if (auto idx = field_index(src, kWeightColumn)) weights = TL_TRY(float_column(src, *idx, kWeightColumn));
  return EventStore::from_columns(std::move(specs), std::move(columns), std::move(weights));
}

// Needs at least one batch because of front(); the callers either refuse an empty list first or
// pass exactly one batch.
Source all_rows(std::span<const RecordBatch> batches) {
  Source src;
  src.schema = batches.front().schema.get();
  for (const RecordBatch& b : batches)
    for (std::int64_t i = 0; i < b.num_rows; ++i) src.rows.push_back({&b, i});
  return src;
}

// Unicode White_Space at either end of a UTF-8 text.
bool blank_after_trim(std::string_view s) {
  // True only if the whole text is white space, which includes the empty text. The first character
  // that is neither ASCII nor multibyte white space ends the scan with false.
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
      continue;
    }
    auto starts = [&](std::string_view p) { return s.substr(i, p.size()) == p; };
    static constexpr std::string_view kMultibyte[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    bool matched = false;
    for (auto p : kMultibyte)
      if (starts(p)) {
        i += p.size();
        matched = true;
        break;
      }
    // U+2000 .. U+200A
    if (!matched && i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xe2 &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8a) {
      i += 3;
      matched = true;
    }
    if (!matched) return false;
  }
  return true;
}

// Renders names for an error message: a and b"c become ["a", "b\"c"], and no names become [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

Result<tl_support::mapped_file::MappedFile> open_file(const std::string& path) {
  auto f = tl_support::mapped_file::MappedFile::open(path);
  if (!f) return validation_error(format("failed to open {}: {}", path, f.error().message));
  return std::move(*f);
}

Result<std::vector<RecordBatch>> read_all(std::span<const std::uint8_t> bytes) {
  auto batches = tl_support::parquet::read_batches(bytes);
  if (!batches) return validation_error(format("failed to read Parquet batches: {}", batches.error().message));
  // Refusing an empty list here is what lets all_rows take the first batch. A batch with zero rows
  // still passes.
  if (batches->empty()) return validation_error("Parquet file contains no data");
  return std::move(*batches);
}

}  // namespace

Result<std::optional<std::vector<ObservableMeta>>> observables_from_schema_metadata(const Schema& schema) {
  // The first entry with the key decides and later ones are not looked at. No such entry gives an
  // empty optional, which is distinct from an error and from an entry that lists no observables.
  for (const auto& [k, v] : schema.metadata) {
    if (k != kObservablesKey) continue;
    auto parsed = tl_support::json_read::from_str<std::vector<ObservableMeta>>(v);
    if (!parsed) return validation_error(format("invalid {} metadata: {}", kObservablesKey, parsed.error().text()));
    return std::optional<std::vector<ObservableMeta>>(std::move(*parsed));
  }
  return std::optional<std::vector<ObservableMeta>>();
}

Result<EventStore> event_store_from_record_batch(const RecordBatch& batch,
                                                 std::optional<std::span<const ObservableSpec>> observables) {
  return store_from_source(all_rows(std::span(&batch, 1)), observables);
}

Result<std::vector<std::pair<std::string, EventStore>>> event_stores_from_record_batches(
    std::span<const RecordBatch> batches, std::optional<std::span<const ObservableSpec>> observables,
    std::string_view default_channel) {
  if (batches.empty()) return validation_error("no RecordBatches provided");
  std::vector<std::pair<std::string, EventStore>> out;
  // The first batch decides whether the data is split. Once it has the column, a later batch
  // without it is refused, as its rows would belong to no channel.
  if (!batches.front().schema->find(kChannelColumn)) {
    out.emplace_back(std::string(default_channel), TL_TRY(store_from_source(all_rows(batches), observables)));
    return out;
  }
  // The ordered map gives the sorted output, and its transparent comparison allows a lookup by
  // string_view without building a string for every row.
  std::map<std::string, Source, std::less<>> by_channel;
  for (const RecordBatch& b : batches) {
    auto idx = b.schema->find(kChannelColumn);
    if (!idx) return validation_error("inconsistent schema: _channel missing in some batches");
    const auto& type = b.schema->fields[*idx].type;
    const ArrayData& a = b.columns[*idx];
    const bool large = type.kind == TypeKind::LargeUtf8;
    for (std::int64_t i = 0; i < b.num_rows; ++i) {
      // The row number in these messages counts from the start of its batch, not of the file.
      if (!a.is_valid(i)) return validation_error(format("row {}: '{}' must not be null", i, kChannelColumn));
      if (!type.is_string())
        return validation_error(
            format("column '{}' has type {}, expected Utf8/LargeUtf8", kChannelColumn, type_name(type)));
      // LargeUtf8 has 64-bit offsets and Utf8 32-bit ones, so range_at must know which it reads.
      // With the range 3 to 8 the name is the five bytes from offset 3.
      std::int64_t lo = 0, hi = 0;
      if (!a.decoded || !a.range_at(i, large, lo, hi))
        return validation_error(
            format("failed to read Parquet batches: invalid '{}' value in row {}", kChannelColumn, i));
      std::string_view name(reinterpret_cast<const char*>(a.values) + lo, static_cast<std::size_t>(hi - lo));
      auto it = by_channel.find(name);
      if (it == by_channel.end()) {
        // The name is copied into the map only on first sight, when the channel also takes its
        // schema from the current batch.
        it = by_channel.emplace(std::string(name), Source{}).first;
        it->second.schema = b.schema.get();
        it->second.channel_dropped = true;
      }
      it->second.rows.push_back({&b, i});
    }
  }
  // One channel that fails validation fails the whole call, and no partial list is returned.
  for (auto& [name, src] : by_channel) out.emplace_back(name, TL_TRY(store_from_source(src, observables)));
  return out;
}

Result<EventStore> read_event_parquet(const std::string& path,
                                      std::optional<std::span<const ObservableSpec>> observables) {
  const auto file = TL_TRY(open_file(path));
  const auto batches = TL_TRY(read_all(file.bytes()));
  return store_from_source(all_rows(batches), observables);
}

Result<EventStore> read_event_parquet_channel(const std::string& path,
                                              std::optional<std::span<const ObservableSpec>> observables,
                                              std::string_view channel) {
  // Tested before the file is opened. The trimming serves this test alone: the name is later
  // compared with its white space intact.
  if (blank_after_trim(channel)) return validation_error("channel must be non-empty");
  const auto file = TL_TRY(open_file(path));
  // The schema is read first so that a file without channels is refused before its data is
  // decoded.
  auto schema = tl_support::parquet::read_schema(file.bytes());
  if (!schema) return validation_error(format("failed to read Parquet: {}", schema.error().message));
  if (!schema->find(kChannelColumn))
    return validation_error(
        format("Parquet file has no '{}' column; cannot select channel='{}'", kChannelColumn, channel));
  const auto batches = TL_TRY(read_all(file.bytes()));
  // All channels are built and validated before the wanted one is picked, so a bad value in
  // another channel also fails this call.
  auto stores = TL_TRY(event_stores_from_record_batches(batches, observables, "__default"));
  std::vector<std::string> names;
  for (auto& [name, store] : stores) {
    if (name == channel) return std::move(store);
    // Collected only for the message below, which lists the channels in sorted order.
    names.push_back(name);
  }
  return validation_error(
      format("requested channel='{}' not found in Parquet file; available channels: {}", channel, quoted_list(names)));
}

}  // namespace tl_unbinned::event_parquet
