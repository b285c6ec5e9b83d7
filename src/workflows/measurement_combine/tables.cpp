/*
 * Turns delimited text tables into a validated combination spec: measurements first, then the
 * statistical covariance, then the systematics with their correlations. The measurement names of
 * the first table set the index order that the magnitudes and matrices follow from there on.
 * Tables with named columns map their header to field slots once and reuse that map for the data
 * rows, while the covariance table is matched by its row and column labels. A large correlations
 * table may be cut at line feeds and read in parallel, and its pieces are then merged in table
 * order. When the input has several faults, the order of these steps decides which one is
 * reported.
 */
#include "workflows/measurement_combine/tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "support/csv.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"

namespace tl_inference::measurement_combine {

namespace {

namespace csv = tl_support::csv;
using tl_core::validation_error;

// Two table values conflict only when they differ by more than this (a NaN never does).
constexpr double kConflictTolerance = 1e-12;

// The tolerance is absolute, whatever the size of the values. Two equal infinities differ by NaN
// and so agree, while an infinity against a finite value conflicts.
bool conflicts(double a, double b) { return std::abs(a - b) > kConflictTolerance; }

std::string in_quotes(std::string_view s) {
  std::string out = "'";
  out += s;
  out += "'";
  return out;
}

// ---- rows of a table with a header: columns found by name --------------------------------

enum class CellKind : unsigned char { Text, Float, OptionalFloat };

// The position of a field in its array is also its slot in Cells, so reordering an array changes
// what cells.text[0] or cells.number[1] mean to the callers.
struct FieldSpec {
  std::string_view name;
  CellKind kind;
};

// What the header says about the columns, worked out once per table. A duplicate or missing column
// is just recorded here; read_row reports it on the first data row that gets that far, so a table
// with a header and no rows does not fail for it.
struct RowLayout {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<int> field_of_column;  // -1: a column of another name, ignored
  std::size_t duplicate_column = kNone;
  std::string_view duplicate_name;
  std::string_view missing;  // the first required field without a column (empty: none)
};

// Matches header cells to field names exactly, with no trimming or case folding. For the
// measurement fields, the header value,name,note gives field_of_column {1, 0, -1}.
template <std::size_t K>
RowLayout make_layout(const std::vector<std::string_view>& header, const std::array<FieldSpec, K>& fields) {
  RowLayout layout;
  layout.field_of_column.assign(header.size(), -1);
  std::array<bool, K> seen{};
  for (std::size_t c = 0; c < header.size(); ++c) {
    for (std::size_t f = 0; f < K; ++f) {
      if (header[c] != fields[f].name) continue;
      if (seen[f]) {
        // The leftmost duplicate is enough, because read_row stops when it reaches that column.
        // The name is a view of the field array's text, not of the header record, which the reader
        // goes on to overwrite.
        if (layout.duplicate_column == RowLayout::kNone) {
          layout.duplicate_column = c;
          layout.duplicate_name = fields[f].name;
        }
      } else {
        seen[f] = true;
        layout.field_of_column[c] = static_cast<int>(f);
      }
      break;
    }
  }
  // The search runs in field order, not header order: with both columns of a measurements table
  // absent, the one reported is name.
  for (std::size_t f = 0; f < K; ++f) {
    if (!seen[f] && fields[f].kind != CellKind::OptionalFloat) {
      layout.missing = fields[f].name;
      break;
    }
  }
  return layout;
}

// The cells of one row by field slot. The texts are views taken from the record, so a caller
// copies what it keeps before reading the next one.
template <std::size_t K>
struct Cells {
  std::array<std::string_view, K> text{};
  std::array<double, K> number{};
  std::array<bool, K> has{};
};

// Fills the cells of one data row, visiting its columns in order as the row record would;
// a fault leaves the detail of the reader's deserialize text in `err`.
template <std::size_t K>
bool read_row(const csv::Record& rec, const RowLayout& layout, const std::array<FieldSpec, K>& fields, Cells<K>& cells,
              std::string& err) {
  // Just the flags are cleared between rows. A number left by an earlier row stays in its slot, so
  // an optional field must be tested through `has` before it is used.
  cells.has = {};
  for (std::size_t c = 0; c < rec.fields.size(); ++c) {
    // Faults surface in column order. With the header name,value,value a bad number in column 1 is
    // reported before the duplicate at column 2, and both come before a missing field, which is
    // tested after the loop.
    if (c == layout.duplicate_column) {
      err = "duplicate field `" + std::string(layout.duplicate_name) + "`";
      return false;
    }
    // Indexing by c relies on the record having no more fields than the header the layout was made
    // from.
    const int f = layout.field_of_column[c];
    if (f < 0) continue;
    const std::string_view cell = rec.fields[c];
    const auto k = static_cast<std::size_t>(f);
    if (fields[k].kind == CellKind::Text) {
      cells.text[k] = cell;
      cells.has[k] = true;
      continue;
    }
    // An empty optional cell gives no value.
    if (fields[k].kind == CellKind::OptionalFloat && cell.empty()) continue;
    // An empty cell of a required number is not skipped above and reaches the parser like any
    // other text.
    const auto v = csv::parse_f64(cell);
    if (!v) {
      // The number in the message is the zero-based column of the table, not the field's slot.
      err = "field " + std::to_string(c) + ": " + std::string(v.error());
      return false;
    }
    cells.number[k] = *v;
    cells.has[k] = true;
  }
  if (!layout.missing.empty()) {
    err = "missing field `" + std::string(layout.missing) + "`";
    return false;
  }
  return true;
}

// Index of each measurement name.
std::unordered_map<std::string_view, std::size_t> name_index(const std::vector<std::string>& names) {
  // The keys are views of the strings in `names`, so that vector must outlive the index and stay
  // unchanged. A repeated name keeps its first position, since emplace does not overwrite.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(names.size() * 2);
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  return index;
}

// ---- measurements ------------------------------------------------------------------------

constexpr std::array<FieldSpec, 2> kMeasurementFields{{{"name", CellKind::Text}, {"value", CellKind::Float}}};

// Reads all rows before looking at the names, so a malformed last row is reported ahead of an
// empty or repeated name in the first. The rows keep their table order, which becomes the
// measurement order of the whole spec.
tl_core::Result<std::vector<MeasurementInput>> parse_measurements_table(std::string_view text) {
  csv::Reader reader(text, infer_table_delimiter(text));
  csv::Record rec;
  std::vector<MeasurementInput> rows;
  if (reader.next(rec) == csv::Next::Item) {
    const RowLayout layout = make_layout(rec.fields, kMeasurementFields);
    Cells<2> cells;
    std::string err;
    for (;;) {
      const csv::Next nx = reader.next(rec);
      if (nx == csv::Next::End) break;
      if (nx == csv::Next::Fail) return validation_error("invalid measurements table: " + reader.error());
      if (!read_row(rec, layout, kMeasurementFields, cells, err)) {
        return validation_error("invalid measurements table: " + csv::deserialize_text(rec.pos, err));
      }
      rows.push_back({std::string(cells.text[0]), cells.number[1]});
    }
  }
  // The set holds views of the names inside `rows`, which is why it is filled after the vector has
  // stopped growing: a reallocation could leave views of short strings dangling.
  std::unordered_set<std::string_view> seen;
  for (const MeasurementInput& m : rows) {
    if (m.name.empty()) return validation_error("measurements table contains an empty measurement name");
    if (!seen.insert(m.name).second) {
      return validation_error("measurements table contains duplicate measurement " + in_quotes(m.name));
    }
  }
  if (rows.empty()) return validation_error("measurements table must contain at least one row");
  return rows;
}

// ---- long-form systematics and correlations ------------------------------------------------

constexpr std::array<FieldSpec, 5> kSystematicFields{{{"systematic", CellKind::Text},
                                                      {"measurement", CellKind::Text},
                                                      {"magnitude", CellKind::Float},
                                                      {"error_on_error", CellKind::OptionalFloat},
                                                      {"aux_mean", CellKind::OptionalFloat}}};

// Slots 0 to 2 are read as text and slot 3 as the number in read_correlation_piece.
constexpr std::array<FieldSpec, 4> kCorrelationFields{{{"systematic", CellKind::Text},
                                                       {"row_measurement", CellKind::Text},
                                                       {"col_measurement", CellKind::Text},
                                                       {"corr", CellKind::Float}}};

// An owned copy of one row, kept until the whole table has been read. The optionals tell an empty
// cell or an absent column from a stated 0.
struct SystematicRow {
  std::string systematic;
  std::string measurement;
  double magnitude = 0.0;
  std::optional<double> error_on_error;
  std::optional<double> aux_mean;
};

// Everything the table says about one systematic. A repeated measurement is refused before `given`
// is raised, so `given` counts distinct measurements and equals n exactly when no magnitude is
// absent.
struct Accumulator {
  std::vector<std::optional<double>> magnitudes;  // by measurement position
  std::size_t given = 0;
  std::optional<double> error_on_error;
  std::optional<double> aux_mean;
  // Set once all systematics are known; until then it is 0 for all of them and means nothing.
  std::size_t group = 0;  // position in name order
};

// ---- correlation rows, read in pieces ------------------------------------------------------

// A correlation row of a systematic of the systematics table. A measurement that is not a
// measurement name is kept as -(1 + k), k indexing the piece's `unknown` names.
struct CorrelationEntry {
  std::uint32_t group;
  std::int32_t row;
  std::int32_t col;
  double corr;
};

// The outcome of one stretch of the table, with entries in table order. The negative codes in them
// index this piece's own `unknown` list, so they must be decoded against the same piece.
struct CorrelationPiece {
  std::vector<CorrelationEntry> entries;
  std::vector<std::string> unknown;
  std::size_t records = 0;
  bool empty_name = false;
  // The first reader fault: an unequal field count (fault_found > 0) or a deserialize detail.
  bool fault = false;
  csv::Position fault_pos;
  std::size_t fault_found = 0;
  std::string fault_detail;
};

// Shared by the pieces being read at the same time, and only read by them. The references point at
// data of parse_systematics_tables, which waits for the pieces before it goes on.
struct CorrelationContext {
  RowLayout layout;
  const std::map<std::string, Accumulator, std::less<>>& accumulators;
  const std::unordered_map<std::string_view, std::size_t>& index;
  const std::vector<std::string>& measurement_names;
};

// Reads the records in [from, to) of a correlations table.
CorrelationPiece read_correlation_piece(const CorrelationContext& ctx, std::string_view text, char delim,
                                        std::size_t from, std::size_t to, csv::Position first, std::size_t width) {
  // A capacity guess of one entry per 16 bytes: a piece of 1 MiB reserves 65536 entries. A wrong
  // guess costs memory or a reallocation, not correctness.
  CorrelationPiece piece;
  piece.entries.reserve((to - from) / 16);
  // The text is cut at `to` but not at `from`, so offsets still count from the start of the whole
  // table while the reader stops at the piece's end.
  csv::Reader reader(text.substr(0, to), delim, from, first, width);
  csv::Record rec;
  Cells<4> cells;
  std::string err;
  // The remembered names are copies, because the cell views belong to a record that the next read
  // replaces.
  std::string last_name;
  std::uint32_t last_group = 0;
  bool last_known = false;
  bool have_last = false;
  std::string last_row_name;
  std::int32_t last_row = 0;
  bool have_row = false;
  std::int32_t last_col = -1;
  const std::size_t n = ctx.measurement_names.size();
  // Position of a measurement name, or -(1 + k) with the name set aside. Long tables walk the
  // columns in order, so the column after the previous one is tried before the hash.
  auto position_of = [&](std::string_view m, std::int32_t guess) -> std::int32_t {
    if (guess >= 0 && static_cast<std::size_t>(guess) < n &&
        ctx.measurement_names[static_cast<std::size_t>(guess)] == m) {
      return guess;
    }
    const auto it = ctx.index.find(m);
    if (it != ctx.index.end()) return static_cast<std::int32_t>(it->second);
    piece.unknown.emplace_back(m);
    // The first unknown name gives -1 and the second -2, so no code collides with position 0.
    return -static_cast<std::int32_t>(piece.unknown.size());
  };
  for (;;) {
    const csv::Next nx = reader.next(rec);
    if (nx == csv::Next::End) break;
    if (nx == csv::Next::Fail) {
      piece.fault = true;
      piece.fault_pos = reader.fault().pos;
      piece.fault_found = reader.fault().found;
      break;
    }
    // Counted before the row is judged, so rows with empty names or unlisted systematics are
    // included. The record numbers of later pieces are shifted by this count.
    ++piece.records;
    if (!read_row(rec, ctx.layout, kCorrelationFields, cells, err)) {
      piece.fault = true;
      piece.fault_pos = rec.pos;
      piece.fault_detail = std::move(err);
      break;
    }
    // An empty name fails the table once every row has been read.
    if (piece.empty_name) continue;
    const std::string_view systematic = cells.text[0];
    const std::string_view row_name = cells.text[1];
    const std::string_view col_name = cells.text[2];
    if (systematic.empty() || row_name.empty() || col_name.empty()) {
      // Reading goes on after this so that a malformed row further down is still found, and that
      // fault takes precedence. No more entries are needed, since the table fails either way.
      piece.empty_name = true;
      continue;
    }
    // Rows of one systematic usually come together: the last one found is tried first.
    if (!have_last || systematic != last_name) {
      const auto it = ctx.accumulators.find(systematic);
      last_name.assign(systematic);
      have_last = true;
      last_known = it != ctx.accumulators.end();
      if (last_known) last_group = static_cast<std::uint32_t>(it->second.group);
    }
    // Rows of a systematic the systematics table does not name are never examined.
    if (!last_known) continue;
    // A run of rows with the same row name costs one lookup. An unknown name repeated in such a
    // run reuses its negative code instead of being stored again. The code does not depend on the
    // systematic, so it stays good when that changes.
    if (!have_row || row_name != last_row_name) {
      last_row_name.assign(row_name);
      last_row = position_of(row_name, -1);
      have_row = true;
    }
    // With last_col at -1 the first guess is column 0. After the last column the guess is n, which
    // is out of range, so the hash finds column 0 and the guesses run on from 1.
    const std::int32_t col = position_of(col_name, last_col + 1);
    // An unknown column leaves the guess where it was.
    if (col >= 0) last_col = col;
    piece.entries.push_back({last_group, last_row, col, cells.number[3]});
  }
  return piece;
}

// Piece boundaries of the records after the header: one piece for small tables and for any
// table with a quote (a quoted field may hold a line break), else about one per megabyte, each
// starting after a line feed.
std::vector<std::size_t> piece_bounds(std::string_view text, std::size_t from) {
  constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
  const std::size_t size = text.size();
  std::vector<std::size_t> bounds{from};
  const std::size_t threads = tl_support::pool::num_threads();
  if (size - from >= 2 * kPieceBytes && threads > 1 && text.find('"', from) == std::string_view::npos) {
    // With 10 MiB of records, 8 threads give min(10, 32) = 10 pieces of about 1 MiB, and 2 threads
    // give min(10, 8) = 8 of about 1.25 MiB. The cap of four per thread keeps huge tables from
    // splitting into very many pieces.
    const std::size_t pieces = std::min((size - from) / kPieceBytes, threads * 4);
    for (std::size_t k = 1; k < pieces; ++k) {
      const std::size_t target = from + (size - from) / pieces * k;
      // A line longer than a piece can put the last boundary beyond this target. Starting from the
      // later of the two keeps the boundaries ascending, and the list may end up shorter than
      // planned.
      const std::size_t lf = text.find('\n', std::max(target, bounds.back()));
      // A line feed that ends the text starts no further record, so cutting there would leave an
      // empty piece.
      if (lf == std::string_view::npos || lf + 1 >= size) break;
      if (lf + 1 > bounds.back()) bounds.push_back(lf + 1);
    }
  }
  bounds.push_back(size);
  return bounds;
}

// The line on which byte `offset` lies (no quotes before it): 1 + the line ends before it.
std::size_t lines_before(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t k = 0; k < offset; ++k) {
    if (text[k] == '\n' || (text[k] == '\r' && (k + 1 >= text.size() || text[k + 1] != '\n'))) ++line;
  }
  return line;
}

// Merges an optional value repeated over the rows of one systematic. An empty cell says nothing,
// the first stated value is held, and later ones must agree with it within the tolerance but do
// not replace it.
tl_core::Status absorb_optional(std::optional<double>& held, const std::optional<double>& given, std::string_view what,
                                const std::string& systematic) {
  if (!given) return {};
  if (held) {
    if (conflicts(*held, *given)) {
      return validation_error("systematics table has inconsistent " + std::string(what) + " for systematic " +
                              in_quotes(systematic));
    }
    return {};
  }
  held = given;
  return {};
}

}  // namespace

