// Edge cases of the files written by tests/fixtures/make_root.py: histogram versions and
// layouts, key lookup rules, tree versions, offset-table layouts, streamed vectors, unsigned
// leaves, malformed counts and the debug lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "root/file.hpp"

namespace {

using tl_root::RootFile;

// Opens the file anew for each caller, so tests share no reader state. The RootFile is moved out
// of the result object, which goes away when the function returns.
RootFile fixture(const std::string& name) {
  auto f = RootFile::open(std::string(TL_TEST_DATA_DIR) + "/root/fixtures/" + name);
  EXPECT_TRUE(f) << name;
  return std::move(*f);
}

TEST(RootFixtureHistograms, VersionsLayoutsAndLookup) {
  RootFile f = fixture("histograms.root");
  // These keys must all read as the same histogram, whatever their version or layout. bin_content
  // holds just the ten bins, the two flow values have fields of their own, and ten bins need
  // eleven edges.
  for (const char* name : {"v1", "v3", "v7", "v8", "extra", "h_ZL", "h_XZ", "h_L4", "h_ZS"}) {
    auto h = f.get_histogram_with_flows(name);
    ASSERT_TRUE(h) << name << ": " << h.error().display();
    EXPECT_EQ(h->bin_content.size(), 10u) << name;
    EXPECT_EQ(h->integral, 55.0) << name;
    EXPECT_EQ(h->underflow, 0.5);
    EXPECT_EQ(h->overflow, 7.0);
    EXPECT_EQ(h->bin_edges.size(), 11u);
  }
  EXPECT_EQ(f.get_histogram("dup")->title, "first");   // cycle 2 wins
  EXPECT_EQ(f.get_histogram("same")->title, "later");  // equal cycles: the later key
  // The semicolon is part of the name looked up here; it is not split off as a cycle number.
  EXPECT_EQ(f.get_histogram("h;1")->title, "literal");
  // Leading, doubled and trailing slashes in a path make no difference.
  EXPECT_EQ(f.get_histogram("/hists//h1/")->title, "in a directory");
  // A missing last part is reported by its own name, while a missing directory, as in the next
  // check, is reported along with the full path. A path of slashes alone has no parts and is shown
  // whole.
  EXPECT_EQ(f.get_histogram("hists/nope").error().display(), "key not found: nope");
  EXPECT_EQ(f.get_histogram("nodir/h").error().display(), "key not found: nodir (in path nodir/h)");
  EXPECT_EQ(f.get_histogram("empty_dir/h").error().display(), "key not found: h");
  EXPECT_EQ(f.get_histogram("///").error().display(), "key not found: ///");
  // No bins: the single edge fXmin and an integral of negative zero.
  auto z = f.get_histogram("zero_bins");
  ASSERT_TRUE(z) << z.error().display();
  EXPECT_EQ(z->bin_edges, std::vector<double>{-2.0});
  // Since -0.0 == 0.0, an equality check would accept either zero; only the sign bit tells them
  // apart.
  EXPECT_TRUE(std::signbit(z->integral));
  // The messages carry the numbers that clash. For bad_cells, 4 bins call for 6 cells with the two
  // flows, but the file says 12.
  const std::pair<const char*, const char*> errors[] = {
      {"neg_bins", "deserialization error: negative fNbins -1 in TAxis"},
      {"bad_count", "deserialization error: TH1D array size 11 != fNcells 12"},
      {"bad_cells", "deserialization error: unexpected fNcells for TH1: n_cells=12 n_bins=4 (expected n_bins+2)"},
      {"v0", "deserialization error: unsupported TH1D version: 0"},
      {"h2", "unsupported class: TH2D"},
  };
  for (const auto& [name, msg] : errors) EXPECT_EQ(f.get_histogram(name).error().display(), msg);
  // Only the kind of error is pinned here, not its text.
  EXPECT_EQ(f.get_histogram("keylen_big").error().kind(), tl_root::RootErrorKind::BufferUnderflow);
}

TEST(RootFixtureHistograms, SumsAndEdges) {
  RootFile f = fixture("histograms.root");
  auto full = f.get_histogram_with_flows("h1d");
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->sumw2);
  // Like the contents, sumw2 covers the ten bins, and the values of the two flow cells are handed
  // out separately.
  EXPECT_EQ(full->sumw2->size(), 10u);
  EXPECT_EQ(*full->underflow_sumw2, 1.0);
  EXPECT_EQ(*full->overflow_sumw2, 14.0);
  // The edge is computed as minimum plus index times width, and the test repeats that arithmetic.
  // 3 * (1.0 / 10) is slightly more than the literal 0.3, so writing 0.3 here would fail.
  EXPECT_EQ(full->bin_edges[3], 0.0 + 3 * (1.0 / 10));
  auto other = f.get_histogram_with_flows("xbins");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->bin_edges, (std::vector<double>{0, 1, 3, 6, 10}));
  // Five edges mean four bins, or six cells with the flows, yet there are just three values. They
  // come back unsplit, and no underflow value is set.
  EXPECT_EQ(*other->sumw2, (std::vector<double>{1, 2, 3}));
  EXPECT_FALSE(other->underflow_sumw2);
  auto fl = f.get_histogram_with_flows("h1f");
  ASSERT_TRUE(fl);
  EXPECT_EQ(fl->bin_edges, (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  // The contents are stored as floats and widened to double, so the value equals 0.1f and not the
  // double 0.1.
  EXPECT_EQ(fl->bin_content[0], static_cast<double>(0.1f));
  EXPECT_FALSE(fl->sumw2);
}

TEST(RootFixtureLayouts, LargeFileAndWideKeys) {
  for (const char* name : {"large.root", "key1001.root", "small.root"}) {
    RootFile f = fixture(name);
    auto h = f.get_histogram("h");
    ASSERT_TRUE(h) << name << ": " << h.error().display();
    EXPECT_EQ(h->integral, 55.0);
    // The name is wrapped in std::string so that the text is compared and not the pointer. Only
    // large.root may report itself as large.
    EXPECT_EQ(f.is_large(), std::string(name) == "large.root");
  }
}

TEST(RootFixtureTrees, BranchesAndShapes) {
  RootFile f = fixture("trees.root");
  auto t = f.get_tree("t");
  ASSERT_TRUE(t) << t.error().display();
  std::vector<std::string> names;
  for (const auto& b : t->branches) names.push_back(b.name);
  // The split element "s" is replaced by its sub-branches; the null, truncated and
  // negative-count elements are skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"x", "u", "jag", "vec", "unsplit", "s.a", "s.b", "s.c", "flags", "three",
                                             "bad31", "clayout"}));
  auto x = f.branch_data(*t, "x");
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)[9], 13.5);
  // On a scalar branch the index 0 is accepted and returns the whole branch; an index of 1 is a
  // type mismatch.
  EXPECT_EQ(*f.branch_data(*t, "x[0]"), *x);
  EXPECT_EQ(f.branch_data(*t, "x[1]").error().display(),
            "type mismatch: indexed access [1] requested for scalar branch 'x'");
  // UInt_t values of 2^31 and more stay positive.
  auto u = f.branch_data(*t, "u");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)[0], 2147483648.0);
  EXPECT_EQ((*u)[9], 2147483657.0);

  auto jag = f.branch_data_jagged(*t, "jag");
  ASSERT_TRUE(jag) << jag.error().display();
  // Entry i holds i % 4 values, namely i, i + 1 and so on, so the offsets begin 0, 0, 1, 3, 6.
  // There is one offset more than there are entries.
  std::vector<std::uint64_t> jag_off = {0};
  std::vector<double> jag_val;
  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k < i % 4; ++k) jag_val.push_back(i + k);
    jag_off.push_back(jag_val.size());
  }
  EXPECT_EQ(jag->offsets, jag_off);
  EXPECT_EQ(jag->values, jag_val);
  auto jag2 = f.branch_data(*t, "jag[2]");
  ASSERT_TRUE(jag2);
  // Entry 3 is {3, 4, 5}, so its element 2 is 5. Entry 2 has just two elements and reads 0.0 there
  // instead of failing.
  EXPECT_EQ((*jag2)[3], 5.0);
  EXPECT_EQ((*jag2)[2], 0.0);

  auto vec = f.branch_data_jagged(*t, "vec");
  ASSERT_TRUE(vec) << vec.error().display();
  EXPECT_EQ(vec->values.size(), 9u);
  EXPECT_EQ(vec->offsets[3] - vec->offsets[2], 2u);
  EXPECT_EQ(vec->values[1], 0.5);
  // Elements of 4 bytes under a class name the reader does not know: the F32 candidate reads it.
  auto unsplit = f.branch_data_jagged(*t, "unsplit");
  ASSERT_TRUE(unsplit) << unsplit.error().display();
  EXPECT_EQ(unsplit->values.size(), 15u);
  EXPECT_EQ(unsplit->values[1], 1.0);
  EXPECT_EQ(unsplit->offsets[2], 3u);
  // A plain bool array whose first entry is four false bytes is not a streamed vector.
  auto flags = f.branch_data_jagged(*t, "flags");
  ASSERT_TRUE(flags) << flags.error().display();
  // Ten entries of four flags each give 40 values, with the second entry starting at offset 4.
  EXPECT_EQ(flags->values.size(), 40u);
  EXPECT_EQ(flags->offsets[1], 4u);

  auto three = f.branch_data_jagged(*t, "three");
  ASSERT_TRUE(three) << three.error().display();
  // The loop includes 10 because ten entries have eleven offsets, the last being the total of 30
  // values.
  for (std::size_t r = 0; r <= 10; ++r) EXPECT_EQ(three->offsets[r], 3 * r);
  auto third = f.branch_data(*t, "three[2]");
  ASSERT_TRUE(third);
  // Element 2 of entry e is the value number 3 * e + 3 of the branch, times 1e300. Such values fit
  // in a double but not in a float.
  for (int e = 0; e < 10; ++e) EXPECT_EQ((*third)[e], 1e300 * (3 * e + 3));
  // An index past the fixed length of three gives zeros for all ten entries, in contrast to the
  // error that the scalar x raises for x[1].
  EXPECT_EQ(*f.branch_data(*t, "three[3]"), std::vector<double>(10, 0.0));
  EXPECT_EQ(f.branch_data_jagged(*t, "bad31").error().display(),
            "deserialization error: branch 'bad31' decoded to 31 values, not divisible by entries=10");
  auto c = f.branch_data_jagged(*t, "clayout");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->values, (std::vector<double>{1, 3, 5, 7, 9}));
  // A sub-branch is addressed by its full dotted name, and this one holds the same values as x.
  EXPECT_EQ(*f.branch_data(*t, "s.b"), *x);
}

