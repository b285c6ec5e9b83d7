/*
 * Opens one ROOT fixture twice, through the reader and through the import's histogram source, and
 * compares the two answers key by key. Keys that fail count as much as keys that resolve, since
 * the error text has to match too.
 */
#include <gtest/gtest.h>

#include <string>

#include "root/file.hpp"
#include "translate/histfactory/histogram_source.hpp"

namespace {

namespace hf = tl_translate::histfactory;

// The import's indexed lookup answers exactly as RootFile::get_histogram does.
TEST(RootHistogramSource, AgreesWithTheReader) {
  const std::string path = std::string(TL_TEST_DATA_DIR) + "/root/fixtures/histograms.root";
  auto file = tl_root::RootFile::open(path);
  ASSERT_TRUE(file) << file.error().display();
  auto source = hf::root_histogram_files().open(path);
  ASSERT_TRUE(source) << source.error().message();
  for (const char* key : {"h1d", "xbins", "hists/h1", "/hists//h1", "dup", "same", "nope", "nope/h1", "h1d/x",
                          "hists/nope", "", "/", "h2", "tree"}) {
    SCOPED_TRACE(key);
    const auto want = file->get_histogram(key);
    const auto got = (*source)->get_histogram(key);
    // Must be an assertion: the branches below read a value or an error from both results on the
    // strength of this one flag.
    ASSERT_EQ(want.has_value(), got.has_value());
    if (want) {
      EXPECT_EQ(got->bin_edges, want->bin_edges);
      EXPECT_EQ(got->bin_content, want->bin_content);
      EXPECT_EQ(got->sumw2, want->sumw2);
    } else {
      // The source's message carries the reader's full displayed text, prefix included.
      EXPECT_EQ(got.error().message(), want.error().display());
    }
  }
  const auto missing = hf::root_histogram_files().open("/nonexistent/file.root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), tl_root::RootFile::open("/nonexistent/file.root").error().display());
}

}  // namespace