// The first line that is not blank decides for the whole text. A tab is chosen when that line has
// a tab and no comma; a line with both, a line with neither and a blank text all give a comma.
char infer_table_delimiter(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t e = text.find('\n', at);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(at, e - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = tl_support::text::trim_unicode_space(line);
    if (!line.empty()) {
      const bool tab = line.find('\t') != std::string_view::npos;
      const bool comma = line.find(',') != std::string_view::npos;
      return tab && !comma ? '\t' : ',';
    }
    if (e == text.size()) break;
    at = e + 1;
  }
  return ',';
}

// Reads a matrix labelled on both sides and returns it in measurement order, whatever order the
// table's rows and columns have. The top left cell is not looked at. Symmetry is not checked here.
tl_core::Result<Rows> parse_labeled_matrix_table(std::string_view label, std::string_view text,
                                                 const std::vector<std::string>& measurement_names) {
  const std::string name(label);
  csv::Reader reader(text, infer_table_delimiter(text));
  csv::Record rec;
  std::vector<std::vector<std::string>> records;
  // The whole table is copied first, so a reader fault anywhere in it is reported before a fault
  // in the labels or numbers.
  for (;;) {
    const csv::Next nx = reader.next(rec);
    if (nx == csv::Next::End) break;
    if (nx == csv::Next::Fail) return validation_error("invalid " + name + " table: " + reader.error());
    records.emplace_back(rec.fields.begin(), rec.fields.end());
  }
  if (records.empty()) return validation_error(name + " table is empty");
  const auto& header = records.front();
  if (header.size() < 2) {
    return validation_error(name + " table must have a leading row-name column and at least one data column");
  }
  for (std::size_t c = 1; c < header.size(); ++c) {
    if (header[c].empty()) return validation_error(name + " header contains an empty measurement name");
  }
  const std::set<std::string> columns(header.begin() + 1, header.end());
  const std::set<std::string> names(measurement_names.begin(), measurement_names.end());
  // Equality of the sets means that each header name is found by index.at below and that each
  // measurement gets a column. Repeated header names collapse in the set and pass.
  if (columns != names) return validation_error(name + " columns must match measurement names exactly");

  const std::size_t n = measurement_names.size();
  const auto index = name_index(measurement_names);
  // A name given to two columns takes its entries from the rightmost one.
  std::vector<std::size_t> column_of(n, 0);
  // For names {A, B} and a header with B in column 1 and A in column 2, column_of becomes {2, 1}.
  // A table row A,2,1 then gives the matrix row {1, 2}.
  for (std::size_t c = 1; c < header.size(); ++c) column_of[index.at(header[c])] = c;

  std::vector<std::vector<double>> by_measurement(n);
  std::vector<bool> stored(n, false);
  std::size_t n_stored = 0;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& row = records[r];
    const std::string& row_name = row.front();
    if (row_name.empty()) return validation_error(name + " row has empty row name");
    const auto it = index.find(row_name);
    if (it == index.end()) {
      return validation_error(name + " row " + in_quotes(row_name) + " does not match any measurement name");
    }
    if (stored[it->second]) return validation_error(name + " row " + in_quotes(row_name) + " appears more than once");
    // Values stay at their table column, with slot 0 standing for the row name, so column_of can
    // index them directly. A column overridden by a later one of the same name must still be
    // numeric.
    std::vector<double> values(row.size(), 0.0);
    for (std::size_t c = 1; c < row.size(); ++c) {
      const auto v = tl_support::csv::parse_f64(row[c]);
      if (!v) return validation_error(name + " contains a non-numeric entry: " + std::string(v.error()));
      values[c] = *v;
    }
    by_measurement[it->second] = std::move(values);
    stored[it->second] = true;
    ++n_stored;
  }
  // Unknown and repeated rows have already been refused, so the count alone shows whether a
  // measurement is without a row.
  if (n_stored != n) return validation_error(name + " must contain exactly one row for each measurement");

  Rows matrix(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) matrix[i][j] = by_measurement[i][column_of[j]];
  }
  return matrix;
}

