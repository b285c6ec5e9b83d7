// Trees and branches of real files: the six Zmumu twins (one per codec), the HZZ jagged
// branches and the sample files of four tree versions. Reference values were computed with
// uproot3 (a pure-Python reader) and numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "root/branch_reader.hpp"
#include "root/file.hpp"

namespace {

using tl_root::RootFile;

// TL_TEST_DATA_DIR is a string macro set at compile time; the ROOT samples sit in its "root"
// folder, and a name may itself hold a subfolder, as "fixtures/trees.root" does.
std::string data_path(const std::string& name) { return std::string(TL_TEST_DATA_DIR) + "/root/" + name; }

RootFile open_or_die(const std::string& name) {
  auto f = RootFile::open(data_path(name));
  EXPECT_TRUE(f.has_value()) << name << ": " << (f ? "" : f.error().display());
  return std::move(*f);
}

// numpy's pairwise summation, so that sums compare exactly with numbers numpy computed.
double pairwise(const double* a, std::size_t n) {
  // Short runs are added from left to right. The order of additions is part of the result, since
  // rounding makes floating-point addition depend on it.
  if (n < 8) {
    double r = 0.0;
    for (std::size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  // Up to 128 numbers go into eight running sums, where r[j] takes elements j, j + 8, j + 16 and
  // so on.
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    // This stops at the last full group of eight. With n = 20 it runs once, for i = 8, and
    // elements 16 to 19 are left for the tail loop.
    for (; i < n - n % 8; i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    // The brackets fix the order in which the eight sums are joined. Another grouping could change
    // the last bits and break the exact comparisons in the tests below.
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  // The split point is half of n rounded down to a multiple of 8, so 171 values split into 80 and
  // 91. This branch has n > 128, so n2 is at least 64 and the recursion always ends. The 2304
  // Zmumu values halve down to runs of 72.
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

double sum(const std::vector<double>& v) { return pairwise(v.data(), v.size()); }

TEST(RootTree, ZmumuTwinsAgreeBitForBit) {
  const std::vector<std::string> names = {"Type", "Run", "Event", "E1",  "px1", "py1", "pz1",  "pt1",  "eta1", "phi1",
                                          "Q1",   "E2",  "px2",   "py2", "pz2", "pt2", "eta2", "phi2", "Q2",   "M"};
  std::vector<double> reference;
  for (const char* file : {"uproot-Zmumu.root", "uproot-Zmumu-uncompressed.root", "uproot-Zmumu-zlib.root",
                           "uproot-Zmumu-lzma.root", "uproot-Zmumu-lz4.root", "uproot-Zmumu-zstd.root"}) {
    SCOPED_TRACE(file);
    RootFile f = open_or_die(file);
    auto t = f.get_tree("events");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->name, "events");
    EXPECT_EQ(t->entries, 2304u);
    std::vector<std::string> got;
    for (const auto& b : t->branches) got.push_back(b.name);
    EXPECT_EQ(got, names);
    auto m = f.branch_data(*t, "M");
    ASSERT_TRUE(m) << m.error().display();
    // The size must be settled before the memcmp below, which reads as many bytes as the reference
    // holds.
    ASSERT_EQ(m->size(), 2304u);
    // The first file in the list fills the reference, and the later ones are compared with it. The
    // sum and the count therefore need checking only once.
    if (reference.empty()) {
      reference = *m;
      EXPECT_EQ(sum(reference), 184794.47122814777);
      EXPECT_EQ(std::count_if(reference.begin(), reference.end(), [](double x) { return x >= 70 && x <= 110; }), 1926);
    } else {
      // Comparing bytes is stricter than ==, because 0.0 and -0.0 count as different and a NaN
      // matches only the same bit pattern.
      EXPECT_EQ(std::memcmp(m->data(), reference.data(), reference.size() * sizeof(double)), 0);
    }
    // A second read comes from the basket cache and is the same.
    auto again = f.branch_data(*t, "M");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
  }
}

TEST(RootTree, HzzJaggedElectrons) {
  RootFile f = open_or_die("uproot-HZZ-zstd.root");
  auto t = f.get_tree("events");
  ASSERT_TRUE(t) << t.error().display();
  auto px = f.branch_data_jagged(*t, "Electron_Px");
  ASSERT_TRUE(px) << px.error().display();
  EXPECT_EQ(px->values.size(), 171u);
  EXPECT_EQ(sum(px->values), -808.9062318205833);
  auto n = f.branch_data(*t, "NElectron");
  ASSERT_TRUE(n) << n.error().display();
  // Row r owns values[offsets[r]] up to but not including values[offsets[r + 1]], so there is one
  // more offset than there are rows.
  ASSERT_EQ(px->offsets.size(), n->size() + 1);
  // branch_data returns each leaf type as double, so the row length is converted before it is
  // compared with the count branch.
  for (std::size_t r = 0; r < n->size(); ++r) EXPECT_EQ(double(px->offsets[r + 1] - px->offsets[r]), (*n)[r]);
  // An index suffix picks one element per row and gives a flat column with one number for each
  // row.
  auto first = f.branch_data(*t, "Electron_Px[0]");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(sum(*first), -591.8227231502533);
  std::size_t zeros = 0;
  for (std::size_t r = 0; r < n->size(); ++r) {
    // A row too short for the index yields 0.0 instead of being dropped, which keeps the column
    // aligned with the other branches. The count of such rows shows that this case really occurs
    // in the file.
    if ((*n)[r] == 0) {
      EXPECT_EQ((*first)[r], 0.0);
      ++zeros;
    }
  }
  EXPECT_EQ(zeros, 2303u);
  // An explicit plus sign is accepted in the index, while a minus sign, a space or an empty index
  // is refused in the next test.
  EXPECT_EQ(*f.branch_data(*t, "Electron_Px[+0]"), *first);
  // Bool elements decode to 0 or 1 only.
  auto id = f.branch_data_jagged(*t, "Jet_ID");
  ASSERT_TRUE(id) << id.error().display();
  for (double v : id->values) EXPECT_TRUE(v == 0.0 || v == 1.0);
}

TEST(RootTree, BranchNameErrors) {
  RootFile f = open_or_die("uproot-HZZ-zstd.root");
  auto t = f.get_tree("events");
  ASSERT_TRUE(t);
  // None of these parses as a name with an index, or names a branch, so the whole text is looked
  // up and repeated in the error.
  for (const char* bad : {"Electron_Px[-1]", "Electron_Px[]", "[2]", "Electron_Px[ 2]", "nothing"}) {
    auto r = f.branch_data(*t, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("branch not found: ") + bad);
  }
  // Here the index is well formed, so it is split off first and the error names only the part
  // before the bracket.
  EXPECT_EQ(f.branch_data(*t, "nojet[2]").error().display(), "branch not found: nojet");
  // The jagged reader takes no index suffix. Even a valid one is treated as part of the branch
  // name.
  EXPECT_EQ(f.branch_data_jagged(*t, "Electron_Px[0]").error().display(), "branch not found: Electron_Px[0]");
}

TEST(RootTree, TreeLookupErrors) {
  RootFile f = open_or_die("uproot-hepdata-example.root");
  // A key that exists but holds another class is reported with that class, unlike a missing key.
  // TNtuple is refused too, although in ROOT it derives from TTree.
  EXPECT_EQ(f.get_tree("hpx").error().display(), "tree not found: 'hpx' is TH1F not TTree");
  EXPECT_EQ(f.get_tree("ntuple").error().display(), "tree not found: 'ntuple' is TNtuple not TTree");
  EXPECT_EQ(f.get_tree("absent").error().display(), "tree not found: absent");
}

TEST(RootTree, EmptyTree) {
  RootFile f = open_or_die("uproot-empty.root");
  auto keys = f.top_keys();
  ASSERT_TRUE(keys);
  ASSERT_FALSE(keys->empty());
  auto t = f.get_tree((*keys)[0].name);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->entries, 0u);
  for (const auto& b : t->branches) {
    auto j = f.branch_data_jagged(*t, b.name);
    ASSERT_TRUE(j) << b.name << ": " << j.error().display();
    EXPECT_TRUE(j->values.empty());
    // With zero rows the rule of one more offset than rows still holds, so the result is a single
    // 0 and not an empty vector.
    EXPECT_EQ(j->offsets, std::vector<std::uint64_t>{0});
  }
}

// The sample files hold the same 30 entries written by four versions of the format (tree
// versions 16, 18, 19 and 20): the same branches decode to the same numbers.
TEST(RootTree, SampleFilesAcrossVersions) {
  std::vector<std::string> ref_names;
  std::vector<std::vector<double>> ref_values;
  for (const char* file : {"uproot-sample-5.23.02-uncompressed.root", "uproot-sample-5.26.00-uncompressed.root",
                           "uproot-sample-6.08.04-uncompressed.root", "uproot-sample-6.14.00-uncompressed.root",
                           "uproot-sample-6.20.04-lz4.root"}) {
    SCOPED_TRACE(file);
    RootFile f = open_or_die(file);
    auto t = f.get_tree("sample");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->entries, 30u);
    std::vector<std::string> names;
    std::vector<std::vector<double>> values;
    for (const auto& b : t->branches) {
      names.push_back(b.name);
      auto j = f.branch_data_jagged(*t, b.name);
      // The name has already been recorded, so the list of names still covers "str". Its result is
      // neither checked nor stored in the values.
      if (b.name == "str") continue;
      ASSERT_TRUE(j) << b.name << ": " << j.error().display();
      // Branches with one number per entry also come back in jagged form, with 30 + 1 offsets.
      EXPECT_EQ(j->offsets.size(), 31u) << b.name;
      values.push_back(j->values);
    }
    if (ref_names.empty()) {
      ref_names = names;
      ref_values = values;
    } else {
      EXPECT_EQ(names, ref_names);
      EXPECT_EQ(values, ref_values);
    }
    auto i4 = f.branch_data(*t, "i4");
    ASSERT_TRUE(i4);
    EXPECT_EQ(i4->front(), -15.0);
    EXPECT_EQ(i4->back(), 14.0);
    // Unsigned leaves stay unsigned: u4 runs over 0..29 with no wrap to negative numbers.
    auto u4 = f.branch_data(*t, "u4");
    ASSERT_TRUE(u4);
    for (double v : *u4) EXPECT_GE(v, 0.0);
  }
}

TEST(RootTree, ConcurrentReadersShareOneCache) {
  RootFile f = open_or_die("uproot-Zmumu-zstd.root");
  auto t = f.get_tree("events");
  ASSERT_TRUE(t);
  const auto ref = *f.branch_data(*t, "px1");
  // The vector has its full size before any thread starts, so each thread writes to its own
  // element and nothing is reallocated meanwhile.
  std::vector<std::vector<double>> got(8);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    // k is captured by value because the loop changes it while the threads run. The file and the
    // tree are shared by reference.
    threads.emplace_back([&, k] { got[k] = *f.branch_data(*t, "px1"); });
  }
  // All threads must be joined before got is read, as nothing else orders their writes before the
  // comparison.
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, ref);
}

}  // namespace

