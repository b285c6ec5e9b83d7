/*
 * Builds event stores from TTrees in ROOT files and checks the kept rows, the weights and the
 * errors. Each test passes a file, a tree name and expressions for observables, selection, weight
 * and extra weights to from_tree_with_extra_weights, which returns a store together with the extra
 * weight columns. The selection has to cut rows before bounds and weight signs are checked, and
 * several tests depend on that order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inference/unbinned/event_store.hpp"
#include "root/file.hpp"
#include "unbinned_test_util.hpp"

namespace {

using tl_unbinned::event_store::EventStore;
using tl_unbinned::event_store::ObservableSpec;
using tl_unbinned::test::err_of;

// The static opens the file on the first call and keeps it until the program ends, so the returned
// reference stays valid across tests.
const tl_root::RootFile& zmumu() {
  static const auto f = tl_root::RootFile::open(std::string(TL_TEST_DATA_DIR) + "/root/uproot-Zmumu.root");
  EXPECT_TRUE(f.has_value());
  return *f;
}

// A row outside these bounds makes the build fail rather than being dropped, so callers need a
// selection that cuts to the same window.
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

  // Without the cut, the other 2304 - 1926 = 378 entries stay in and break the bounds.
  auto unselected = EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(unselected.has_value());
  EXPECT_EQ(unselected.error().kind(), tl_core::ErrorKind::Validation);
  EXPECT_EQ(unselected.error().message(), "observable 'M' contains values outside bounds (70, 110)");
}

TEST(EventRoot, WeightsAndExpressions) {
  const std::vector<ObservableSpec> obs{ObservableSpec{"pt", "sqrt(px1*px1 + py1*py1)", {0, 1e6}},
                                        ObservableSpec::branch("M", {70, 110})};
  const std::vector<std::string> extras{"Q1 * Q1", "0.5"};
  // Q1 > 0 leaves rows where Q1 is 1, so Q1 * Q1 gives 1. The weight "2" and the extra weight
  // "0.5" read no branch and are repeated for each kept row.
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

  // On the rows kept by Q1 > 0 this gives -1, and the message names the expression at fault.
  const std::vector<std::string> negative{"-Q1"};
  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, "M > 70 && M < 110 && Q1 > 0",
                                                            std::nullopt, negative)),
            "extra weights for expr '-Q1' must be >= 0");
  // Here the cut on Q1 is gone, so rows with Q1 < 0 remain and the main weight fails with the
  // store's general message, which names no expression.
  auto neg_weight = EventStore::from_tree_with_extra_weights(zmumu(), "events", kM, "M > 70 && M < 110", "Q1", {});
  EXPECT_EQ(err_of(neg_weight),
            "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency "
            "weights (w_i >= 0)");
}

// A missing tree or branch carries the kind RootFile. Messages that end in text from a lower layer
// are matched by prefix only.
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
  // A selection that passes nothing is an error here, whereas EventStore::from_columns accepts
  // columns of length zero.
  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(f, "events", kM, "M > 1e9", std::nullopt, {})),
            "selection resulted in 0 events");
  // Constant expressions read no branch, and nothing confirms the tree's count: n stays 0.
  const std::vector<ObservableSpec> constant{ObservableSpec{"c", "1", {0, 2}}};
  EXPECT_EQ(err_of(EventStore::from_tree_with_extra_weights(f, "events", constant, "1", std::nullopt, {})),
            "selection resulted in 0 events");
}

const tl_root::RootFile& hzz() {
  static const auto f = tl_root::RootFile::open(std::string(TL_TEST_DATA_DIR) + "/root/uproot-HZZ-zstd.root");
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(EventRoot, VectorBranchIsNotAScalarColumn) {
  // 2421 entries holding 2773 jet values: read as one column, the offset tables would add
  // "events". Whichever expression reads the branch is named.
  struct Case {
    std::vector<ObservableSpec> obs;
    std::optional<std::string_view> selection, weight;
    std::vector<std::string> extras;
    // reader is the start of the expected message and tells which expression is at fault; branch
    // is the one the message names.
    std::string reader, branch;
  };
  const std::pair<double, double> wide{-1e4, 1e4};
  // The second case reads two branches, and the message names the first, Jet_Px. The last three
  // take NJet as observable, a scalar, so the fault lies in the selection, weight or extra weight.
  const std::vector<Case> cases{
      {{ObservableSpec{"x", "Jet_Px", wide}}, std::nullopt, std::nullopt, {}, "observable 'x'", "Jet_Px"},
      {{ObservableSpec{"pt", "sqrt(Jet_Px*Jet_Px + Jet_Py*Jet_Py)", wide}},
       std::nullopt,
       std::nullopt,
       {},
       "observable 'pt'",
       "Jet_Px"},
      {{ObservableSpec::branch("NJet", wide)}, "Muon_Px > 0", std::nullopt, {}, "selection 'Muon_Px > 0'", "Muon_Px"},
      {{ObservableSpec::branch("NJet", wide)}, std::nullopt, "Jet_E", {}, "weight expression 'Jet_E'", "Jet_E"},
      {{ObservableSpec::branch("NJet", wide)},
       std::nullopt,
       std::nullopt,
       {"1 + Jet_E"},
       "extra weight expression '1 + Jet_E'",
       "Jet_E"},
  };
  for (const auto& c : cases) {
    auto r = EventStore::from_tree_with_extra_weights(hzz(), "events", c.obs, c.selection, c.weight, c.extras);
    ASSERT_FALSE(r.has_value()) << c.reader;
    EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Validation);
    // The first case builds: observable 'x': branch 'Jet_Px' holds a variable number of values per
    // entry; select one element, e.g. Jet_Px[0].
    EXPECT_EQ(r.error().message(), c.reader + ": branch '" + c.branch +
                                       "' holds a variable number of values per entry; select one element, e.g. " +
                                       c.branch + "[0]");
  }
}

TEST(EventRoot, EventCountIsTheTreeEntries) {
  // uproot3: 2421 entries, 118 with an electron, sum(Electron_Px[0]) = -591.8227231502533 (0
  // where there is none).
  const std::vector<ObservableSpec> n{ObservableSpec::branch("NElectron", {0, 100})};
  auto all = EventStore::from_tree_with_extra_weights(hzz(), "events", n, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(all.has_value()) << err_of(all);
  EXPECT_EQ(all->store.n_events(), 2421u);
  // The index turns a variable-length branch into one value per entry. NElectron > 0 drops only
  // entries that would give 0, so the sum over the 118 kept rows equals the sum over all 2421.
  const std::vector<ObservableSpec> first{ObservableSpec{"e", "Electron_Px[0]", {-1e4, 1e4}}};
  auto some = EventStore::from_tree_with_extra_weights(hzz(), "events", first, "NElectron > 0", std::nullopt, {});
  ASSERT_TRUE(some.has_value()) << err_of(some);
  const auto e = *some->store.column("e");
  ASSERT_EQ(e.size(), 118u);
  double total = 0.0;
  for (double v : e) total += v;
  EXPECT_NEAR(total, -591.8227231502533, 1e-9);
}

}  // namespace