TEST(RootFixtureTrees, VersionsCyclesAndErrors) {
  RootFile f = fixture("trees.root");
  for (const char* name : {"v16", "v18", "v19", "v20"}) {
    auto t = f.get_tree(name);
    ASSERT_TRUE(t) << name << ": " << t.error().display();
    ASSERT_EQ(t->branches.size(), 1u) << name;
    EXPECT_EQ(f.branch_data(*t, "x")->at(9), 13.5);
  }
  EXPECT_EQ(f.get_tree("cyc")->entries, 7u);
  EXPECT_EQ(f.get_tree("badtag").error().display(),
            "deserialization error: unexpected tag 0x00010000 in TObjArray at pos 238");
  // The key does exist in the file, so the error names its class instead of reporting a missing
  // key.
  EXPECT_EQ(f.get_tree("h").error().display(), "tree not found: 'h' is TH1D not TTree");
  // Element branches nested 100 deep: the reader follows 64 arrays, skips the element whose
  // sub-branches lie deeper, and the tree still reads.
  auto deep = f.get_tree("deep");
  ASSERT_TRUE(deep) << deep.error().display();
  ASSERT_EQ(deep->branches.size(), 1u);
  EXPECT_EQ(deep->branches[0].name, "d62");
}

TEST(RootFixtureTrees, DebugLines) {
  RootFile f = fixture("trees.root");
  ::unsetenv("TL_ROOT_TTREE_DEBUG");
  // Capturing has to start before the tree is read. Without the variable, the damaged elements of
  // this tree are skipped silently.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.get_tree("t"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::setenv("TL_ROOT_TTREE_DEBUG", "", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(f.get_tree("t"));
  // This call also ends the capture, so the text is kept in a string for the several checks below.
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("TL_ROOT_TTREE_DEBUG");
  // The byte position is left out of the match. Elements 10 and 11 are reported, yet get_tree
  // itself succeeds, as the assertion above requires.
  EXPECT_NE(err.find("[ttree] branch elem[10] NULL at pos="), std::string::npos) << err;
  EXPECT_NE(err.find("[ttree] branch elem[11] TBranch parse failed at pos="), std::string::npos) << err;
  EXPECT_NE(err.find("negative fWriteBasket"), std::string::npos) << err;
}

}  // namespace
