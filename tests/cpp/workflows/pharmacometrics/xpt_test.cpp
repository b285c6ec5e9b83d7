/*
 * Checks the conversion between native doubles and IBM hexadecimal floating point, the XPT writer
 * and reader built on it, the step that turns a dataset into dosing and observation records, and
 * the block decoder for large members. Most cases build a small dataset with num and chr, turn it
 * into bytes through write, and then look at single 80-byte records, read the bytes back, or
 * damage them first. Refusals are compared as whole messages, so rewording an error or reordering
 * the checks behind it changes what these tests expect.
 */
#include "workflows/pharmacometrics/xpt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "workflows/pharmacometrics/xpt_to_nonmem.hpp"

namespace {

namespace xp = tl_inference::xpt;

// High nibble first, so the eight bytes give 16 uppercase digits in stored order: 0x41, 0x10
// begins "4110".
std::string hex(const std::array<std::uint8_t, 8>& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t x : b) s += {digits[x >> 4], digits[x & 15]};
  return s;
}

// The two empty strings leave the label and format blank; a test that needs them sets them
// afterwards. The length is the stored width in bytes, and below 8 it drops the low bytes of the
// number.
xp::XptVariable num(std::string name, std::uint64_t length = 8) {
  return {std::move(name), "", "", length, xp::XptVarType::Numeric};
}
xp::XptVariable chr(std::string name, std::uint64_t length) {
  return {std::move(name), "", "", length, xp::XptVarType::Character};
}

// A refusal is recorded as a failure and yields an empty vector, so the calling test runs on.
// gtest evaluates the streamed message only when the expectation fails, hence r.error() is not
// reached on success.
std::vector<std::uint8_t> write(const std::vector<xp::XptDataset>& ds) {
  auto r = xp::write_xpt_bytes(ds);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::vector<std::uint8_t>{};
}

// Records count from zero and no bound is checked: the buffer must hold at least 80 * (i + 1)
// bytes.
std::string record(const std::vector<std::uint8_t>& b, std::size_t i) {
  return std::string(reinterpret_cast<const char*>(b.data()) + 80 * i, 80);
}

// Success maps to "ok", so an input that is accepted by mistake shows up as a plain text mismatch.
std::string read_error(const std::vector<std::uint8_t>& b) {
  const auto r = xp::read_xpt_bytes(b);
  return r ? std::string("ok") : r.error().display();
}

TEST(Ibm, WorkedValuesAndExactRoundTrip) {
  // The first byte is the sign bit and a power of 16 biased by 64; the rest is a fraction below 1.
  // 1.0 is 16^1 * 1/16, giving 41 and 10. 118.625 is hex 76.A, so 16^2 * 0.76A with the sign set
  // gives C2 76 A0.
  EXPECT_EQ(hex(xp::ieee_to_ibm(1.0)), "4110000000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(-118.625)), "C276A00000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(0.1)), "401999999999999A");
  EXPECT_EQ(hex(xp::ieee_to_ibm(100.0)), "4264000000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(0.0)), "0000000000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(-0.0)), "0000000000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(NAN)), "2E00000000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(-INFINITY)), "AE00000000000000");
  // The format ends just below 16^63, about 7.24e75, and its smallest normalized magnitude is
  // 16^-65, about 5.4e-79. Values beyond either end get the same code as NaN, with the sign bit
  // kept.
  EXPECT_EQ(hex(xp::ieee_to_ibm(1e76)), "2E00000000000000");
  EXPECT_EQ(hex(xp::ieee_to_ibm(-1e-79)), "AE00000000000000");
  std::mt19937_64 gen(7);
  // With the factor below, which stays under 1.2, magnitudes run from 1e-78 to about 1.2e75 and so
  // stay inside the format's range. There a normalized fraction has at most three leading zero
  // bits in 56, which leaves room for all 53 bits of a double, so equality can be exact.
  std::uniform_real_distribution<double> exponent(-78.0, 75.0);
  for (int i = 0; i < 20000; ++i) {
    const double x = (i % 2 ? -1 : 1) * std::pow(10.0, exponent(gen)) * (1.0 + 1e-5 * i);
    const auto b = xp::ieee_to_ibm(x);
    EXPECT_EQ(xp::ibm_to_ieee(b.data()), x);
  }
  // 56 significant bits read back truncated to 53.
  const std::uint8_t full[8] = {0x41, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The bytes stand for 16 * (1 - 2^-56). Rounding to nearest would give 16.0, so this value tells
  // truncation from rounding.
  EXPECT_EQ(xp::ibm_to_ieee(full), 16.0 * (1.0 - std::ldexp(1.0, -53)));
}