// Works in three stages: gather the systematics by name, read the correlation rows and apply them
// to the matrices, then complete each matrix by symmetry. Without a systematics table the result
// is empty, and a correlations table given alone is an error.
tl_core::Result<std::vector<SystematicSource>> parse_systematics_tables(
    std::optional<std::string_view> systematics_table, std::optional<std::string_view> correlations_table,
    const std::vector<std::string>& measurement_names) {
  if (!systematics_table) {
    if (correlations_table) return validation_error("correlations table requires a systematics table");
    return std::vector<SystematicSource>{};
  }
  const std::size_t n = measurement_names.size();
  const auto index = name_index(measurement_names);

  // Every row is read before any is examined.
  std::vector<SystematicRow> rows;
  {
    const std::string_view text = *systematics_table;
    csv::Reader reader(text, infer_table_delimiter(text));
    csv::Record rec;
    if (reader.next(rec) == csv::Next::Item) {
      const RowLayout layout = make_layout(rec.fields, kSystematicFields);
      Cells<5> cells;
      std::string err;
      for (;;) {
        const csv::Next nx = reader.next(rec);
        if (nx == csv::Next::End) break;
        if (nx == csv::Next::Fail) return validation_error("invalid systematics table: " + reader.error());
        if (!read_row(rec, layout, kSystematicFields, cells, err)) {
          return validation_error("invalid systematics table: " + csv::deserialize_text(rec.pos, err));
        }
        SystematicRow row{std::string(cells.text[0]), std::string(cells.text[1]), cells.number[2], {}, {}};
        if (cells.has[3]) row.error_on_error = cells.number[3];
        if (cells.has[4]) row.aux_mean = cells.number[4];
        rows.push_back(std::move(row));
      }
    }
  }

  // This order is used three times: for the group numbers, for the result and for which
  // systematic's fault is reported first. The transparent comparison lets the correlation reader
  // look up a view without building a string.
  std::map<std::string, Accumulator, std::less<>> accumulators;  // ascending byte order
  for (const SystematicRow& row : rows) {
    if (row.systematic.empty()) return validation_error("systematics table contains an empty systematic name");
    const auto m = index.find(row.measurement);
    if (m == index.end()) {
      return validation_error("systematics table references unknown measurement " + in_quotes(row.measurement));
    }
    auto [it, fresh] = accumulators.try_emplace(row.systematic);
    Accumulator& acc = it->second;
    if (fresh) acc.magnitudes.assign(n, std::nullopt);
    // A repeat is refused even when both magnitudes are equal, unlike the optional values below,
    // which may be restated.
    if (acc.magnitudes[m->second]) {
      return validation_error("systematics table repeats systematic " + in_quotes(row.systematic) +
                              " for measurement " + in_quotes(row.measurement));
    }
    acc.magnitudes[m->second] = row.magnitude;
    ++acc.given;
    TL_TRY_VOID(absorb_optional(acc.error_on_error, row.error_on_error, "error_on_error", row.systematic));
    TL_TRY_VOID(absorb_optional(acc.aux_mean, row.aux_mean, "aux_mean", row.systematic));
  }
  // Without data rows the correlations text is not read at all.
  if (rows.empty()) return std::vector<SystematicSource>{};
  // The map holds its own copies, so the rows can be given up before a possibly large correlations
  // table is read.
  rows.clear();
  rows.shrink_to_fit();

  std::size_t position = 0;
  for (auto& [name, acc] : accumulators) {
    if (acc.given != n) {
      return validation_error("systematics table must define a magnitude for every measurement in systematic " +
                              in_quotes(name));
    }
    // The result is filled by walking the same map, so this number is also the index into `out`
    // and `working`.
    acc.group = position++;
  }

  // The result in name order. Once every correlation row has been read, the rows are applied
  // to their systematics' matrices in table order; a systematic's first fault is kept and
  // reported when its turn in name order comes, as the failure order demands.
  std::vector<SystematicSource> out;
  out.reserve(accumulators.size());
  for (auto& [name, acc] : accumulators) {
    SystematicSource s;
    s.name = name;
    s.magnitudes.reserve(n);
    // Dereferencing is valid because the check above made certain that all n magnitudes are
    // present.
    for (const auto& m : acc.magnitudes) s.magnitudes.push_back(*m);
    s.error_on_error = acc.error_on_error.value_or(0.0);
    s.aux_mean = acc.aux_mean.value_or(0.0);
    out.push_back(std::move(s));
  }
  struct Working {
    std::vector<unsigned char> given;  // n x n, set when the table states the entry
    std::optional<std::string> fault;
  };
  std::vector<Working> working(out.size());

  if (correlations_table) {
    const std::string_view text = *correlations_table;
    const char delim = infer_table_delimiter(text);
    csv::Reader header_reader(text, delim);
    csv::Record header;
    if (header_reader.next(header) == csv::Next::Item) {
      // The pieces contain no header line, so the layout and the field count are taken from it
      // here and passed to them.
      const CorrelationContext ctx{make_layout(header.fields, kCorrelationFields), accumulators, index,
                                   measurement_names};
      const std::size_t from = header_reader.offset();
      const std::vector<std::size_t> bounds = piece_bounds(text, from);
      const std::size_t n_pieces = bounds.size() - 1;
      const std::size_t width = header.fields.size();
      std::vector<CorrelationPiece> pieces;
      if (n_pieces == 1) {
        // The header is record 0, so a single piece starts at record 1 and at the line the header
        // reader has reached. Its fault positions need no shift.
        pieces.push_back(
            read_correlation_piece(ctx, text, delim, from, bounds[1], {1, header_reader.line(), from}, width));
      } else {
        // Each piece counts its records and lines from 0 and 1; a fault's numbers are
        // shifted below by what the pieces before it hold.
        pieces = tl_support::pool::parallel_map(n_pieces, [&](std::size_t k) {
          return read_correlation_piece(ctx, text, delim, bounds[k], bounds[k + 1], {0, 1, bounds[k]}, width);
        });
      }
      bool empty_name = false;
      // Starts at 1 for the header. If piece 0 holds 1000 records, the record numbered 5 within
      // piece 1 becomes 5 + 1001 = 1006 in the table.
      std::size_t records_before = 1;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        const CorrelationPiece& piece = pieces[k];
        // Pieces are examined in table order, so the first fault met is the earliest one, and the
        // pieces before it were read to their end, which makes their record counts complete.
        if (piece.fault) {
          csv::Position pos = piece.fault_pos;
          if (n_pieces > 1) {
            pos.record += records_before;
            pos.line += lines_before(text, bounds[k]) - 1;
          }
          return validation_error("invalid correlations table: " +
                                  (piece.fault_found != 0 ? csv::unequal_lengths_text(pos, piece.fault_found, width)
                                                          : csv::deserialize_text(pos, piece.fault_detail)));
        }
        records_before += piece.records;
        empty_name = empty_name || piece.empty_name;
      }
      if (empty_name) return validation_error("correlations table contains an empty systematic or measurement name");

      // The rows in table order, each applied to its systematic's matrix.
      for (const CorrelationPiece& piece : pieces) {
        for (const CorrelationEntry& e : piece.entries) {
          Working& w = working[e.group];
          if (w.fault) continue;
          SystematicSource& s = out[e.group];
          // The row name is tested before the column name, so it is the one reported when both are
          // unknown. Code -1 decodes to unknown[0] and -3 to unknown[2].
          for (const std::int64_t k : {e.row, e.col}) {
            if (k < 0) {
              w.fault = "correlations table references unknown measurement " +
                        in_quotes(piece.unknown[static_cast<std::size_t>(-k - 1)]) + " in systematic " +
                        in_quotes(s.name);
              break;
            }
          }
          if (w.fault) continue;
          // The matrix is created by the first usable row, so an empty one later means that the
          // table stated nothing for this systematic.
          if (s.corr.empty()) {
            s.corr.assign(n, std::vector<double>(n, 0.0));
            w.given.assign(n * n, 0);
          }
          const auto i = static_cast<std::size_t>(e.row);
          const auto j = static_cast<std::size_t>(e.col);
          // The flag is needed because a stated 0 looks like an untouched entry. The first value
          // is kept and a repeat within the tolerance changes nothing.
          if (!w.given[i * n + j]) {
            s.corr[i][j] = e.corr;
            w.given[i * n + j] = 1;
          } else if (conflicts(s.corr[i][j], e.corr)) {
            w.fault = "correlations table contains conflicting entries for systematic " + in_quotes(s.name) +
                      " pair (" + in_quotes(measurement_names[i]) + ", " + in_quotes(measurement_names[j]) + ")";
          }
        }
      }
    }
  }

  // Faults are reported in name order, not table order: if the table first contradicts itself for
  // b but leaves a incomplete, the error is the one for a.
  for (std::size_t k = 0; k < out.size(); ++k) {
    SystematicSource& s = out[k];
    Working& w = working[k];
    if (w.fault) return validation_error(std::move(*w.fault));
    if (s.corr.empty()) {
      // No correlation row: the identity.
      s.corr.assign(n, std::vector<double>(n, 0.0));
      for (std::size_t i = 0; i < n; ++i) s.corr[i][i] = 1.0;
      continue;
    }
    Rows& c = s.corr;
    const auto& given = w.given;
    for (std::size_t i = 0; i < n; ++i) {
      // An unstated diagonal entry becomes 1, while a stated one is kept as it is, even when it
      // differs from 1.
      if (!given[i * n + i]) c[i][i] = 1.0;
      for (std::size_t j = i + 1; j < n; ++j) {
        const bool gij = given[i * n + j] != 0;
        const bool gji = given[j * n + i] != 0;
        auto pair = [&] {
          return " pair (" + in_quotes(measurement_names[i]) + ", " + in_quotes(measurement_names[j]) + ")";
        };
        // When both halves are stated and agree, the upper one is copied over the lower, so the
        // matrix is exactly symmetric: 0.3 and 0.3 + 5e-13 both end as 0.3.
        if (gij && gji) {
          if (conflicts(c[i][j], c[j][i])) {
            return validation_error("correlations table contains asymmetric entries for systematic " +
                                    in_quotes(s.name) + pair());
          }
          c[j][i] = c[i][j];
        } else if (gij) {
          c[j][i] = c[i][j];
        } else if (gji) {
          c[i][j] = c[j][i];
        } else {
          // Once a systematic has one row, even just a diagonal one, every pair must be stated in
          // at least one direction. Three measurements need (0,1), (0,2) and (1,2); a missing pair
          // is not taken as 0.
          return validation_error("correlations table is incomplete for systematic " + in_quotes(s.name) + pair());
        }
      }
    }
  }
  return out;
}

