/*
 * Checks that C++ records written as JSON come out byte for byte as expected, in a pretty and a
 * compact layout. Pair and Doc are sample records whose json_record functions list their fields;
 * to_string writes from these lists, and from_str reads text back through the same ones. Exact
 * strings fix the layout, a round trip ties writer to reader, and further tests cover escapes,
 * non-finite numbers and a text of several megabytes.
 */
#include "support/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace wt {

using namespace tl_support::json_read;

struct Pair {
  std::string type;
  std::optional<double> rel;
};
struct Doc {
  std::string name;
  std::vector<double> values;
  std::vector<std::array<double, 2>> bounds;
  bool fixed = false;
  std::optional<Pair> pair;
  std::optional<std::string> version;
  nlohmann::json extra;
};

constexpr auto json_record(tag<Pair>) {
  // An empty rel leaves its key out instead of writing null, so a Pair of "gauss" and nullopt
  // becomes {"type":"gauss"}.
  return record("Pair", field("type", &Pair::type), field("rel", &Pair::rel, omit_empty));
}
constexpr auto json_record(tag<Doc>) {
  // Keys are written in the order of this list, which the expected texts rely on. The version
  // field has no omit_empty flag, so an absent version is still written as null.
  return record("Doc", field("name", &Doc::name), field("values", &Doc::values, optional | omit_empty),
                field("bounds", &Doc::bounds, optional | omit_empty), field("fixed", &Doc::fixed, optional),
                field("pair", &Doc::pair, omit_empty), field("version", &Doc::version),
                field("extra", &Doc::extra, optional));
}

}  // namespace wt

namespace {

using tl_support::json_write::JsonStyle;
using tl_support::json_write::to_string;

TEST(JsonWrite, PrettyAndCompactLayout) {
  wt::Doc d;
  d.name = "n";
  d.values = {1.0, 2.5};
  d.bounds = {{0.0, 10.0}};
  d.pair = wt::Pair{"gauss", std::nullopt};
  // The keys arrive as b, a, c, but nlohmann::json keeps object keys sorted, hence a, b, c in the
  // output. Integers in here stay 1 and -2, while whole doubles in values get a decimal point, as
  // in 1.0.
  d.extra = nlohmann::json::parse(R"({"b": [], "a": {}, "c": [1, -2, 0.5, "x", null, true, {}]})");
  const std::string pretty = to_string(d, JsonStyle::pretty);
  EXPECT_EQ(pretty,
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"values\": [\n"
            "    1.0,\n"
            "    2.5\n"
            "  ],\n"
            "  \"bounds\": [\n"
            "    [\n"
            "      0.0,\n"
            "      10.0\n"
            "    ]\n"
            "  ],\n"
            "  \"fixed\": false,\n"
            "  \"pair\": {\n"
            "    \"type\": \"gauss\"\n"
            "  },\n"
            "  \"version\": null,\n"
            "  \"extra\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [],\n"
            "    \"c\": [\n"
            "      1,\n"
            "      -2,\n"
            "      0.5,\n"
            "      \"x\",\n"
            "      null,\n"
            "      true,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_string(d, JsonStyle::compact),
            R"({"name":"n","values":[1.0,2.5],"bounds":[[0.0,10.0]],"fixed":false,"pair":{"type":"gauss"},)"
            R"("version":null,"extra":{"a":{},"b":[],"c":[1,-2,0.5,"x",null,true,{}]}})");

  // Empty lists flagged omit_empty and absent optionals disappear; the rest stays.
  wt::Doc e;
  EXPECT_EQ(to_string(e, JsonStyle::compact), R"({"name":"","fixed":false,"version":null,"extra":null})");
}

TEST(JsonWrite, RoundTripThroughTheReader) {
  // The text must already be in the writer's own form, with Doc's key order and shortest digits,
  // because the output is compared with it unchanged. The integer 18446744073709551615 would be
  // rounded if it passed through a double.
  const char* text = R"({"name":"n","values":[0.1,-0.0,1e-7],"fixed":true,"pair":{"type":"t","rel":0.25},)"
                     R"("version":"1.0.0","extra":{"k":[18446744073709551615,-9223372036854775808,1e+300]}})";
  auto d = tl_support::json_read::from_str<wt::Doc>(text);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(to_string(*d, JsonStyle::compact), text);
  auto again = tl_support::json_read::from_str<wt::Doc>(to_string(*d, JsonStyle::pretty));
  ASSERT_TRUE(again);
  EXPECT_EQ(to_string(*again, JsonStyle::compact), text);
}

TEST(JsonWrite, StringEscapesAndNonFinite) {
  std::string out;
  // The explicit length of 15 keeps the trailing zero byte, at which a plain C string would end.
  tl_support::json_write::append_quoted(out, std::string("q\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\0", 15));
  EXPECT_EQ(out, std::string("\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\""));

  std::vector<double> v = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), -0.0, 0.0};
  EXPECT_EQ(to_string(v, JsonStyle::compact), "[null,null,null,-0.0,0.0]");
  EXPECT_EQ(to_string(std::vector<double>{}, JsonStyle::pretty), "[]");
}

}  // namespace

// A text of several MB passes through every regrowth of the buffer (twofold, then fourfold)
// and keeps each byte written before it.
TEST(JsonWrite, LargeTextKeepsEveryByte) {
  std::vector<std::string> names;
  std::string expected = "[";
  for (int i = 0; i < 400'000; ++i) {
    // The product is formed in long long because 399999 * 7919 = 3167592081 exceeds a 32-bit int.
    names.push_back("name-" + std::to_string(i * 7919LL % 1'000'003));
    expected += (i ? ",\"" : "\"") + names.back() + "\"";
  }
  expected += "]";
  const std::string out = to_string(names, JsonStyle::compact);
  ASSERT_GT(out.size(), std::size_t{5} << 20);
  EXPECT_EQ(out, expected);
}
