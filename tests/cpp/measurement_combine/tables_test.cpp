/*
 * Checks how CSV or TSV text for measurements, statistical covariance, systematics and
 * correlations becomes a combination spec, and which message each kind of bad input yields. Most
 * spec-level tests start from a valid set of four tables, edit one, and run it through the
 * builder; the systematics parser is also called directly with its own measurement names. Expected
 * messages are compared in full, so record, line and byte positions are part of what is pinned.
 * Several inputs hold two faults at once to fix which one is reported first. A generated table of
 * 160,200 correlation rows repeats the position and precedence checks at a size where reading is
 * split up.
 */
#include "workflows/measurement_combine/tables.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tl_inference::measurement_combine;

// Lists m2 before m1 while the covariance and systematics tables use m1 first. Results must follow
// the order of this table, so a builder that kept each table's own order would give swapped
// numbers in the worked example.
constexpr const char* kMeasurements = "name,value\nm2,10.4\nm1,10.1\n";
constexpr const char* kStat = "measurement\tm1\tm2\nm1\t0.25\t0.05\nm2\t0.05\t0.36\n";
constexpr const char* kSystematics =
    "systematic,measurement,magnitude,error_on_error\nscale,m1,0.3,0.5\nscale,m2,0.2,\n";
constexpr const char* kCorrelations = "systematic,row_measurement,col_measurement,corr\nscale,m1,m2,0.8\n";

// A valid input set that each test alters before calling build(). Resetting an optional member
// means the table is not supplied at all, which differs from supplying empty text.
struct Tables {
  std::string poi = "mu";
  std::string measurements = kMeasurements;
  std::string stat = kStat;
  std::optional<std::string> systematics = kSystematics;
  std::optional<std::string> correlations = kCorrelations;

  tl_core::Result<MeasurementCombinationSpec> build() const {
    // The views point into this object's strings, so they are good for the duration of the call.
    // WorkedExample builds from a temporary and reads the spec afterwards, which relies on the
    // spec holding its own copies of the text.
    std::optional<std::string_view> s, c;
    if (systematics) s = *systematics;
    if (correlations) c = *correlations;
    return build_measurement_combination_spec_from_tables(poi, measurements, stat, s, c);
  }
  // Returns "ok" on success so that a case list can hold accepted inputs beside rejected ones. The
  // kind check is an EXPECT, so a wrong kind is recorded and the message is still returned for
  // comparison.
  std::string message() const {
    const auto r = build();
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
    return r.error().message();
  }
};

TEST(SpecFromTables, WorkedExample) {
  const auto spec = Tables{}.build();
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->schema_version, "talvoris_measurement_combination_v0");
  EXPECT_EQ(spec->poi, "mu");
  EXPECT_EQ(spec->measurements, (std::vector<MeasurementInput>{{"m2", 10.4}, {"m1", 10.1}}));
  // The table gives m1 a variance of 0.25 and m2 one of 0.36. With m2 first in the measurements,
  // both rows and columns swap, putting 0.36 at the top left.
  EXPECT_EQ(spec->stat_covariance, (Rows{{0.36, 0.05}, {0.05, 0.25}}));
  ASSERT_EQ(spec->systematics.size(), 1u);
  const SystematicSource& s = spec->systematics[0];
  EXPECT_EQ(s.name, "scale");
  EXPECT_EQ(s.magnitudes, (std::vector<double>{0.2, 0.3}));
  // A single row for (m1, m2) fills both off-diagonal cells, and the diagonal is set to 1 without
  // being listed.
  EXPECT_EQ(s.corr, (Rows{{1, 0.8}, {0.8, 1}}));
  EXPECT_EQ(s.error_on_error, 0.5);
  EXPECT_EQ(s.aux_mean, 0.0);

  const std::string text = spec->to_json_pretty();
  EXPECT_TRUE(text.starts_with(
      "{\n  \"schema_version\": \"talvoris_measurement_combination_v0\",\n  \"poi\": \"mu\",\n  \"measurements\": ["));
  EXPECT_NE(text.back(), '\n');
  const auto back = read_spec_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *spec);

  // Without a correlations table the measurements are uncorrelated within a systematic, giving an
  // identity matrix. The padded poi shows that surrounding blanks are trimmed.
  Tables no_corr;
  no_corr.correlations.reset();
  no_corr.poi = " mu ";
  const auto identity = no_corr.build();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->poi, "mu");
  EXPECT_EQ(identity->systematics[0].corr, (Rows{{1, 0}, {0, 1}}));
}

