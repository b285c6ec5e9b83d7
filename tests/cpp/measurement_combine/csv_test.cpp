/*
 * Checks the CSV reader's dialect, the positions it reports and its field-count errors, and then
 * the parser that turns a cell into a double. The reader tests go through one helper that pulls
 * records until the end or the first failure and returns records, positions and error text
 * together, so a test can compare a whole outcome at once.
 */
#include "support/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace csv = tl_support::csv;

struct Read {
  std::vector<std::vector<std::string>> records;
  std::vector<csv::Position> positions;
  std::string error;
};

Read read_all(std::string_view text, char delim = ',') {
  Read out;
  csv::Reader r(text, delim);
  csv::Record rec;
  for (;;) {
    const csv::Next nx = r.next(rec);
    if (nx == csv::Next::End) break;
    if (nx == csv::Next::Fail) {
      out.error = r.error();
      break;
    }
    // The same record object is passed to every call of next, so its fields are copied out before
    // the next round. Records read before a failure stay in the result.
    out.records.emplace_back(rec.fields.begin(), rec.fields.end());
    out.positions.push_back(rec.pos);
  }
  return out;
}

TEST(CsvReader, DialectAndPositions) {
  // CR, LF and CR LF end records; empty lines are skipped but counted; quotes hold
  // delimiters, line breaks and doubled quotes; every field is trimmed.
  const Read r = read_all("a, b ,c\r\n\r\n\" x,\"\"y\"\"\" ,\"two\nlines\",z\r \t1,2,3\n\n4,,\u00a06\u00a0");
  ASSERT_TRUE(r.error.empty()) << r.error;
  const std::vector<std::vector<std::string>> want = {
      {"a", "b", "c"}, {"x,\"y\"", "two\nlines", "z"}, {"1", "2", "3"}, {"4", "", "6"}};
  EXPECT_EQ(r.records, want);
  ASSERT_EQ(r.positions.size(), 4u);
  EXPECT_EQ(r.positions[1].record, 1u);
  EXPECT_EQ(r.positions[1].line, 3u);
  EXPECT_EQ(r.positions[1].byte, 11u);
  EXPECT_EQ(r.positions[2].line, 5u);  // after the line break inside the quotes
  EXPECT_EQ(r.positions[3].line, 7u);
  EXPECT_EQ(r.positions[3].record, 3u);
}

TEST(CsvReader, StrictFieldCounts) {
  const Read r = read_all("name,value\nm1\n");
  EXPECT_EQ(
      r.error,
      "CSV error: record 1 (line: 2, byte: 11): found record with 1 fields, but the previous record has 2 fields");
  const Read t = read_all("a\tb\n1\t2\t3", '\t');
  EXPECT_EQ(t.error,
            "CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the previous record has 2 fields");
  // A trailing delimiter opens one more field; a line of blanks is one empty field.
  EXPECT_EQ(read_all("a,b\n1,").records.back(), (std::vector<std::string>{"1", ""}));
  EXPECT_FALSE(read_all("a,b\n  \n1,2").error.empty());
  // An unterminated quote runs to the end of the text.
  EXPECT_EQ(read_all("\"a,b").records, (std::vector<std::vector<std::string>>{{"a,b"}}));
}

TEST(CsvParseF64, AcceptedAndRefusedCells) {
  struct Case {
    const char* cell;
    double value;
  };
  // Out-of-range numbers are not errors: 1e400 becomes infinity and 1e-400 becomes 0, while
  // 4.9e-324, the smallest positive double, is kept.
  const Case ok[] = {{"1", 1.0},          {"+1.5", 1.5},   {"-2e-3", -2e-3},      {".5", 0.5},
                     {"5.", 5.0},         {"1E3", 1000.0}, {"INF", INFINITY},     {"-Infinity", -INFINITY},
                     {"1e400", INFINITY}, {"1e-400", 0.0}, {"4.9e-324", 4.9e-324}};
  for (const Case& c : ok) {
    const auto v = csv::parse_f64(c.cell);
    ASSERT_TRUE(v) << c.cell;
    EXPECT_EQ(*v, c.value) << c.cell;
  }
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto v = csv::parse_f64(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
  EXPECT_EQ(csv::parse_f64("").error(), "cannot parse float from empty string");
  // The C function strtod would take "0x10" whole and read the leading 1 of "1e" or "1,5"; here
  // the entire cell must be a plain decimal number, and one message covers every refusal except
  // the empty cell.
  for (const char* bad : {"abc", "1.5x", "+", "-", "+-1", "++1", "0x10", "nan(1)", "1e", "1 2", "1,5", "infinit"}) {
    const auto v = csv::parse_f64(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error(), "invalid float literal") << bad;
  }
}

}  // namespace
