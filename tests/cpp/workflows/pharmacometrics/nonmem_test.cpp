#include "workflows/pharmacometrics/nonmem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace nm = tl_inference::nonmem;

std::string error_of(std::string_view csv) {
  const auto r = nm::NonmemDataset::from_csv(csv);
  return r ? std::string("ok") : r.error().display();
}

TEST(NonmemCsv, Messages) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Validation error: empty CSV"},
      {"TIME,DV\n0,1\n", "Validation error: missing ID column"},
      {"ID,DV\n1,1\n", "Validation error: missing TIME column"},
      {"ID,TIME\n1,1\n", "Validation error: missing DV column"},
      {"ID,TIME,DV\n", "Validation error: no data records found"},
      {"ID,TIME,DV\n# only a comment\n\n", "Validation error: no data records found"},
      // Physical line numbers: blank and comment lines count.
      {"ID,TIME,DV\n1,0,1\n1,abc,2\n", "Validation error: line 3: cannot parse TIME 'abc' as f64"},
      {"ID,TIME,DV\n\n   # note\n1,0,x\n", "Validation error: line 4: cannot parse DV 'x' as f64"},
      {"ID,TIME,DV,CMT\n1,0,1,256\n", "Validation error: line 2: cannot parse CMT '256' as u8"},
      {"ID,TIME,DV,CMT\n1,0,1,-1\n", "Validation error: line 2: cannot parse CMT '-1' as u8"},
      {"ID,TIME,DV,EVID\n1,0,1,+\n", "Validation error: line 2: cannot parse EVID '+' as u8"},
      {"TIME,DV,ID\n0,1\n", "Validation error: line 2: missing ID field"},
      // The first failing cell in the order ID, TIME, DV, AMT, RATE, CMT, EVID, MDV.
      {"ID,MDV,RATE,TIME,DV\n1,x,y,0,1\n", "Validation error: line 2: cannot parse RATE 'y' as f64"},
      // A byte-order mark stays part of the first name.
      {"\xEF\xBB\xBFID,TIME,DV\n1,0,1\n", "Validation error: missing ID column"},
  };
  for (const auto& [csv, msg] : cases) EXPECT_EQ(error_of(csv), msg) << csv;
}

TEST(NonmemCsv, HeaderNamesAreTrimmedAndUpperCased) {
  // Dotless i upper-cases to I under the full mapping; U+00A0 is white space.
  const auto ds = nm::NonmemDataset::from_csv(
      " \xC4\xB1"
      "d\xC2\xA0, Time ,dv,id\r\nA,1,2,B\r\n");
  ASSERT_TRUE(ds) << ds.error().display();
  EXPECT_EQ(ds->subject_ids, std::vector<std::string>{"A"});  // the first ID column
}

TEST(NonmemCsv, DefaultsAndDerivedFlags) {
  const auto ds = *nm::NonmemDataset::from_csv(
      "ID,TIME,DV,AMT\n"
      "1,0,.,100\n"  // dose: EVID 1, MDV 1
      "1,1,.,0\n"    // observation with DV 0
      "1,2,5\n");    // short row: AMT missing
  ASSERT_EQ(ds.records.size(), 3u);
  EXPECT_EQ(ds.records[0].evid, 1);
  EXPECT_EQ(ds.records[0].mdv, 1);
  EXPECT_EQ(ds.records[0].cmt, 1);
  const nm::ObservationData obs = ds.observation_data();
  EXPECT_EQ(obs.times, (std::vector<double>{1, 2}));
  EXPECT_EQ(obs.dv, (std::vector<double>{0, 5}));

  const auto flags = *nm::NonmemDataset::from_csv("ID,TIME,DV,EVID,CMT\n1,0,1,2,\n1,1,1,+7,3\n");
  EXPECT_EQ(flags.records[0].mdv, 1);  // EVID 2 without an MDV column
  EXPECT_EQ(flags.records[0].cmt, 0);  // empty CMT cell of a present column
  EXPECT_EQ(flags.records[1].evid, 7);
  EXPECT_TRUE(flags.observation_data().times.empty());
}

TEST(NonmemCsv, SubjectsByFirstAppearanceAndRowsByTime) {
  const auto ds =
      *nm::NonmemDataset::from_csv("ID,TIME,DV\n2,5,1\n1,0,2\n2,1,3\n01,0,4\n2,.,5\n2,nan,6\n2,-nan,7\n2,1,8\n");
  EXPECT_EQ(ds.subject_ids, (std::vector<std::string>{"2", "1", "01"}));
  const nm::ObservationData obs = ds.observation_data();
  // Subject 2: -NaN first, missing TIME as 0, equal times in file order, +NaN last.
  EXPECT_EQ(obs.dv, (std::vector<double>{7, 5, 3, 8, 1, 6, 2, 4}));
  EXPECT_EQ(obs.subject_idx, (std::vector<std::size_t>{0, 0, 0, 0, 0, 0, 1, 2}));
}