// The first line that isn't blank decides. It must hold a tab and no comma to give a tab; anything
// else, including a semicolon or empty text, falls back to a comma. In the second check the
// whitespace lines are skipped and the comma in the later "x,y" has no effect.
TEST(SpecFromTables, Delimiters) {
  EXPECT_EQ(infer_table_delimiter("a\tb\n"), '\t');
  EXPECT_EQ(infer_table_delimiter("\n  \r\n\ta\tb\r\nx,y"), '\t');
  EXPECT_EQ(infer_table_delimiter("a\tb,c\n"), ',');
  EXPECT_EQ(infer_table_delimiter("a;b\n"), ',');
  EXPECT_EQ(infer_table_delimiter(" \n\n"), ',');
  EXPECT_EQ(infer_table_delimiter(""), ',');
  // A lone CR does not end a line here: the first line holds a comma.
  EXPECT_EQ(infer_table_delimiter("a\tb\rc,d\n"), ',');
}

TEST(SpecFromTables, MeasurementsAndCovarianceFaults) {
  // The edit member is a plain function pointer, so the lambdas in the list must stay free of
  // captures. The what text is printed on failure to identify the case.
  struct Case {
    const char* what;
    void (*edit)(Tables&);
    const char* message;
  };
  const Case cases[] = {
      {"blank poi beats broken tables",
       [](Tables& t) {
         // The poi, the measurements and the covariance are all unusable here, so getting the poi
         // message proves that it is checked before either table is read.
         t.poi = "  ";
         t.measurements = "\"";
         t.stat = "";
       },
       "poi must be non-empty"},
      {"header case", [](Tables& t) { t.measurements = "Name,Value\nm1,1\n"; },
       "invalid measurements table: CSV deserialize error: record 1 (line: 2, byte: 11): missing field `name`"},
      {"short row", [](Tables& t) { t.measurements = "name,value\nm1\n"; },
       "invalid measurements table: CSV error: record 1 (line: 2, byte: 11): found record with 1 fields, but the "
       "previous record has 2 fields"},
      {"bad value", [](Tables& t) { t.measurements = "value,name\n1,a\nx,b\n"; },
       "invalid measurements table: CSV deserialize error: record 2 (line: 3, byte: 15): field 0: invalid float "
       "literal"},
      {"duplicate column", [](Tables& t) { t.measurements = "name,value,name\nm1,1,m1\n"; },
       "invalid measurements table: CSV deserialize error: record 1 (line: 2, byte: 16): duplicate field `name`"},
      {"header only", [](Tables& t) { t.measurements = "name,value,unit\n"; },
       "measurements table must contain at least one row"},
      {"empty text", [](Tables& t) { t.measurements = ""; }, "measurements table must contain at least one row"},
      {"duplicate after trimming", [](Tables& t) { t.measurements = "name,value\na,1\n  a,2\n"; },
       "measurements table contains duplicate measurement 'a'"},
      {"empty name", [](Tables& t) { t.measurements = "name,value\n\"\",1\n"; },
       "measurements table contains an empty measurement name"},
      {"value nan reaches validation", [](Tables& t) { t.measurements = "name,value,unit\nm2,10.4,GeV\nm1,nan,GeV\n"; },
       "measurements[1].value must be finite"},
      {"empty stat", [](Tables& t) { t.stat = "\n\n"; }, "stat_covariance table is empty"},
      {"stat field count", [](Tables& t) { t.stat = "m,m1,m2\nm1,1,0\nm2,0\n"; },
       "invalid stat_covariance table: CSV error: record 2 (line: 3, byte: 15): found record with 2 fields, but the "
       "previous record has 3 fields"},
      {"stat one column", [](Tables& t) { t.stat = "m\nm1\n"; },
       "stat_covariance table must have a leading row-name column and at least one data column"},
      {"stat empty header", [](Tables& t) { t.stat = "m,m1,\nm1,1,0\n"; },
       "stat_covariance header contains an empty measurement name"},
      {"stat columns", [](Tables& t) { t.stat = "m,m1,m3\nm1,1,0\n"; },
       "stat_covariance columns must match measurement names exactly"},
      {"stat empty row name", [](Tables& t) { t.stat = "m,m1,m2\n,1,0\n"; }, "stat_covariance row has empty row name"},
      {"stat unknown row", [](Tables& t) { t.stat = "m,m1,m2\nm9,1,0\n"; },
       "stat_covariance row 'm9' does not match any measurement name"},
      {"stat repeated row", [](Tables& t) { t.stat = "m,m1,m2\nm1,1,0\nm1,1,0\n"; },
       "stat_covariance row 'm1' appears more than once"},
      {"stat empty cell", [](Tables& t) { t.stat = "m,m1,m2\nm1,,0.05\nm2,0.05,0.36\n"; },
       "stat_covariance contains a non-numeric entry: cannot parse float from empty string"},
      {"stat bad cell", [](Tables& t) { t.stat = "m,m1,m2\nm1,1,0\nm2,0,1x\n"; },
       "stat_covariance contains a non-numeric entry: invalid float literal"},
      {"stat missing row", [](Tables& t) { t.stat = "m,m1,m2\nm1,1,0\n"; },
       "stat_covariance must contain exactly one row for each measurement"},
      {"stat asymmetric", [](Tables& t) { t.stat = "m,m1,m2\nm1,0.25,0.06\nm2,0.05,0.36\n"; },
       "stat_covariance must be symmetric"},
      {"stat nan", [](Tables& t) { t.stat = "m,m1,m2\nm1,0.25,NaN\nm2,0.05,0.36\n"; },
       "stat_covariance contains non-finite values"},
  };
  for (const Case& c : cases) {
    // A new set for each case keeps one edit from leaking into the next.
    Tables t;
    c.edit(t);
    EXPECT_EQ(t.message(), c.message) << c.what;
  }
}

