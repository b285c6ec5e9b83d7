#include "workflows/measurement_combine/report/ranking.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace tl_inference::measurement_combine;

std::vector<std::string> order_of(std::vector<RankedItem> items) { return ranked_names(rank_items(std::move(items))); }

TEST(ReportRanking, EqualValuesRankByBytes) {
  // Upper case sorts before lower case, a proper prefix before the longer name.
  EXPECT_EQ(order_of({{"ab", 1.0}, {"a", 1.0}, {"B", 1.0}}), (std::vector<std::string>{"B", "a", "ab"}));
  EXPECT_EQ(order_of({{"beta", 2.0}, {"alpha", 2.0}, {"z", 3.0}}), (std::vector<std::string>{"z", "alpha", "beta"}));
  // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII letter.
  EXPECT_EQ(order_of({{"\xc3\xa9", 1.0}, {"z", 1.0}}), (std::vector<std::string>{"z", "\xc3\xa9"}));
}

TEST(ReportRanking, TotalOrderOfValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan_pos = std::bit_cast<double>(std::uint64_t{0x7ff8000000000000});
  const double nan_neg = std::bit_cast<double>(std::uint64_t{0xfff8000000000000});
  EXPECT_EQ(order_of({{"neg0", -0.0}, {"pos0", 0.0}}), (std::vector<std::string>{"pos0", "neg0"}));
  // Same name: +0.0 still first.
  const auto same = rank_items({{"x", -0.0}, {"x", 0.0}});
  EXPECT_FALSE(std::signbit(same[0].value));
  EXPECT_EQ(order_of({{"m", -inf}, {"a", 1.0}, {"nn", nan_neg}, {"np", nan_pos}, {"i", inf}, {"b", -2.0}}),
            (std::vector<std::string>{"np", "i", "a", "b", "m", "nn"}));
}

TEST(ReportRanking, RepeatedNamesReadTheirLargestRank) {
  const auto ranked = rank_items({{"x", 3.0}, {"x", 2.0}, {"y", 1.0}});
  const RankTable table(ranked);
  EXPECT_EQ(table.rank("x"), 2u);
  EXPECT_EQ(table.rank("y"), 3u);
  EXPECT_EQ(table.rank("absent"), 0u);
}

struct Named {
  std::string name;
  double value;
};

TEST(ReportRanking, RecordRanksAgreeWithTheRankTable) {
  // By position: the repeated x reads its larger rank in each ranking, y is untouched.
  const std::vector<Named> repeated{{"x", 3.0}, {"y", 1.0}, {"x", 2.0}};
  const RecordRanks by_name{std::span<const Named>(repeated)};
  const auto by_value = [](const Named& r) { return r.value; };
  EXPECT_EQ(by_name.rank_by(std::span<const Named>(repeated), by_value), (std::vector<std::uint64_t>{2, 3, 2}));
  EXPECT_EQ(by_name.rank_by(std::span<const Named>(repeated), [](const Named& r) { return -r.value; }),
            (std::vector<std::uint64_t>{3, 1, 3}));
  // Distinct names, ties and signed zeros: the rank of each record is the table's rank of its name.
  std::vector<Named> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({"r" + std::to_string(i), (i % 3 == 0) ? -0.0 : (i % 7) * 0.5});
  const std::span<const Named> view(rows);
  std::vector<RankedItem> items;
  for (const Named& r : rows) items.push_back({r.name, r.value});
  const RankTable table(rank_items(items));
  const auto ranks = RecordRanks(view).rank_by(view, by_value);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(ranks[i], table.rank(rows[i].name)) << rows[i].name;
}

TEST(ReportRanking, InsertionAndMergeSortAgree) {
  // 21 items and more go through the merge sort; the order must match sorting by the rule.
  for (std::size_t n : {5u, 20u, 21u, 64u, 1000u}) {
    std::vector<std::string> names;
    std::vector<RankedItem> items;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) names.push_back("s" + std::to_string((i * 7919) % 97));
    for (std::size_t i = 0; i < n; ++i) items.push_back({names[i], static_cast<double>((i * 31) % 5) - 2.0});
    const auto ranked = rank_items(items);
    ASSERT_EQ(ranked.size(), n);
    for (std::size_t i = 1; i < n; ++i) EXPECT_FALSE(ranks_before(ranked[i], ranked[i - 1])) << n << " at " << i;
  }
}

}  // namespace
