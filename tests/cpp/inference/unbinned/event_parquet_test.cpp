/*
 * Checks how Parquet files of events become event stores, read whole or by channel. Fixture files
 * go through read_event_parquet or read_event_parquet_channel, and the result is compared with
 * values worked out from the row formulas below, or its error with the expected message.
 * Observables come from the caller's list if there is one, else from the file's metadata, else
 * from its float columns, and the second test takes these sources in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "inference/unbinned/event_parquet.hpp"
#include "unbinned_test_util.hpp"

namespace {

using namespace tl_unbinned::event_parquet;
using tl_unbinned::event_store::Bounds;
using tl_unbinned::test::err_of;

// Files written by parquet-wasm (tests/data/unbinned/make_fixtures.mjs): ten rows, row i in
// channel bkg when i % 3 == 1, else sig; x = 0.5 + i (sig) or 5 + i / 10 (bkg), y = -i,
// _weight = 1 + i / 4 (sig) or 0.5 (bkg); metadata x in [0, 10].
std::string data(const char* name) { return std::string(TL_TEST_DATA_DIR) + "/unbinned/" + name; }

// An absent column gives an empty vector, so the comparison fails cleanly instead of dereferencing
// an empty optional.
std::vector<double> col(const EventStore& s, const char* name) {
  auto c = s.column(name);
  return c ? std::vector<double>(c->begin(), c->end()) : std::vector<double>{};
}

TEST(EventParquet, ChannelRowsInFileOrder) {
  auto sig = read_event_parquet_channel(data("events.parquet"), std::nullopt, "sig");
  ASSERT_TRUE(sig.has_value()) << err_of(sig);
  EXPECT_EQ(sig->observable_names(), (std::vector<std::string>{"x"}));
  EXPECT_EQ(sig->bounds("x"), (Bounds{0, 10}));
  // Rows 0, 2, 3, 5, 6, 8 and 9 are sig; row 2, for example, gives x = 2.5 and weight 1 + 2/4 =
  // 1.5. Values and weights must keep the same row order.
  EXPECT_EQ(col(*sig, "x"), (std::vector<double>{0.5, 2.5, 3.5, 5.5, 6.5, 8.5, 9.5}));
  EXPECT_EQ(std::vector<double>(sig->weights()->begin(), sig->weights()->end()),
            (std::vector<double>{1, 1.5, 1.75, 2.25, 2.5, 3, 3.25}));
  auto bkg = read_event_parquet_channel(data("events.parquet"), std::nullopt, "bkg");
  ASSERT_TRUE(bkg.has_value()) << err_of(bkg);
  EXPECT_EQ(col(*bkg, "x"), (std::vector<double>{5.1, 5.4, 5.7}));

  // Channel names match exactly, with no trimming, so a leading space makes another name. The
  // message lists the names sorted, bkg first, although row 0 is sig.
  EXPECT_EQ(err_of(read_event_parquet_channel(data("events.parquet"), std::nullopt, " sig")),
            "requested channel=' sig' not found in Parquet file; available channels: [\"bkg\", \"sig\"]");
  // A name of whitespace alone counts as empty, beyond ASCII blanks too, and gets its own message
  // instead of the not-found one.
  EXPECT_EQ(err_of(read_event_parquet_channel(data("events.parquet"), std::nullopt, " \t\xe3\x80\x80")),
            "channel must be non-empty");
  // Every channel's store is built: a negative bkg weight fails a sig request too.
  EXPECT_EQ(err_of(read_event_parquet_channel(data("events_neg_bkg.parquet"), std::nullopt, "sig")),
            "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency "
            "weights (w_i >= 0)");
}

TEST(EventParquet, ObservablesFromCallerMetadataOrFloatColumns) {
  auto all = read_event_parquet(data("events.parquet"), std::nullopt);
  ASSERT_TRUE(all.has_value()) << err_of(all);
  EXPECT_EQ(all->n_events(), 10u);
  EXPECT_EQ(all->observable_names(), (std::vector<std::string>{"x"}));

  // With no metadata the float columns x and y both become observables with infinite bounds, while
  // _weight still serves as the weights.
  auto nometa = read_event_parquet(data("events_nometa.parquet"), std::nullopt);
  ASSERT_TRUE(nometa.has_value()) << err_of(nometa);
  EXPECT_EQ(nometa->observable_names(), (std::vector<std::string>{"x", "y"}));
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(nometa->bounds("y"), (Bounds{-inf, inf}));
  EXPECT_TRUE(nometa->weights().has_value());

  // A caller list (even empty) is used as given and the metadata is not read.
  const std::vector<ObservableSpec> y{ObservableSpec::branch("y", {-9, 0})};
  // The bounds just hold y = -i, with row 9 on the lower end. Reading the metadata would fail, as
  // FileFaults shows for the same file.
  auto given = read_event_parquet(data("events_bad_meta.parquet"), std::span<const ObservableSpec>(y));
  ASSERT_TRUE(given.has_value()) << err_of(given);
  EXPECT_EQ(col(*given, "y")[9], -9.0);
  // An empty span is still a value, unlike nullopt, so x from the metadata does not fill in.
  EXPECT_EQ(err_of(read_event_parquet(data("events.parquet"), std::span<const ObservableSpec>())),
            "no observable columns found in RecordBatch");
  const std::vector<ObservableSpec> ch{ObservableSpec::branch("_channel", {0, 1})};
  // _channel stays reserved: listed as an observable it counts as missing, although the file holds
  // it.
  EXPECT_EQ(err_of(read_event_parquet_channel(data("events.parquet"), std::span<const ObservableSpec>(ch), "sig")),
            "missing observable column '_channel' in RecordBatch");
  const std::vector<ObservableSpec> tight{ObservableSpec::branch("x", {0, 5})};
  EXPECT_EQ(err_of(read_event_parquet(data("events.parquet"), std::span<const ObservableSpec>(tight))),
            "observable 'x' contains values outside bounds (0, 5)");
}

TEST(EventParquet, FileFaults) {
  // An empty metadata list is an error, not a cue to fall back to the float columns as absent
  // metadata is.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"events_f32.parquet", "column 'x' has type Float32, expected Float64"},
      {"events_null_x.parquet", "column 'x' contains null values"},
      {"events_null_weight.parquet", "column '_weight' contains null values"},
      {"events_int_channel.parquet", "column '_channel' has type Int64, expected Utf8/LargeUtf8"},
      {"events_empty_meta.parquet", "no observable columns found in RecordBatch"},
      {"events_empty.parquet", "Parquet file contains no data"},
  };
  for (const auto& [file, message] : cases) {
    auto r = read_event_parquet_channel(data(file), std::nullopt, "sig");
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
    EXPECT_EQ(r.error().message(), message) << file;
  }
  // rfind from position 0 tests for a prefix only, which leaves the detail after it open.
  const std::string bad = err_of(read_event_parquet(data("events_bad_meta.parquet"), std::nullopt));
  EXPECT_EQ(bad.rfind("invalid talvoris.observables metadata: ", 0), 0u) << bad;
  const std::string missing = err_of(read_event_parquet(data("no_such_file.parquet"), std::nullopt));
  EXPECT_EQ(missing.rfind("failed to open " + data("no_such_file.parquet") + ": ", 0), 0u) << missing;
  EXPECT_EQ(err_of(read_event_parquet_channel(data("../arrow/t_plain.parquet"), std::nullopt, "sig")),
            "Parquet file has no '_channel' column; cannot select channel='sig'");
  EXPECT_EQ(err_of(event_stores_from_record_batches({}, std::nullopt, "__default")), "no RecordBatches provided");
}

}  // namespace