// Runs the parsers in dependency order, and the first failure ends the build. The later tables can
// be matched only by the names from the measurements table, so that one is read first.
tl_core::Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_tables(
    std::string_view poi, std::string_view measurements_table, std::string_view stat_covariance_table,
    std::optional<std::string_view> systematics_table, std::optional<std::string_view> correlations_table) {
  const std::string_view trimmed_poi = tl_support::text::trim_unicode_space(poi);
  if (trimmed_poi.empty()) return validation_error("poi must be non-empty");
  MeasurementCombinationSpec spec;
  spec.schema_version = std::string(kSpecSchemaVersion);
  spec.poi = std::string(trimmed_poi);
  spec.measurements = TL_TRY(parse_measurements_table(measurements_table));
  std::vector<std::string> names;
  names.reserve(spec.measurements.size());
  for (const auto& m : spec.measurements) names.push_back(m.name);
  spec.stat_covariance = TL_TRY(parse_labeled_matrix_table("stat_covariance", stat_covariance_table, names));
  spec.systematics = TL_TRY(parse_systematics_tables(systematics_table, correlations_table, names));
  // The parsers check labels and completeness; the numerical checks of the assembled spec run
  // here, after all the tables have been read.
  TL_TRY_VOID(spec.validate());
  return spec;
}

}  // namespace tl_inference::measurement_combine