namespace {

// Reads every branch of every tree in every way; damaged input may fail anywhere, but only
// with an error value.
void read_everything(const tl_root::RootFile& f) {
  auto keys = f.top_keys();
  if (!keys) return;
  for (const auto& k : *keys) {
    (void)f.get_histogram_with_flows(k.name);
    auto t = f.get_tree(k.name);
    // An unreadable tree, or a key of another class, is no failure here; the walk goes on to the
    // next key.
    if (!t) continue;
    for (const auto& b : t->branches) {
      (void)f.branch_data(*t, b.name);
      (void)f.branch_data(*t, b.name + "[1]");
      auto j = f.branch_data_jagged(*t, b.name);
      if (j) {
        // Damaged input may still decode, but whatever is returned must be consistent: the last
        // offset equals the number of values, so no row points past the end.
        EXPECT_EQ(j->offsets.back(), j->values.size());
      }
    }
  }
}

// The vector decoding loops against the element-by-element one, bit for bit: every element
// type, runs of 0 to 13 elements (vector bodies and scalar tails), trailing bytes that do not
// fill an element, and bytes that spell NaNs, infinities, signed zeros and extreme integers.
TEST(RootBranchDecode, RunsMatchElementByElement) {
  using tl_root::tree::LeafType;
  namespace br = tl_root::branch_reader;
  // The fixed seed gives the same baskets in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const std::vector<std::vector<std::uint8_t>> patterns = {{0x7F, 0xF8, 0, 0, 0, 0, 0, 1},
                                                           {0xFF, 0xF0, 0, 0, 0, 0, 0, 0},
                                                           {0x80, 0, 0, 0, 0, 0, 0, 0},
                                                           {0x7F, 0xC0, 0, 1, 0x7F, 0x80, 0, 0},
                                                           {0x80, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},
                                                           {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}};
  for (LeafType t : {LeafType::F32, LeafType::F64, LeafType::I32, LeafType::I64, LeafType::U32, LeafType::U64,
                     LeafType::I16, LeafType::U16, LeafType::I8, LeafType::U8, LeafType::Bool}) {
    const std::size_t w = tl_root::tree::leaf_width(t);
    std::vector<tl_root::cache::Basket> baskets;
    for (std::size_t n = 0; n <= 13; ++n) {
      // Adds 0 to w - 1 spare bytes after the n elements. With w = 4 and n = 3 the basket has 12
      // to 15 bytes, and still three elements.
      std::vector<std::uint8_t> b(n * w + rng() % w);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      // The patterns land on multiples of 8. A step of 8 or 16 leaves random bytes between some of
      // them, so special and ordinary values meet in one run.
      for (std::size_t k = 0; k + 8 <= b.size(); k += 8 * (1 + rng() % 2)) {
        const auto& p = patterns[rng() % patterns.size()];
        std::copy(p.begin(), p.end(), b.begin() + static_cast<std::ptrdiff_t>(k));
      }
      baskets.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(b)));
    }
    const std::vector<double> got = br::decode_as_f64(baskets, t);
    std::size_t k = 0;
    for (const auto& b : baskets) {
      // k runs on across the baskets because the decoder joins them into one vector. The loop
      // condition leaves out a partial element at the end of a basket, which the decoder must skip
      // too.
      for (std::size_t pos = 0; pos + w <= b->size(); pos += w, ++k) {
        ASSERT_LT(k, got.size());
        const double want = br::decode_one_f64(b->data(), pos, t);
        // The bits are compared because a NaN is unequal to itself under ==, and == would also let
        // a lost sign of zero pass.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want))
            << tl_root::tree::leaf_type_name(t) << " element " << k;
      }
    }
    // Catches surplus elements at the end. Runs of 0 to 13 add up to 91 elements for each type.
    EXPECT_EQ(k, got.size());
  }
}