// Texts of many blocks are parsed in parallel: the line numbers of messages, the subject order
// and the stable (subject, time) order must be those of one pass over the lines.
TEST(NonmemCsv, LargeTextsEqualOnePassOverTheLines) {
  struct Row {
    std::size_t subject;
    double time, dv;
    bool obs;
  };
  std::vector<Row> rows;
  std::string csv = "ID,TIME,DV,EVID\r\n";
  std::vector<std::string> ids;
  std::size_t line = 1;
  for (std::size_t i = 0; i < 60000; ++i) {
    // Runs of one subject, a subject coming back later, blank, comment and CRLF lines.
    const std::size_t s = (i / 7) % 3000;
    if (s == ids.size()) ids.push_back("S" + std::to_string(s * 7919 % 3001));
    const double time = static_cast<double>((i * 37) % 11);
    const bool obs = i % 5 != 0;
    csv += ids[s] + "," + std::to_string(time) + "," + std::to_string(i) + "," + (obs ? "0" : "1");
    csv += i % 3 == 0 ? "\r\n" : "\n";
    ++line;
    if (i % 1000 == 999) {
      csv += i % 2000 == 999 ? "\n" : "# note\n";
      ++line;
    }
    rows.push_back({s, time, static_cast<double>(i), obs});
  }
  ASSERT_GT(csv.size(), std::size_t{1} << 20);
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rows[a].subject != rows[b].subject ? rows[a].subject < rows[b].subject : rows[a].time < rows[b].time;
  });
  nm::ObservationData want;
  for (std::size_t i : order) {
    if (!rows[i].obs) continue;
    want.times.push_back(rows[i].time);
    want.dv.push_back(rows[i].dv);
    want.subject_idx.push_back(rows[i].subject);
  }
  const auto ds = nm::NonmemDataset::from_csv(csv);
  ASSERT_TRUE(ds) << ds.error().display();
  EXPECT_EQ(ds->subject_ids, ids);
  const nm::ObservationData got = ds->observation_data();
  EXPECT_EQ(got.dv, want.dv);
  EXPECT_EQ(got.times, want.times);
  EXPECT_EQ(got.subject_idx, want.subject_idx);
  const auto direct = nm::observations_from_csv(csv);
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(direct->subject_ids, ids);
  EXPECT_EQ(direct->obs.dv, want.dv);
  EXPECT_EQ(direct->obs.subject_idx, want.subject_idx);

  // The first bad cell in line order is reported, with its physical line number.
  const std::string tail = csv + "S1,1,x,0\n" + csv.substr(csv.find('\n') + 1) + "S1,y,1,0\n";
  EXPECT_EQ(error_of(tail), "Validation error: line " + std::to_string(line + 1) + ": cannot parse DV 'x' as f64");
  std::string early = csv;
  early.insert(csv.find('\n') + 1, "S1,zz,1,0\n");
  EXPECT_EQ(nm::observations_from_csv(early + "S1,1,x,0\n").error().display(),
            "Validation error: line 2: cannot parse TIME 'zz' as f64");
}

TEST(NonmemCsv, NumberText) {
  const std::pair<const char*, double> good[] = {
      {"+1", 1},
      {"1.", 1},
      {".5", 0.5},
      {"-2.5e3", -2500},
      {"1E-2", 0.01},
      {"-inf", -INFINITY},
      {"Infinity", INFINITY},
      {"1e400", INFINITY},
      {"-1e-400", -0.0},
  };
  for (const auto& [s, v] : good) EXPECT_EQ(nm::parse_f64(s), v) << s;
  EXPECT_TRUE(std::isnan(*nm::parse_f64("NaN")));
  for (const char* s : {"", "+", "-", "nan(1)", "+-1", "1e", "e5", "0x10", " 1", "1 ", "1,0", "inf1"})
    EXPECT_FALSE(nm::parse_f64(s)) << s;
  EXPECT_EQ(nm::parse_u8("007"), 7);
  EXPECT_EQ(nm::parse_u8("255"), 255);
  for (const char* s : {"256", "-0", "+", "1.0", "99999999999999999999"}) EXPECT_FALSE(nm::parse_u8(s)) << s;
}

}  // namespace