// The writer's in-place pass over native doubles gives the bytes of ieee_to_ibm, the missing
// and out-of-range codes included.
TEST(Ibm, InPlacePassEqualsCellEncoding) {
  // Besides ordinary numbers the list holds signed zeros and NaNs, a subnormal, and the edges of
  // the range: 0x1p-260 is 16^-65, the smallest normalized value, and 0x1.fffffffffffffp251 is the
  // last double below 16^63.
  const std::vector<double> xs = {1.0,
                                  -118.625,
                                  0.1,
                                  0.0,
                                  -0.0,
                                  NAN,
                                  -NAN,
                                  INFINITY,
                                  -INFINITY,
                                  1e76,
                                  -1e-79,
                                  5e-324,
                                  1e-300,
                                  -7.2e75,
                                  0x1p-260,
                                  0x1p-257,
                                  0x1.fffffffffffffp251,
                                  -3.0e-78,
                                  123456.789};
  // Each row is 10 bytes with its double at offset 1, so the cells are mostly unaligned and the
  // stride differs from the cell size. That is why values go in and out through memcpy and memcmp.
  std::vector<std::uint8_t> rows(xs.size() * 10);
  for (std::size_t r = 0; r < xs.size(); ++r) std::memcpy(rows.data() + 10 * r + 1, &xs[r], 8);
  const std::size_t offsets[] = {1};
  xp::ibm_in_place(rows.data(), xs.size(), 10, offsets);
  for (std::size_t r = 0; r < xs.size(); ++r) {
    const auto want = xp::ieee_to_ibm(xs[r]);
    EXPECT_EQ(std::memcmp(rows.data() + 10 * r + 1, want.data(), 8), 0) << xs[r];
  }
  // 16^-65 is 16^-64 * 1/16: the biased exponent is 0 and the fraction starts with hex digit 1, so
  // a zero first byte does not mean the value is zero.
  EXPECT_EQ(hex(xp::ieee_to_ibm(0x1p-260)), "0010000000000000");
}

TEST(XptWriter, PublishedRecordLayout) {
  // With no datasets only the three 80-byte records of the file header remain.
  EXPECT_EQ(write({}).size(), 240u);
  xp::XptDataset ds{"DS", "A label", {num("A"), chr("B", 3), num("C", 4)}, {{1.0, std::string("xyzuvw"), 1.5}}};
  const std::vector<std::uint8_t> b = write({ds});
  // The stamp is compared with a fixed text, so the writer's output must not depend on the clock.
  EXPECT_EQ(record(b, 1).substr(64), "01JAN26:00:00:00");
  EXPECT_EQ(record(b, 3).substr(0, 48), "HEADER RECORD*******MEMBER  HEADER RECORD!!!!!!!");
  EXPECT_EQ(record(b, 4), "HEADER RECORD*******DSCRPTR HEADER RECORD!!!!!!!000000000000000000000000000000  ");
  EXPECT_EQ(record(b, 5).substr(8, 8), "DS      ");
  EXPECT_EQ(record(b, 5).substr(64), "01JAN26:00:00:00");
  EXPECT_EQ(record(b, 6).substr(32, 40), "A label" + std::string(33, ' '));
  EXPECT_EQ(record(b, 7).substr(54, 4), "0003");
  // 3 namestrs of 140 bytes padded to 480, then the observation header.
  const std::uint8_t* ns = b.data() + 640;
  // Offsets add up the stored lengths before each variable: 0, then 8 for A, then 8 + 3 for B.
  const int offsets[] = {0, 8, 11};
  // Both fields are big-endian: bytes 6 and 7 hold the variable's number counted from 1, bytes 84
  // to 87 its offset in the row.
  for (int i = 0; i < 3; ++i, ns += 140) {
    EXPECT_EQ(ns[6] * 256 + ns[7], i + 1);
    EXPECT_EQ((ns[84] << 24) | (ns[85] << 16) | (ns[86] << 8) | ns[87], offsets[i]);
  }
  EXPECT_EQ(record(b, 14).substr(20, 8), "OBS     ");
  const std::string obs = record(b, 15);
  EXPECT_EQ(obs.substr(8, 3), "xyz");                                // character values cut to their length
  // The length is given explicitly because the expected bytes contain zeros, at which a plain
  // literal would end.
  EXPECT_EQ(obs.substr(11, 4), std::string("\x41\x18\x00\x00", 4));  // first 4 IBM bytes of 1.5
  // Eight records before the namestrs, six for them, the observation header, and one record for
  // the 15-byte row padded to 80.
  EXPECT_EQ(b.size(), 80u * 16);
}

