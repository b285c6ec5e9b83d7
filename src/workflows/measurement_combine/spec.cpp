/*
 * Converts a combination input between JSON text and a spec, and decides whether a spec is
 * acceptable. Reading uses the generic record reader, while writing is done by hand, so a new
 * field has to be added to the writing code as well as to the field table. The writer lays out the
 * top level itself and takes each systematic as a finished piece of text, joined in order.
 * Validation is a separate step that checks the head first and then the systematics one by one,
 * stopping at the first error.
 */
#include "workflows/measurement_combine/spec.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/json_write.hpp"
#include "support/numeric.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"
#include "workflows/measurement_combine/spectrum_counts.hpp"

namespace tl_inference::measurement_combine {

namespace {

using tl_core::validation_error;

// Builds the path at the start of a message: "measurements", 2 and ".value must be finite" give
// measurements[2].value must be finite.
std::string indexed(std::string_view prefix, std::size_t i, std::string_view rest) {
  std::string s(prefix);
  s += '[';
  s += std::to_string(i);
  s += "]";
  s += rest;
  return s;
}

}  // namespace

// Only parses. It does not call validate(), so a spec read here may still have mismatched sizes or
// an unsupported schema_version.
tl_core::Result<MeasurementCombinationSpec> read_spec_json(std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationSpec>(text));
}

// The pretty text is written directly rather than through the generic record writer: large
// combination inputs are mostly matrix entries, one per line, and each systematic's text is built
// on its own (in parallel when there is enough of it). The bytes are those of the record
// writer (json_write.hpp) for the same field table.
namespace {

// Two spaces per level; level 0 gives a bare line break.
void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The key is copied without escaping, so it must contain no quotes, backslashes or control
// characters. The callers pass plain literals; names from the input go through append_quoted
// instead.
void key(std::string& out, int level, std::string_view k) {
  newline(out, level);
  out.push_back('"');
  out.append(k);
  out.append("\": ");
}

// The text of recently written numbers by bit pattern: matrices repeat a few values (0, 1,
// the correlations a table states) many times over.
class NumberTexts {
 public:
  // Writes the JSON form of x at p, which must have room for 24 bytes; returns its length.
  std::size_t write(double x, char* p) {
    // Compares bits, not values: 0.0 and -0.0 are equal as doubles but must not share a cached
    // text, and a NaN would never match itself.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    // The multiplication spreads the pattern into the high bits, and the shift by 56 keeps the top
    // 8, an index from 0 to 255. The shift and the size of slots_ must change together.
    Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> 56];
    // The length test comes first because a fresh slot has bits 0, which is also the pattern of
    // 0.0; without it that number would be written with no text. A colliding value simply
    // overwrites the slot.
    if (slot.len == 0 || slot.bits != bits) {
      slot.bits = bits;
      slot.len = static_cast<std::uint8_t>(tl_support::json_float_chars(x, slot.text));
    }
    // Copies the whole 24-byte slot whatever the length, hence the room required at p. The surplus
    // bytes are overwritten by what follows or cut off at the end.
    std::memcpy(p, slot.text, sizeof slot.text);
    return slot.len;
  }

 private:
  struct Slot {
    std::uint64_t bits = 0;
    std::uint8_t len = 0;  // 0: empty
    char text[24];
  };
  std::array<Slot, 256> slots_{};
};

// A list of numbers whose elements sit at `level`.
void append_numbers(std::string& out, const std::vector<double>& v, int level, NumberTexts& texts) {
  if (v.empty()) {
    out.append("[]");
    return;
  }
  const std::size_t pad = static_cast<std::size_t>(level) * 2;
  const std::size_t old = out.size();
  // Reserves the worst case: a comma, a line break, the indent and 24 bytes for each number, plus
  // the brackets and the closing line. Two numbers at level 4 get 2 + 2 * (8 + 26) + 8 = 78 bytes.
  out.resize(old + 2 + v.size() * (pad + 26) + pad);
  // A raw pointer into the string, so nothing may make `out` grow until the final resize.
  char* p = out.data() + old;
  *p++ = '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) *p++ = ',';
    *p++ = '\n';
    std::memset(p, ' ', pad);
    p += pad;
    p += texts.write(v[i], p);
  }
  *p++ = '\n';
  // The closing bracket sits one level further out. As pad is unsigned, level must be at least 1.
  std::memset(p, ' ', pad - 2);
  p += pad - 2;
  *p++ = ']';
  // Cuts the string back to what was written; until then its tail is filler.
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// Rows whose elements sit at `level` (their entries one level deeper).
void append_rows(std::string& out, const Rows& rows, int level, NumberTexts& texts) {
  if (rows.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r != 0) out.push_back(',');
    newline(out, level);
    append_numbers(out, rows[r], level + 1, texts);
  }
  newline(out, level - 1);
  out.push_back(']');
}

// An estimate for reserve only. If it is too small the string just reallocates, and the text stays
// the same.
std::size_t rows_size_hint(const Rows& rows) {
  std::size_t n = 0;
  for (const auto& r : rows) n += r.size();
  return n * 20 + rows.size() * 16;
}

