#include "workflows/pharmacometrics/nonmem.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