TEST(XptWriter, RefusesWhatCannotBeWritten) {
  // error() is taken without a test for success, so each dataset passed here has to be one the
  // writer refuses.
  const auto err = [](xp::XptDataset ds) { return xp::write_xpt_bytes({&ds, 1}).error().display(); };
  EXPECT_EQ(err({"D", "", {num("A"), chr("B", 2)}, {{1.0}}}),
            "Validation error: row 0 has 1 values but 2 variables defined");
  EXPECT_EQ(err({"D", "", {num("A"), chr("B", 2)}, {{1.0, 2.0}}}),
            "Validation error: type mismatch at row 0 col 1: value is Numeric(2.0) but variable 'B' is Character");
  EXPECT_EQ(err({"D", "", {num("A")}, {{std::string("x")}}}),
            "Validation error: type mismatch at row 0 col 0: value is Character(\"x\") but variable 'A' is Numeric");
  // The length cases carry no rows: the limits apply to the variable's definition, whatever data
  // follows.
  EXPECT_EQ(err({"D", "", {num("N1", 1)}, {}}),
            "Validation error: variable 'N1': numeric length must be between 2 and 8, got 1");
  EXPECT_EQ(err({"D", "", {num("N9", 9)}, {}}),
            "Validation error: variable 'N9': numeric length must be between 2 and 8, got 9");
  EXPECT_EQ(err({"D", "", {chr("C", 65536)}, {}}),
            "Validation error: variable 'C': character length must be between 1 and 65535, got 65536");
  EXPECT_EQ(err({"D", "", {chr("E", 0)}, {}}),
            "Validation error: variable 'E': character length must be between 1 and 65535, got 0");
  // The variable count is written as four digits, as in "0003" above, so 9999 is the largest that
  // fits.
  xp::XptDataset wide{"W", "", std::vector<xp::XptVariable>(10000, num("X")), {}};
  EXPECT_EQ(err(wide), "Validation error: dataset 'W': at most 9999 variables can be written, got 10000");
}