// One element of "systematics": the object at level 2 and its members at level 3.
std::string systematic_text(const SystematicSource& s) {
  // A cache of its own for each call, because write() changes the slots and these calls can run in
  // parallel.
  NumberTexts texts;
  std::string out;
  out.reserve(rows_size_hint(s.corr) + s.magnitudes.size() * 16 + 256);
  // The text begins with its own line break and ends without a comma, so the caller can join the
  // pieces with a single comma.
  newline(out, 2);
  out.push_back('{');
  key(out, 3, "name");
  tl_support::json_write::append_quoted(out, s.name);
  out.push_back(',');
  key(out, 3, "magnitudes");
  append_numbers(out, s.magnitudes, 4, texts);
  out.push_back(',');
  key(out, 3, "corr");
  append_rows(out, s.corr, 4, texts);
  out.push_back(',');
  key(out, 3, "error_on_error");
  tl_support::append_json_float(out, s.error_on_error);
  out.push_back(',');
  key(out, 3, "aux_mean");
  tl_support::append_json_float(out, s.aux_mean);
  newline(out, 2);
  out.push_back('}');
  return out;
}

}  // namespace

std::string MeasurementCombinationSpec::to_json_pretty() const {
  std::string out;
  std::size_t hint = rows_size_hint(stat_covariance) + measurements.size() * 64 + 512;
  for (const auto& s : systematics) hint += rows_size_hint(s.corr) + s.magnitudes.size() * 16 + 256;
  out.reserve(hint);
  out.push_back('{');
  key(out, 1, "schema_version");
  tl_support::json_write::append_quoted(out, schema_version);
  out.push_back(',');
  key(out, 1, "poi");
  tl_support::json_write::append_quoted(out, poi);
  out.push_back(',');
  key(out, 1, "measurements");
  // An empty list is written as [] on the key's line; the other branch would put the brackets on
  // separate lines.
  if (measurements.empty()) {
    out.append("[]");
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < measurements.size(); ++i) {
      if (i != 0) out.push_back(',');
      newline(out, 2);
      out.push_back('{');
      key(out, 3, "name");
      tl_support::json_write::append_quoted(out, measurements[i].name);
      out.push_back(',');
      key(out, 3, "value");
      tl_support::append_json_float(out, measurements[i].value);
      newline(out, 2);
      out.push_back('}');
    }
    newline(out, 1);
    out.push_back(']');
  }
  out.push_back(',');
  key(out, 1, "stat_covariance");
  NumberTexts texts;
  append_rows(out, stat_covariance, 2, texts);
  out.push_back(',');
  key(out, 1, "systematics");
  if (systematics.empty()) {
    out.append("[]");
  } else {
    std::size_t entries = 0;
    // Counts n magnitudes plus an n by n corr for each systematic. With 100 measurements that is
    // 10100, so six systematics (60600) stay below the limit of 65536 and seven (70700) exceed it.
    for (const auto& s : systematics) entries += s.magnitudes.size() * (s.magnitudes.size() + 1);
    // Small combination inputs are written on the calling thread.
    std::vector<std::string> parts;
    if (systematics.size() > 1 && entries >= (std::size_t{1} << 16)) {
      // Each task reads one systematic and returns a separate string. The shared output is touched
      // only afterwards, on the calling thread and in index order, so both branches give the same
      // bytes.
      parts = tl_support::pool::parallel_map(systematics.size(),
                                             [&](std::size_t i) { return systematic_text(systematics[i]); });
    } else {
      parts.reserve(systematics.size());
      for (const auto& s : systematics) parts.push_back(systematic_text(s));
    }
    out.push_back('[');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append(parts[i]);
    }
    newline(out, 1);
    out.push_back(']');
  }
  newline(out, 0);
  out.push_back('}');
  return out;
}

// Strict about columns but not about rows: missing rows stay zero and surplus rows are ignored.
// Two rows with nrows = 3 leave the third row zero, so a caller that needs an exact row count must
// check it first.
tl_core::Result<Eigen::MatrixXd> matrix_from_rows(const Rows& rows, std::size_t nrows, std::size_t ncols) {
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(nrows), static_cast<Eigen::Index>(ncols));
  const std::size_t take = rows.size() < nrows ? rows.size() : nrows;
  for (std::size_t i = 0; i < take; ++i) {
    const auto& row = rows[i];
    if (row.size() != ncols) {
      return validation_error("matrix column mismatch: got=" + std::to_string(row.size()) +
                              " expected=" + std::to_string(ncols));
    }
    for (std::size_t j = 0; j < ncols; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = row[j];
  }
  return m;
}