TEST(SpecFromTables, CovarianceColumnsAndRowsInAnyOrder) {
  Tables t;
  t.systematics.reset();
  t.correlations.reset();
  // The leading header cell is just a label, even when quoted with a comma inside. The first m2
  // column holds 9 in both rows, so a 9 in the result would reveal that the wrong duplicate was
  // used.
  t.stat = "\"x, y\",m2,m1,m2\nm1,9,0.25,0.05\nm2,9,0.05,0.36\n";  // m2 twice: the rightmost column counts
  const auto spec = t.build();
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->stat_covariance, (Rows{{0.36, 0.05}, {0.05, 0.25}}));
}

TEST(SystematicsTables, Faults) {
  struct Case {
    const char* what;
    void (*edit)(Tables&);
    const char* message;
  };
  // Three levels of checking show in these cases. Reader faults come first, even when an earlier
  // row has an empty name. Faults of a whole systematic follow name order: z and a are both
  // incomplete, and a is reported although z is listed first. The finished matrix is validated
  // last, which is where a diagonal of 0.9 is refused. A correlation row for an unlisted
  // systematic still needs a readable number, but its names and range don't matter.
  const Case cases[] = {
      {"correlations need systematics", [](Tables& t) { t.systematics.reset(); },
       "correlations table requires a systematics table"},
      {"reader fault", [](Tables& t) { t.systematics = "systematic,measurement\ns,m1\n"; },
       "invalid systematics table: CSV deserialize error: record 1 (line: 2, byte: 23): missing field `magnitude`"},
      {"optional cell not a number",
       [](Tables& t) { t.systematics = "systematic,measurement,magnitude,aux_mean\ns,m1,1,x\n"; },
       "invalid systematics table: CSV deserialize error: record 1 (line: 2, byte: 42): field 3: invalid float "
       "literal"},
      {"empty systematic", [](Tables& t) { t.systematics = "systematic,measurement,magnitude\n,m1,1\n"; },
       "systematics table contains an empty systematic name"},
      {"unknown measurement", [](Tables& t) { t.systematics = "systematic,measurement,magnitude\ns,,1\n"; },
       "systematics table references unknown measurement ''"},
      {"repeat", [](Tables& t) { t.systematics = "systematic,measurement,magnitude\ns,m1,1\ns,m1,1\n"; },
       "systematics table repeats systematic 's' for measurement 'm1'"},
      {"reader fault beats earlier row fault",
       [](Tables& t) { t.systematics = "systematic,measurement,magnitude\n,m1,1\ns,m1\n"; },
       "invalid systematics table: CSV error: record 2 (line: 3, byte: 39): found record with 2 fields, but the "
       "previous record has 3 fields"},
      {"inconsistent error_on_error",
       [](Tables& t) {
         // Systematic s pairs 0.5 with a blank and is not reported, while b gives 0.6 and 0.5, two
         // stated values that disagree.
         t.systematics =
             "systematic,measurement,magnitude,error_on_error\ns,m1,1,0.5\ns,m2,1,\nb,m1,1,0.6\nb,m2,1,0.5\n";
       },
       "systematics table has inconsistent error_on_error for systematic 'b'"},
      {"inconsistent aux_mean",
       [](Tables& t) { t.systematics = "systematic,measurement,magnitude,aux_mean\ns,m1,1,0\ns,m2,1,1e-11\n"; },
       "systematics table has inconsistent aux_mean for systematic 's'"},
      {"incomplete, in name order",
       [](Tables& t) { t.systematics = "systematic,measurement,magnitude\nz,m1,1\na,m2,1\n"; },
       "systematics table must define a magnitude for every measurement in systematic 'a'"},
      {"correlations reader fault",
       [](Tables& t) { t.correlations = "systematic,row_measurement,col_measurement\nscale,m1,m2\n"; },
       "invalid correlations table: CSV deserialize error: record 1 (line: 2, byte: 43): missing field `corr`"},
      {"empty name in correlations", [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m1,,0.8\n"; },
       "correlations table contains an empty systematic or measurement name"},
      {"unknown row measurement", [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m9,m2,0.8\n"; },
       "correlations table references unknown measurement 'm9' in systematic 'scale'"},
      {"unknown col measurement", [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m1,m9,0.8\n"; },
       "correlations table references unknown measurement 'm9' in systematic 'scale'"},
      {"conflict", [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m1,m2,0.9\n"; },
       "correlations table contains conflicting entries for systematic 'scale' pair ('m1', 'm2')"},
      {"asymmetric, measurement order names m2 first",
       [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m2,m1,0.7\n"; },
       "correlations table contains asymmetric entries for systematic 'scale' pair ('m2', 'm1')"},
      {"repeated equal rows", [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m1,m2,0.8\n"; },
       "ok"},
      {"given diagonal goes to validation",
       [](Tables& t) { t.correlations = std::string(kCorrelations) + "scale,m1,m1,0.9\n"; },
       "systematics[0].corr diagonal must equal 1 within tolerance"},
      {"rows of other systematics are never examined",
       [](Tables& t) { t.correlations = std::string(kCorrelations) + "other,x,y,abc-is-fine-here\n"; },
       "invalid correlations table: CSV deserialize error: record 2 (line: 3, byte: 64): field 3: invalid float "
       "literal"},
      {"rows of other systematics with unknown names",
       [](Tables& t) { t.correlations = std::string(kCorrelations) + "other,x,y,2\n"; }, "ok"},
      {"header-only systematics: correlations never read",
       [](Tables& t) {
         // With no systematic rows there is nothing to correlate, so the malformed correlations
         // text below is skipped instead of raising a reader fault.
         t.systematics = "systematic,measurement,magnitude\n";
         t.correlations = "\"unterminated\n,,,";
       },
       "ok"},
  };
  for (const Case& c : cases) {
    Tables t;
    c.edit(t);
    EXPECT_EQ(t.message(), c.message) << c.what;
  }
}

// The tables use different delimiters, since each is inferred separately. Systematic b comes first
// in the text with its rows as m3, m1, m2, yet the result lists a before b and orders magnitudes
// by the names argument.
TEST(SystematicsTables, OrderToleranceAndCompletion) {
  const std::vector<std::string> names = {"m1", "m2", "m3"};
  const auto list = parse_systematics_tables(
      "systematic\tmeasurement\tmagnitude\terror_on_error\taux_mean\n"
      "b\tm3\t3\t0.5\t\nb\tm1\t1\t\t0.25\nb\tm2\t2\t0.5000000000005\t\n"
      "a\tm1\t4\t\t\na\tm2\t5\t\t\na\tm3\t6\t\t\n",
      "systematic,row_measurement,col_measurement,corr\n"
      "b,m1,m2,0.1\nb,m3,m1,0.2\nb,m2,m3,0.3\nb,m3,m2,0.3000000000001\n",
      names);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[0].magnitudes, (std::vector<double>{4, 5, 6}));
  EXPECT_EQ((*list)[0].corr, (Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_EQ((*list)[0].error_on_error, 0.0);
  const SystematicSource& b = (*list)[1];
  EXPECT_EQ(b.magnitudes, (std::vector<double>{1, 2, 3}));
  // The 0.5000000000005 on the m2 row differs by 5e-13 and is accepted as equal, whereas the 1e-11
  // gap in the aux_mean fault case is refused. The exact comparison also shows that the later
  // value neither replaces the first nor is averaged with it.
  EXPECT_EQ(b.error_on_error, 0.5);  // the first value given stands
  EXPECT_EQ(b.aux_mean, 0.25);
  // The row (m3, m1, 0.2) fills both corners. The pair (m2, m3) is given in both directions with a
  // gap of 1e-13, and the first value, 0.3, is used on both sides.
  EXPECT_EQ(b.corr, (Rows{{1, 0.1, 0.2}, {0.1, 1, 0.3}, {0.2, 0.3, 1}}));

  // Once a systematic has one correlation row, it needs one for each pair. Here (m1, m3) and (m2,
  // m3) are both absent and the first is named. Systematic a above had no rows at all and got an
  // identity matrix instead.
  const auto incomplete =
      parse_systematics_tables("systematic,measurement,magnitude\ns,m1,1\ns,m2,1\ns,m3,1\n",
                               "systematic,row_measurement,col_measurement,corr\ns,m1,m2,0.5\n", names);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "correlations table is incomplete for systematic 's' pair ('m1', 'm3')");

  const auto none = parse_systematics_tables(std::nullopt, std::nullopt, names);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace

namespace {

// A long correlations table (about 2.7 MB, so it is read in pieces on the pool) with CR LF
// endings and a blank line early on.
struct LongTables {
  std::vector<std::string> names;
  std::string systematics = "systematic,measurement,magnitude\n";
  // The header and the blank line end in CR LF, while the data rows added below end in LF alone,
  // so the table mixes both endings.
  std::string correlations = "systematic,row_measurement,col_measurement,corr\r\n\r\n";
  LongTables() {
    const int n = 90;
    for (int i = 0; i < n; ++i) names.push_back("m" + std::to_string(i));
    for (int k = 0; k < 40; ++k) {
      const std::string s = "s" + std::to_string(k);
      for (int i = 0; i < n; ++i) systematics += s + "," + names[i] + ",0.5\n";
      // Writes each pair once with i < j, giving 90 * 89 / 2 = 4005 rows per systematic. The
      // parser has to mirror them.
      for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) correlations += s + "," + names[i] + "," + names[j] + ",0.25\n";
    }
  }
  // Replaces the row of systematic s between measurements i and j; returns its byte offset.
  std::size_t replace_row(int s, int i, int j, const std::string& row) {
    // The target row must still have its original text, with i < j as the constructor wrote it.
    // The search includes the preceding newline to anchor the match to a line start, and the + 1
    // steps past it to the row itself.
    const std::string old = "s" + std::to_string(s) + ",m" + std::to_string(i) + ",m" + std::to_string(j) + ",0.25\n";
    const std::size_t at = correlations.find("\n" + old) + 1;
    correlations.replace(at, old.size(), row + "\n");
    return at;
  }
  // Record index (header 0) and line of the data row at byte `at`.
  std::pair<std::size_t, std::size_t> record_and_line(std::size_t at) const {
    std::size_t lines = 0;
    for (std::size_t k = 0; k < at; ++k) lines += correlations[k] == '\n';
    return {lines - 1, lines + 1};  // one blank line before the data rows
  }
  tl_core::Result<std::vector<SystematicSource>> parse() const {
    return parse_systematics_tables(systematics, correlations, names);
  }
};

std::string position(const LongTables& t, std::size_t at) {
  const auto [record, line] = t.record_and_line(at);
  return "record " + std::to_string(record) + " (line: " + std::to_string(line) + ", byte: " + std::to_string(at) + ")";
}

TEST(SystematicsTables, LongTablesReadInPieces) {
  const LongTables clean;
  const auto list = clean.parse();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 40u);
  EXPECT_EQ((*list)[0].name, "s0");
  // The table holds the pair (m3, m79) in that order alone, so reading row 79, column 3 checks the
  // mirrored cell. Names sort as text, which puts s9 at index 39, not s39.
  EXPECT_EQ((*list)[39].corr[79][3], 0.25);
  EXPECT_EQ((*list)[39].corr[5][5], 1.0);

  LongTables short_row;
  // A row far into the table checks that record, line and byte are counted from the start of the
  // whole text, not from the start of a piece.
  std::size_t at = short_row.replace_row(31, 40, 70, "s31,m40,m70");
  EXPECT_EQ(short_row.parse().error().message(),
            "invalid correlations table: CSV error: " + position(short_row, at) +
                ": found record with 3 fields, but the previous record has 4 fields");

  // A reader fault late in the table beats an empty name early in it.
  LongTables bad_number;
  bad_number.replace_row(1, 2, 3, "s1,,m3,0.25");
  // The offset is taken after the edit to s1, which shortens the text by two bytes. Taken before
  // it, the offset would no longer point at this row.
  at = bad_number.replace_row(35, 10, 11, "s35,m10,m11,0.2.5");
  EXPECT_EQ(bad_number.parse().error().message(), "invalid correlations table: CSV deserialize error: " +
                                                      position(bad_number, at) + ": field 3: invalid float literal");

  LongTables empty_name;
  empty_name.replace_row(1, 2, 3, "s1,,m3,0.25");
  EXPECT_EQ(empty_name.parse().error().message(),
            "correlations table contains an empty systematic or measurement name");

  // Row faults of a systematic are reported in name order: s12 before s3, each its first in
  // table order.
  LongTables faults;
  faults.replace_row(3, 0, 1, "s3,m0,mx,0.25");
  // This reversed row is the sole entry for its pair, so nothing contradicts it and the first
  // fault of s12 is the unknown m99.
  faults.replace_row(12, 50, 60, "s12,m60,m50,0.5");
  faults.replace_row(12, 70, 71, "s12,m70,m99,0.25");
  EXPECT_EQ(faults.parse().error().message(),
            "correlations table references unknown measurement 'm99' in systematic 's12'");
  // This row sits ahead of the m99 row and clashes with the 0.25 already given for (m0, m1), so it
  // becomes the first fault. It also leaves (m1, m2) without a row, but the conflict is reported
  // before any missing pair.
  faults.replace_row(12, 1, 2, "s12,m0,m1,0.3");
  EXPECT_EQ(faults.parse().error().message(),
            "correlations table contains conflicting entries for systematic 's12' pair ('m0', 'm1')");
}

}  // namespace
