/*
 * Turns a table with named columns into event records by way of text: column names are matched to
 * roles, rows become CSV lines, and the NONMEM reader parses the result. Role lookups yield column
 * indexes that the row loop uses directly, so the row length is checked before a cell is read. A
 * missing subject, value or time column, a short row or an unwritable subject ID ends the
 * conversion with an error; other gaps get defaults.
 */
#include "workflows/pharmacometrics/xpt_to_nonmem.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "support/numtext.hpp"
#include "support/text.hpp"
#include "workflows/pharmacometrics/unicode_text.hpp"

namespace tl_inference::xpt {
namespace {

using tl_core::validation_error;

// The outer loop runs over the wanted names, so their order sets the priority, not the column
// order: with columns ID, USUBJID the subject lookup returns 1. Among equal names the leftmost
// column wins.
std::optional<std::size_t> find_role(const std::vector<std::string>& upper, std::initializer_list<const char*> names) {
  for (const char* want : names)
    for (std::size_t i = 0; i < upper.size(); ++i)
      if (upper[i] == want) return i;
  return std::nullopt;
}

// Truncates toward zero and saturates to 0..255 (NaN gives 0).
unsigned to_u8(double x) {
  // Written as a negation so that NaN, for which x > 0.0 is false, also ends here. The range tests
  // must precede the cast, which is undefined for values that do not fit.
  if (!(x > 0.0)) return 0;
  if (x >= 255.0) return 255;
  return static_cast<unsigned>(x);
}

std::optional<double> number_of(const XptValue& v) {
  if (const double* x = std::get_if<double>(&v)) return *x;
  if (const std::string* s = std::get_if<std::string>(&v)) return nonmem::parse_f64(*s);
  return std::nullopt;
}

}  // namespace

tl_core::Result<nonmem::NonmemDataset> xpt_to_nonmem(const XptDataset& ds) {
  std::vector<std::string> upper;
  upper.reserve(ds.variables.size());
  for (const XptVariable& v : ds.variables) upper.push_back(unicode_text::to_upper(v.name));

  const auto id = find_role(upper, {"USUBJID", "SUBJID", "ID"});
  if (!id) return validation_error("no subject ID column found (expected USUBJID, SUBJID, or ID)");
  const auto dv = find_role(upper, {"AVAL", "DV", "STRESN"});
  if (!dv) return validation_error("no dependent variable column found (expected AVAL, DV, or STRESN)");
  const auto time = find_role(upper, {"TIME", "ATPT", "ATPTN", "VISITNUM"});
  if (!time) return validation_error("no time column found (expected TIME, ATPT, ATPTN, or VISITNUM)");
  const auto amt = find_role(upper, {"AMT", "DOSE", "EXDOSE"});
  const auto evid = find_role(upper, {"EVID"});
  const auto mdv = find_role(upper, {"MDV"});
  const auto cmt = find_role(upper, {"CMT"});
  const auto rate = find_role(upper, {"RATE"});

  std::size_t needed = std::max({*id, *dv, *time});
  for (const auto& c : {amt, evid, mdv, cmt, rate})
    if (c) needed = std::max(needed, *c);

  std::string csv = "ID,TIME,DV,AMT,EVID,MDV,CMT,RATE\n";
  for (std::size_t r = 0; r < ds.data.size(); ++r) {
    const std::vector<XptValue>& row = ds.data[r];
    // needed is the highest index in use, so a row must hold needed + 1 values: with needed 5, a
    // row of 5 ends at index 4 and is refused.
    if (row.size() <= needed)
      return validation_error("row " + std::to_string(r) + " has " + std::to_string(row.size()) + " values");
    const XptValue& idv = row[*id];
    if (const double* x = std::get_if<double>(&idv)) {
      tl_support::append_float(csv, *x);
    } else if (const std::string* s = std::get_if<std::string>(&idv)) {
      // The reader splits at commas and line feeds and skips lines starting with '#'.
      const std::string_view t = unicode_text::trim(*s);
      if (s->find_first_of(",\r\n") != std::string::npos || (!t.empty() && t[0] == '#'))
        return validation_error("row " + std::to_string(r) +
                                ": subject ID cannot be written as a CSV field: " + tl_support::text::debug_quote(*s));
      csv += *s;
    } else {
      csv += '.';
    }
    // A missing column and a cell without a number both give the fallback.
    const auto real = [&](std::optional<std::size_t> c, double fallback) {
      if (!c) return fallback;
      return number_of(row[*c]).value_or(fallback);
    };
    const double t = real(time, 0.0);
    const double y = real(dv, 0.0);
    const double a = real(amt, 0.0);
    const auto flag = [&](std::optional<std::size_t> c, unsigned fallback) {
      if (!c) return fallback;
      const auto x = number_of(row[*c]);
      return x ? to_u8(*x) : fallback;
    };
    // Defaults build on earlier fields, so the order matters: a dose of 100 with no EVID or MDV
    // column gives 1 and 1, while an EVID cell of 0 gives a default MDV of 0 even with a dose.
    const unsigned e = flag(evid, a > 0.0 ? 1 : 0);
    const unsigned m = flag(mdv, e != 0 ? 1 : 0);
    const unsigned c = flag(cmt, 1);
    const double rt = real(rate, 0.0);
    for (double x : {t, y, a}) {
      csv += ',';
      tl_support::append_float(csv, x);
    }
    for (unsigned x : {e, m, c}) {
      csv += ',';
      csv += std::to_string(x);
    }
    csv += ',';
    tl_support::append_float(csv, rt);
    csv += '\n';
  }
  return nonmem::NonmemDataset::from_csv(csv);
}

}  // namespace tl_inference::xpt