TEST(RootDamaged, TruncatedAndFlippedCopies) {
  for (const char* name :
       {"uproot-Zmumu-zstd.root", "uproot-HZZ-zstd.root", "uproot-sample-6.20.04-lz4.root", "fixtures/trees.root"}) {
    std::FILE* fp = std::fopen(data_path(name).c_str(), "rb");
    ASSERT_NE(fp, nullptr) << name;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(fp);
    std::mt19937_64 rng(std::hash<std::string>{}(name));
    for (int trial = 0; trial < 60; ++trial) {
      std::vector<std::uint8_t> copy = bytes;
      // Of the 60 trials, 20 cut the file short and 40 overwrite bytes in place.
      if (trial % 3 == 0) {
        // The remainder is always below the old size, so at least one byte is lost, and the copy
        // may even be empty.
        copy.resize(rng() % copy.size());
      } else {
        // Overwrites 1 to 16 positions with random bytes. A position can be drawn twice, or
        // receive the value it already had.
        for (int k = 0, flips = 1 + static_cast<int>(rng() % 16); k < flips; ++k) copy[rng() % copy.size()] = rng();
      }
      auto f = tl_root::RootFile::from_datasource(tl_root::DataSource(std::move(copy)), name);
      if (f) read_everything(*f);
    }
  }
}

}  // namespace
