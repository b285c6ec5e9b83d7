#include <gtest/gtest.h>

#include <string>

#include "inference/unbinned/event_store.hpp"
#include "root/file.hpp"
#include "unbinned_test_util.hpp"

namespace {

using tl_unbinned::event_store::EventStore;
using tl_unbinned::event_store::ObservableSpec;
using tl_unbinned::test::err_of;

const tl_root::RootFile& zmumu() {
  static const auto f = tl_root::RootFile::open(std::string(TL_TEST_DATA_DIR) + "/root/uproot-Zmumu.root");
  EXPECT_TRUE(f.has_value());
  return *f;
}

const std::vector<ObservableSpec> kM{ObservableSpec::branch("M", {70, 110})};

TEST(EventRoot, SelectionKeepsTheZWindow) {
  // 1926 of 2304 entries; first values decoded independently from the baskets.
  auto r = EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, "M >= 70 && M <= 110", std::nullopt, {});
  ASSERT_TRUE(r.has_value()) << err_of(r);
  const auto m = *r->store.column("M");
  ASSERT_EQ(m.size(), 1926u);
  EXPECT_NEAR(m[0], 82.4626915551, 1e-9);
  EXPECT_NEAR(m[1], 83.6262040052, 1e-9);
  EXPECT_NEAR(m[2], 83.3084646667, 1e-9);
  EXPECT_FALSE(r->store.weights().has_value());
  EXPECT_TRUE(r->extra_weights.empty());

  auto unselected = EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(unselected.has_value());
  EXPECT_EQ(unselected.error().kind(), tl_core::ErrorKind::Validation);
  EXPECT_EQ(unselected.error().message(), "observable 'M' contains values outside bounds (70, 110)");
}

TEST(EventRoot, WeightsAndExpressions) {
  const std::vector<ObservableSpec> obs{ObservableSpec{"pt", "sqrt(px1*px1 + py1*py1)", {0, 1e6}},
                                        ObservableSpec::branch("M", {70, 110})};
  const std::vector<std::string> extras{"Q1 * Q1", "0.5"};
  auto r = EventStore::from_tree_with_extra_weights(zmumu(), "events", obs, "M > 70 && M < 110 && Q1 > 0", "2", extras);
  ASSERT_TRUE(r.has_value()) << err_of(r);
  const std::size_t n = r->store.n_events();
  ASSERT_GT(n, 0u);
  EXPECT_EQ(r->store.observable_names(), (std::vector<std::string>{"pt", "M"}));
  const auto weights = *r->store.weights();
  for (double w : weights) EXPECT_EQ(w, 2.0);
  ASSERT_EQ(r->extra_weights.size(), 2u);
  for (double w : r->extra_weights[0]) EXPECT_EQ(w, 1.0);
  EXPECT_EQ(r->extra_weights[1], std::vector<double>(n, 0.5));

  const std::vector<std::string> negative{"-Q1"};
  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, "M > 70 && M < 110 && Q1 > 0",
                                                            std::nullopt, negative)),
            "extra weights for expr '-Q1' must be >= 0");
  auto neg_weight = EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, "M > 70 && M < 110", "Q1", {});
  EXPECT_EQ(err_of(neg_weight),
            "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency "
            "weights (w_i >= 0)");
}

TEST(EventRoot, FailureMessages) {
  const auto& f = zmumu();
  auto tree = EventStore::from_tree_with_extra_weights(f, "nope", kM, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().kind(), tl_core::ErrorKind::RootFile);
  EXPECT_EQ(tree.error().message().rfind("failed to load TTree 'nope': ", 0), 0u) << tree.error().message();

  const std::vector<ObservableSpec> missing{ObservableSpec::branch("nope", {0, 1})};
  auto branch = EventStore::from_tree_with_extra_weights(f, "events", missing, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().kind(), tl_core::ErrorKind::RootFile);
  EXPECT_EQ(branch.error().message(), "failed to read branch 'nope' from 'events': branch not found: nope");

  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(f, "events", {}, std::nullopt, std::nullopt, {})),
            "EventStore.from_tree_with_extra_weights requires observables");
  const std::string bad = err_of(EventStore::from_tree_with_extra_weights(f, "events", kM, "M >", std::nullopt, {}));
  EXPECT_EQ(bad.rfind("failed to compile selection 'M >': ", 0), 0u) << bad;
  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(f, "events", kM, "M > 1e9", std::nullopt, {})),
            "selection resulted in 0 events");
  // A constant selection reads no branch; with no other scalar branch n stays 0.
  const std::vector<ObservableSpec> constant{ObservableSpec{"c", "1", {0, 2}}};
  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(f, "events", constant, "1", std::nullopt, {})),
            "selection resulted in 0 events");
}

}  // namespace