// Runs from cheap to costly: row count, row lengths, entries, then the optional eigenvalue test.
// The name only prefixes messages, and the column message goes without it.
tl_core::Status validate_square_symmetric(std::string_view name, const Rows& rows, std::size_t n,
                                          bool require_unit_diagonal, bool require_positive_semidefinite) {
  if (rows.size() != n) {
    return validation_error(std::string(name) + " row count mismatch: got=" + std::to_string(rows.size()) +
                            " expected=" + std::to_string(n));
  }
  // The shape check of matrix_from_rows, then the entries read in place; the matrix itself
  // is built only for the eigenvalues.
  for (const auto& row : rows) {
    // All rows must pass before the entries are read, since rows[j][i] below reaches into rows
    // that come after row i.
    if (row.size() != n) {
      return validation_error("matrix column mismatch: got=" + std::to_string(row.size()) +
                              " expected=" + std::to_string(n));
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& row = rows[i];
    for (std::size_t j = 0; j < n; ++j) {
      const double aij = row[j];
      const double aji = rows[j][i];
      if (!std::isfinite(aij) || !std::isfinite(aji)) {
        return validation_error(std::string(name) + " contains non-finite values");
      }
      // The tolerance is absolute and does not scale with the entries. Finiteness is tested before
      // it because a comparison with NaN is false and would let the pair pass.
      if (std::abs(aij - aji) > 1e-9) return validation_error(std::string(name) + " must be symmetric");
    }
    if (require_unit_diagonal && std::abs(row[i] - 1.0) > 1e-9) {
      return validation_error(std::string(name) + " diagonal must equal 1 within tolerance");
    }
  }
  // Eigenvalues down to -1e-10 are accepted, which leaves room for rounding. The matrix with rows
  // (1, 2) and (2, 1) has eigenvalues 3 and -1 and is refused. The test on n keeps an empty matrix
  // away from minCoeff.
  if (require_positive_semidefinite && n > 0) {
    const Eigen::MatrixXd a = TL_TRY(matrix_from_rows(rows, n, n));
    // A count of the eigenvalues below the limit settles it unless one lies close to it.
    if (const auto k = SymmetricSpectrumCounts(a).below(-1e-10)) {
      // An engaged count of 0 means accepted; it is the empty optional, not zero, that leads to
      // the full solver.
      if (*k == 0) return {};
      return validation_error(std::string(name) + " must be positive semidefinite");
    }
    // Eigen's self-adjoint solver reads only the lower triangle, so its answer stands for the
    // whole matrix only because symmetry was checked above.
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(a, Eigen::EigenvaluesOnly);
    if (eig.info() != Eigen::Success || eig.eigenvalues().minCoeff() < -1e-10) {
      return validation_error(std::string(name) + " must be positive semidefinite");
    }
  }
  return {};
}

tl_core::Status MeasurementCombinationSpec::validate() const {
  // The head comes first because the systematics are measured against the number of measurements,
  // which it has found to be non-zero.
  TL_TRY_VOID(validate_head());
  for (std::size_t i = 0; i < systematics.size(); ++i) TL_TRY_VOID(validate_systematic(i));
  return {};
}

tl_core::Status MeasurementCombinationSpec::validate_head() const {
  if (schema_version != kSpecSchemaVersion) {
    return validation_error("unsupported schema_version for measurement combination: got=" + schema_version +
                            " expected=" + std::string(kSpecSchemaVersion));
  }
  if (tl_support::text::trim_unicode_space(poi).empty()) return validation_error("poi must be non-empty");
  const std::size_t n = measurements.size();
  if (n == 0) return validation_error("measurement combination requires at least one measurement");
  // A non-finite value would be written as null, which no reader of the combination input accepts.
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(measurements[i].value))
      return validation_error(indexed("measurements", i, ".value must be finite"));
  }
  // A covariance has variances on its diagonal, so no unit diagonal is required, but it must be
  // positive semidefinite.
  return validate_square_symmetric("stat_covariance", stat_covariance, n, false, true);
}

// The index is not checked and must be below systematics.size(). The sizes are compared with the
// measurement count, so run validate_head first when calling this directly.
tl_core::Status MeasurementCombinationSpec::validate_systematic(std::size_t i) const {
  const std::size_t n = measurements.size();
  const SystematicSource& s = systematics[i];
  if (tl_support::text::trim_unicode_space(s.name).empty()) {
    return validation_error(indexed("systematics", i, ".name must be non-empty"));
  }
  if (s.magnitudes.size() != n) {
    return validation_error(indexed("systematics", i, ".magnitudes length mismatch: got=") +
                            std::to_string(s.magnitudes.size()) + " expected=" + std::to_string(n));
  }
  if (!tl_support::all_finite(s.magnitudes))
    return validation_error(indexed("systematics", i, ".magnitudes must be finite"));
  // A NaN error_on_error would otherwise pass the sign test and silently fix the size.
  if (!std::isfinite(s.error_on_error)) {
    return validation_error(indexed("systematics", i, ".error_on_error must be finite"));
  }
  if (s.error_on_error < 0.0) return validation_error(indexed("systematics", i, ".error_on_error must be >= 0"));
  if (!std::isfinite(s.aux_mean)) return validation_error(indexed("systematics", i, ".aux_mean must be finite"));
  // The opposite flags to stat_covariance: a correlation matrix needs ones on its diagonal, and
  // its eigenvalues are not tested here.
  return validate_square_symmetric(indexed("systematics", i, ".corr"), s.corr, n, true, false);
}

}  // namespace tl_inference::measurement_combine