TEST(XptReader, RoundTripKeepsRowsOfZerosAndTextThatLooksLikeHeaders) {
  const std::string header_text = "HEADER RECORD*******MEMBER  HEADER RECORD";
  // ZEROS has 24 bytes of rows, then 56 blanks up to the record end, room for seven more 8-byte
  // rows. The reader must drop those blanks yet keep the rows of zero bytes before them.
  std::vector<xp::XptDataset> in = {
      {"ONE", "first", {num("A"), chr("T", 80), num("S", 3)}, {}},
      {"ZEROS", "", {num("Z")}, {{1.0}, {0.0}, {0.0}}},
  };
  in[0].variables[0].label = "Value";
  in[0].variables[0].format = "BEST12.";
  in[0].data = {{0.1, std::string("a  "), 1.5},
                {xp::XptMissing{}, header_text, xp::XptMissing{}},
                {-118.625, xp::XptMissing{}, 0.0},
                {0.0, std::string(""), 0.0}};
  const auto out = *xp::read_xpt_bytes(write(in));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "ONE");
  EXPECT_EQ(out[0].label, "first");
  EXPECT_EQ(out[0].variables[0].label, "Value");
  EXPECT_EQ(out[0].variables[0].format, "BEST12.");
  EXPECT_EQ(out[0].variables[2].length, 3u);
  ASSERT_EQ(out[0].data.size(), 4u);
  EXPECT_EQ(out[0].data[0][0], xp::XptValue(0.1));
  // Cells are padded with blanks, so trailing blanks of a value cannot be told from padding and
  // are lost.
  EXPECT_EQ(out[0].data[0][1], xp::XptValue(std::string("a")));
  // 1.5 needs only the bytes 41 18, so it survives a 3-byte cell exactly.
  EXPECT_EQ(out[0].data[0][2], xp::XptValue(1.5));
  EXPECT_EQ(out[0].data[1][1], xp::XptValue(header_text));
  EXPECT_EQ(out[0].data[1][2], xp::XptValue(xp::XptMissing{}));
  // Character cells have no separate missing code: a missing text comes back as an empty string,
  // while a missing number stays missing.
  EXPECT_EQ(out[0].data[2][1], xp::XptValue(std::string()));
  EXPECT_EQ(out[0].data[3][0], xp::XptValue(0.0));
  EXPECT_EQ(out[1].data, (std::vector<std::vector<xp::XptValue>>{{1.0}, {0.0}, {0.0}}));
}

TEST(XptReader, Failures) {
  xp::XptDataset ds{"D", "", {num("A")}, {{1.0}}};
  // Each later case starts again from these bytes. The member header is at 240, the descriptor
  // header at 320, the namestr header at 560 and the single namestr at 640.
  const std::vector<std::uint8_t> good = write({ds});
  std::vector<std::uint8_t> b;

  EXPECT_EQ(read_error(std::vector<std::uint8_t>(100, ' ')),
            "Validation error: not a valid SAS Transport file: expected library header, got \"" + std::string(40, ' ') +
                "\"");
  // Two whole records fit in 200 bytes; the third starts at 160 and has only 40 left.
  EXPECT_EQ(read_error({good.begin(), good.begin() + 200}),
            "Validation error: unexpected end of file at offset 160 (need 80 bytes, have 40)");
  // A member without its descriptor header (the record that follows it is the member record).
  b = good;
  b.erase(b.begin() + 320, b.begin() + 400);
  EXPECT_EQ(read_error(b),
            "Validation error: expected descriptor header, got \"SAS     D       SASDATA 9.4     X64_10HO\"");
  b = good;
  // The count occupies columns 54 to 57 of the record at 560, so this turns "0001" into "0x01".
  b[560 + 55] = 'x';
  EXPECT_EQ(read_error(b), "Validation error: cannot parse variable count from namestr header: \"0x01\"");
  b = good;
  b[641] = 3;
  EXPECT_EQ(read_error(b), "Validation error: unknown variable type 3 in namestr");
  b = good;
  // The low byte of the namestr's length field, which turns 8 into 1; the reader applies the
  // writer's limits.
  b[645] = 1;
  EXPECT_EQ(read_error(b), "Validation error: variable 'A': numeric length must be between 2 and 8, got 1");
  // One namestr takes 140 bytes, but the block is padded to whole records, so 160 are needed.
  b = {good.begin(), good.begin() + 680};
  EXPECT_EQ(read_error(b), "Validation error: truncated namestr block: need 160 bytes at offset 640, have 40");
  b = good;
  b[240] = 'X';
  EXPECT_EQ(read_error(b),
            "Validation error: expected member header at offset 240, got \"XEADER RECORD*******MEMBER  HEADER RECOR\"");
  // A blank record where a member header would be ends the file.
  b = write({});
  b.insert(b.end(), 80, ' ');
  EXPECT_TRUE(xp::read_xpt_bytes(b)->empty());
}

TEST(XptToNonmem, ColumnDetectionAndCells) {
  const xp::XptValue M = xp::XptMissing{};
  xp::XptDataset ds{
      "ADPC", "", {chr("usubjid", 8), num("ID"), num("aval"), num("atptn"), num("DOSE"), num("EVID")}, {}};
  ds.data = {
      {std::string("S1"), 9.0, 1.0, 2.0, 0.0, 1.7},   // EVID 1: a dose row
      {std::string("S1"), 9.0, 2.0, 1.0, 0.0, -3.0},  // EVID 0
      {std::string("S2"), 9.0, 3.0, 1.0, 100.0, M},   // missing EVID: DOSE > 0 gives 1
      {std::string("S2"), 9.0, M, 2.0, 0.0, 300.0},   // EVID 255
      {std::string("S3"), 9.0, 4.0, M, M, 0.0},       // missing time 0, missing DV 0
  };
  // Column names match in any case here, and usubjid wins over ID, whose constant 9 would have
  // merged the subjects.
  const auto r = *xp::xpt_to_nonmem(ds);
  EXPECT_EQ(r.subject_ids, (std::vector<std::string>{"S1", "S2", "S3"}));
  // Rows are ordered by time within a subject: S1's second row, at time 1, comes before its first,
  // at time 2. EVID is cut to a whole number and held to 0..255, so -3 gives 0, 1.7 gives 1 and
  // 300 gives 255.
  EXPECT_EQ(r.records[0].evid, 0);
  EXPECT_EQ(r.records[1].evid, 1);
  EXPECT_EQ(r.records[3].evid, 255);
  EXPECT_EQ(r.records[3].mdv, 1);
  const auto obs = r.observation_data();
  // Only the records with EVID 0 remain: S1 at time 1 and S3.
  EXPECT_EQ(obs.dv, (std::vector<double>{2.0, 4.0}));

  xp::XptDataset numeric_ids{"D", "", {num("SUBJID"), num("DV"), chr("ATPT", 4), num("ATPTN")}, {}};
  numeric_ids.data = {{1.0, 5.0, std::string("abc"), 7.0}, {M, 6.0, std::string("2.5"), 7.0}};
  const auto n = *xp::xpt_to_nonmem(numeric_ids);
  EXPECT_EQ(n.subject_ids, (std::vector<std::string>{"1", "."}));
  // "abc" is not a number and gives time 0; had ATPTN been used, both times would be 7.
  EXPECT_EQ(n.observation_data().times, (std::vector<double>{0.0, 2.5}));  // ATPT preferred to ATPTN
}

TEST(XptToNonmem, Refusals) {
  using V = xp::XptValue;
  const auto err = [](xp::XptDataset ds) { return xp::xpt_to_nonmem(ds).error().display(); };
  // The checks run in the order subject, dependent variable, time, rows. Each of these four
  // datasets passes the checks before the one it is meant to fail.
  EXPECT_EQ(err({"D", "", {}, {}}), "Validation error: no subject ID column found (expected USUBJID, SUBJID, or ID)");
  EXPECT_EQ(err({"D", "", {num("ID"), num("TIME")}, {}}),
            "Validation error: no dependent variable column found (expected AVAL, DV, or STRESN)");
  EXPECT_EQ(err({"D", "", {num("ID"), num("DV")}, {}}),
            "Validation error: no time column found (expected TIME, ATPT, ATPTN, or VISITNUM)");
  EXPECT_EQ(err({"D", "", {num("ID"), num("DV"), num("TIME")}, {}}), "Validation error: no data records found");
  EXPECT_EQ(err({"D", "", {chr("ID", 8), num("DV"), num("TIME")}, {{V{std::string("A,1")}, 1.0, 2.0}}}),
            "Validation error: row 0: subject ID cannot be written as a CSV field: \"A,1\"");
  // A number in the character ID column is accepted in row 0, so the message names row 1, counted
  // from zero.
  EXPECT_EQ(
      err({"D", "", {chr("ID", 8), num("DV"), num("TIME")}, {{1.0, 1.0, 0.0}, {V{std::string(" #7")}, 1.0, 2.0}}}),
      "Validation error: row 1: subject ID cannot be written as a CSV field: \" #7\"");
  // The line break appears escaped in the message, which therefore stays on one line.
  EXPECT_EQ(err({"D", "", {chr("ID", 8), num("DV"), num("TIME")}, {{V{std::string("a\nb")}, 1.0, 2.0}}}),
            "Validation error: row 0: subject ID cannot be written as a CSV field: \"a\\nb\"");
  EXPECT_EQ(err({"D", "", {num("ID"), num("DV"), num("TIME")}, {{1.0, 1.0}}}), "Validation error: row 0 has 2 values");
}

// Large members are decoded in blocks on the pool while the caller reads them: every block,
// taken in any order, holds what the cells decode to one by one.
TEST(Xpt, BlockDecoderEqualsCellByCellDecoding) {
  xp::XptDataset ds{"D", "", {num("A"), chr("ID", 5), num("B", 3)}, {}};
  std::mt19937_64 rng(7);
  std::normal_distribution<double> z;
  // The extra 17 rows make the row count differ from a whole number of twelve blocks, so the tail
  // is covered too.
  const std::size_t n = 12 * xp::CellDecoder::kBlockRows + 17;
  for (std::size_t r = 0; r < n; ++r) {
    const bool missing = rng() % 10 == 0;
    // Five neighbouring rows share an ID and each third row is blank, which mixes repeats with
    // changes: rows 1 and 2 both hold "S0", row 3 is blank.
    ds.data.push_back({missing ? xp::XptValue(xp::XptMissing{}) : xp::XptValue(z(rng)),
                       r % 3 == 0 ? xp::XptValue(xp::XptMissing{}) : xp::XptValue("S" + std::to_string(r / 5)),
                       xp::XptValue(z(rng) * 1e3)});
  }
  const std::vector<std::uint8_t> bytes = write({ds});
  const auto members = xp::scan_xpt_bytes(bytes);
  ASSERT_TRUE(members) << members.error().display();
  const xp::XptMemberView& m = (*members)[0];
  ASSERT_EQ(m.n_rows, n);
  for (const bool backwards : {false, true}) {
    // A new decoder for each direction, so the backward pass cannot find blocks already decoded by
    // the forward one.
    xp::CellDecoder cells(m);
    ASSERT_EQ(cells.numeric_vars().size(), 2u);
    const std::size_t blocks = (n + xp::CellDecoder::kBlockRows - 1) / xp::CellDecoder::kBlockRows;
    // numbers() and repeats() are read only after each block has been waited for, since the pool
    // may still be filling them before that.
    for (std::size_t k = 0; k < blocks; ++k) cells.wait_block(backwards ? blocks - 1 - k : k);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t j = cells.numeric_vars()[k];
        // The expected value comes from the stored cell, not from the generated number, because B
        // keeps only 3 bytes of it.
        const auto want = xp::decode_numeric(m.cell(r, j), m.variables[j].length);
        // Only the numeric variables are stored, row by row: with A and B, row r holds entries 2r
        // and 2r + 1.
        const double got = cells.numbers()[r * 2 + k];
        if (want) {
          // Comparing bits rather than values also tells 0.0 from -0.0.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(*want)) << r;
        } else {
          ASSERT_TRUE(std::isnan(got)) << r;
        }
      }
      // A repeat means the same five stored bytes as the row above. Row 0 has none above it, and
      // the first row of a later block is compared with the last row of the block before, whatever
      // order the blocks are taken in.
      const bool same = r > 0 && std::memcmp(m.cell(r, 1), m.cell(r - 1, 1), 5) == 0;
      ASSERT_EQ(cells.repeats()[r] != 0, same) << r;
    }
  }
  // A decoder dropped before its blocks are read waits for its tasks.
  {
    const xp::CellDecoder unused(m);
  }
}

}  // namespace
