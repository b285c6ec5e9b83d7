#include "support/json_read.hpp"

#include "support/number_edge_tokens.hpp"
#include "support/pool.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rt {

using namespace tl_support::json_read;

struct Inner {
  double x = 0.0;
  std::optional<std::string> label;
};
struct Outer {
  std::string name;
  std::vector<Inner> items;
  bool flag = false;
  nlohmann::json extra;
};
struct Strict {
  std::string a;
};
struct Pairs {
  std::vector<std::array<double, 2>> bounds;
  std::uint64_t count = 0;
};
// An optional field between required ones: an array form may end before it, not after.
struct Gapped {
  std::string a;
  std::optional<double> b;
  std::optional<double> c;
  std::string d;
};

constexpr auto json_record(tag<Inner>) { return record("Inner", field("x", &Inner::x), field("label", &Inner::label)); }
constexpr auto json_record(tag<Outer>) {
  return record("Outer", field("name", &Outer::name), field("items", &Outer::items),
                field("flag", &Outer::flag, optional), field("extra", &Outer::extra, optional));
}
constexpr auto json_record(tag<Strict>) { return strict_record("Strict", field("a", &Strict::a)); }
constexpr auto json_record(tag<Gapped>) {
  return record("Gapped", field("a", &Gapped::a), field("b", &Gapped::b), field("c", &Gapped::c),
                field("d", &Gapped::d));
}
constexpr auto json_record(tag<Pairs>) {
  return record("Pairs", field("bounds", &Pairs::bounds, optional), field("count", &Pairs::count, optional));
}

}  // namespace rt

namespace {

using namespace tl_support::json_read;

template <class T>
std::string err(std::string_view text) {
  auto r = from_str<T>(text);
  return r ? std::string("<ok>") : r.error().text();
}

TEST(JsonRead, ObjectAndArrayForms) {
  auto a = from_str<rt::Outer>(R"({"extra": {"k": [1]}, "items": [{"x": 1, "label": "l", "zz": [1, {"q": null}]}],
                                   "name": "n", "unknown": {"a": [true, false, null]}})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name, "n");
  ASSERT_EQ(a->items.size(), 1u);
  EXPECT_EQ(a->items[0].x, 1.0);
  EXPECT_EQ(a->items[0].label, "l");
  EXPECT_FALSE(a->flag);
  EXPECT_EQ(a->extra, nlohmann::json::parse(R"({"k":[1]})"));

  // Array form, trailing optional fields left out; a null optional reads as absent.
  auto b = from_str<rt::Outer>(R"(["n", [[1.5], {"x": 2, "label": null}, [3, "m"]], true])");
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->items.size(), 3u);
  EXPECT_EQ(b->items[0].x, 1.5);
  EXPECT_FALSE(b->items[1].label.has_value());
  EXPECT_EQ(b->items[2].label, "m");
  EXPECT_TRUE(b->flag);
  EXPECT_TRUE(b->extra.is_null());
}

TEST(JsonRead, ShortArrayFormsReportTheElementsGiven) {
  // Whether the array stops before or after the optional fields, the count is of what is there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "invalid length 0"},
      {R"(["x"])", "invalid length 1"},
      {R"(["x", 1])", "invalid length 2"},
      {R"(["x", 1, null])", "invalid length 3"},
  };
  for (const auto& [text, length] : cases) {
    SCOPED_TRACE(text);
    const std::string want = length + ", expected struct Gapped with 4 elements";
    EXPECT_EQ(err<rt::Gapped>(text).rfind(want + " at line 1 column ", 0), 0u) << err<rt::Gapped>(text);
    rt::Gapped g;
    std::string msg;
    EXPECT_FALSE(read_from_value(nlohmann::json::parse(text), g, msg));
    EXPECT_EQ(msg, want);
  }
  EXPECT_EQ(err<rt::Gapped>(R"(["x", 1, null, "y"])"), "<ok>");
}

// Messages and positions: the line counts from 1, the column is the number of bytes of the
// line consumed when the fault is detected (0 at the start of a line).
TEST(JsonRead, ErrorTable) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"items":[]})", "missing field `name` at line 1 column 12"},
      {"{\n  \"items\": []\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b","items":[]})", "duplicate field `name` at line 1 column 18"},
      {R"([])", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 4 elements at line 1 column 5"},
      {R"(["a", [], true, null, 5])", "trailing characters at line 1 column 23"},
      {R"({"name": 1, "items": []})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"name": -7, "items": []})", "invalid type: integer `-7`, expected a string at line 1 column 11"},
      {R"({"name": 2.50, "items": []})", "invalid type: floating point `2.5`, expected a string at line 1 column 13"},
      {R"({"name": true, "items": []})", "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"name":"a","items":[{"x":"1"}]})", "invalid type: string \"1\", expected f64 at line 1 column 29"},
      {R"({"name":"a","items":[{"x":null}]})", "invalid type: null, expected f64 at line 1 column 30"},
      {R"({"name":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
      {R"({"name":"a","items":[[]]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 23"},
      {R"({"name":"a","items":["q"]})", "invalid type: string \"q\", expected struct Inner at line 1 column 24"},
      {R"({"name":"a","items":[], "flag": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 33"},
      {R"({"name":"a","items":[]} x)", "trailing characters at line 1 column 25"},
      {R"({"name":"a","items":[]} {})", "trailing characters at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"name":"a","items":[)", "EOF while parsing a list at line 1 column 21"},
      {R"({"name":"a",)", "EOF while parsing a value at line 1 column 12"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a","items":[{"x":1,}]})", "trailing comma at line 1 column 29"},
      {R"({"name":"a","items":[{"x":1},]})", "trailing comma at line 1 column 30"},
      {R"({"name":"a" "items":[]})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a","items":[{"x":1} {}]})", "expected `,` or `]` at line 1 column 30"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":x})", "expected value at line 1 column 9"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
      {R"({"name":"\ud800x"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\udc00"})", "invalid unicode code point at line 1 column 15"},
      {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"name":"a","items":[{"x":1e999}]})", "number out of range at line 1 column 31"},
      {R"({"name":"a","items":[{"x":-}]})", "invalid number at line 1 column 28"},
      {R"({"name":"a","items":[{"x":1.}]})", "invalid number at line 1 column 29"},
      {R"({"name":"a","items":[{"x":1e+}]})", "invalid number at line 1 column 30"},
      {R"({"name":"a","items":[{"x":01}]})", "expected `,` or `}` at line 1 column 28"},
      {R"(5)", "invalid type: integer `5`, expected struct Outer at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<rt::Outer>(c.text), c.message) << c.text;

  EXPECT_EQ(err<rt::Strict>(R"({"a":"x","b":1})"), "unknown field `b`, expected `a` at line 1 column 12");
  EXPECT_EQ(err<rt::Pairs>(R"({"bounds":[[0,1],[2]]})"),
            "invalid length 1, expected an array of length 2 at line 1 column 20");
  EXPECT_EQ(err<rt::Pairs>(R"({"bounds":[[0,1,2]]})"), "trailing characters at line 1 column 17");
  EXPECT_EQ(err<rt::Pairs>(R"({"bounds":[5]})"),
            "invalid type: integer `5`, expected an array of length 2 at line 1 column 12");
  EXPECT_EQ(err<rt::Pairs>(R"({"count":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 11");
  EXPECT_EQ(err<rt::Pairs>(R"({"count":2.5})"), "invalid type: floating point `2.5`, expected u64 at line 1 column 12");
}

TEST(JsonRead, VariantNames) {
  const std::string_view names[] = {"none", "outer", "left_outer"};
  Parser p(R"("outer")");
  std::size_t idx = 9;
  ASSERT_TRUE(p.read_variant(names, idx));
  EXPECT_EQ(idx, 1u);
  Parser q(R"("Outer")");
  EXPECT_FALSE(q.read_variant(names, idx));
  EXPECT_EQ(q.error().text(),
            "unknown variant `Outer`, expected one of `none`, `outer`, `left_outer` at line 1 column 7");
  Parser r("3");
  EXPECT_FALSE(r.read_variant(std::span(names, 2), idx));
  EXPECT_EQ(r.error().text(), "invalid type: integer `3`, expected variant identifier at line 1 column 1");
}

TEST(JsonRead, DepthLimit) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_generic(nested(kMaxDepth)));
  auto deep = parse_generic(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");
  // Far beyond the limit: an error, never a stack overflow. The enclosing object counts as
  // one level.
  EXPECT_EQ(err<rt::Outer>(R"({"name":"a","items":[],"extra":)" + std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 159");
  // The value of an unknown key is skipped at any depth, uncounted, but must be well-formed.
  const std::string unknown = R"({"name":"a","items":[],"zzz":)";
  EXPECT_TRUE(from_str<rt::Outer>(unknown + nested(200000) + "}"));
  EXPECT_EQ(err<rt::Outer>(unknown + std::string(100000, '{')), "key must be a string at line 1 column 31");
  EXPECT_EQ(err<rt::Outer>(unknown + std::string(200000, '[')), "EOF while parsing a list at line 1 column 200029");
  EXPECT_EQ(err<rt::Outer>(unknown + "[[1]}]}"), "expected `,` or `]` at line 1 column 34");
  // Skips asked for by name still count their levels.
  const std::string deep_text = nested(kMaxDepth + 1);
  Parser counted(deep_text);
  EXPECT_FALSE(counted.skip_value());
  EXPECT_EQ(counted.error().text(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRead, GenericNumbersAndKeys) {
  auto v = parse_generic(R"({"b": 1, "a": 2.0, "c": -3, "d": -0, "e": 18446744073709551615,
      "f": 18446744073709551616, "g": -9223372036854775808, "h": -9223372036854775809,
      "B": 1E2, "é": 0, "a": 5})");
  ASSERT_TRUE(v) << v.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, e] : v->items()) keys.push_back(k);
  // Ascending byte order; the repeated "a" keeps the later value.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "c", "d", "e", "f", "g", "h", "é"}));
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_EQ((*v)["a"].get<std::uint64_t>(), 5u);
  EXPECT_TRUE((*v)["c"].is_number_integer() && !(*v)["c"].is_number_unsigned());
  EXPECT_TRUE((*v)["d"].is_number_float());
  EXPECT_TRUE(std::signbit((*v)["d"].get<double>()));
  EXPECT_EQ((*v)["e"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_EQ((*v)["f"].get<double>(), 18446744073709551616.0);
  EXPECT_EQ((*v)["g"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE((*v)["h"].is_number_float());
  EXPECT_TRUE((*v)["B"].is_number_float());
  EXPECT_EQ((*v)["B"].get<double>(), 100.0);
}

TEST(JsonRead, FloatsAndStrings) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"300", 300.0},
      {"3e2", 300.0},
      {"-0", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"123456789012345678", 1.2345678901234568e17},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"18446744073709551617", 18446744073709551616.0},
      {"0.000001", 1e-6},
  };
  for (const auto& c : cases) {
    auto r = from_str<double>(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
    EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.text;
  }
  auto s = from_str<std::string>(R"("q\"b\\s\/\b\f\n\r\t\u00e9\ud83d\ude00é")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "q\"b\\s/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(err<std::string>("\"a\\u0041\tb\""),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9");
}

// Number texts of every shape (short, long, exponents near the exact-power range and far
// beyond it) convert to the correctly rounded double, as std::from_chars does.
TEST(JsonRead, NumbersMatchCorrectRounding) {
  std::mt19937_64 gen(99);
  std::uniform_int_distribution<int> ndig(1, 24), pick(0, 9), expo(-340, 320);
  for (int i = 0; i < 200000; ++i) {
    std::string t = (i % 3 == 0) ? "-" : "";
    const int n = ndig(gen);
    std::string digits;
    for (int j = 0; j < n; ++j) digits += static_cast<char>('0' + pick(gen));
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    const int point = std::uniform_int_distribution<int>(0, static_cast<int>(digits.size()))(gen);
    t += point == 0
             ? "0." + digits
             : digits.substr(0, point) + (point < static_cast<int>(digits.size()) ? "." + digits.substr(point) : "");
    if (i % 2) t += "e" + std::to_string(i % 4 == 1 ? expo(gen) : expo(gen) / 12);
    double want = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), want);
    auto got = from_str<double>(t);
    if (r.ec == std::errc::result_out_of_range) {
      if (got) {
        EXPECT_EQ(*got, 0.0) << t;  // underflow reads as zero, overflow fails
      }
      continue;
    }
    ASSERT_TRUE(got) << t << " " << got.error().text();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want)) << t;
    auto generic = parse_generic(t);
    ASSERT_TRUE(generic);
    if (generic->is_number_float()) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(generic->get<double>()), std::bit_cast<std::uint64_t>(want)) << t;
    }
  }
}

// Tokens of 17 to 19 significant digits at and next to the halfway points between neighbouring
// doubles, and the shortest texts of random doubles, across the scales that the short-token
// conversion and the wide one cover: the same bits as std::from_chars, in a list and alone.
TEST(JsonRead, LongSignificandsNearRoundingBoundaries) {
  std::mt19937_64 gen(7);
  std::uniform_int_distribution<int> expo(-110, 90);
  std::vector<std::string> tokens;
  for (int i = 0; i < 60000; ++i) {
    const double x = std::ldexp(std::uniform_real_distribution<double>(1.0, 2.0)(gen), expo(gen) * 3);
    const double up = std::nextafter(x, INFINITY);
    char buf[64];
    for (const int digits : {17, 18, 19, 20}) {
      // The midpoint in long double holds far more digits than are printed: the printed
      // token sits just above or below it.
      const long double mid = (static_cast<long double>(x) + static_cast<long double>(up)) / 2;
      std::snprintf(buf, sizeof buf, "%.*Le", digits - 1, mid);
      tokens.emplace_back(buf);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, i % 2 ? -x : x);
    tokens.emplace_back(buf, r.ptr);
    std::snprintf(buf, sizeof buf, "%.18e", x);
    tokens.emplace_back(buf);
    std::snprintf(buf, sizeof buf, "%.19g", up);
    tokens.emplace_back(buf);
  }
  std::string list = "[";
  for (const std::string& t : tokens) list += (list.size() > 1 ? "," : "") + t;
  list += "]";
  auto all = from_str<std::vector<double>>(list);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    double want = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), want);
    ASSERT_EQ(r.ec, std::errc()) << t;
    ASSERT_EQ(std::bit_cast<std::uint64_t>((*all)[i]), std::bit_cast<std::uint64_t>(want)) << t;
    if (i % 7 == 0) {
      auto one = from_str<double>(t);
      ASSERT_TRUE(one) << t;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(*one), std::bit_cast<std::uint64_t>(want)) << t;
    }
  }
}

TEST(JsonRead, RewindForgetsTheError) {
  Parser p(R"([{"x": "bad"}, 2])");
  ASSERT_TRUE(p.begin_array());
  ASSERT_EQ(p.next_element(), Next::Item);
  const auto m = p.mark();
  rt::Inner in;
  EXPECT_FALSE(read_value(p, in));
  p.rewind(m);
  nlohmann::json g;
  ASSERT_TRUE(p.read_generic(g));
  EXPECT_EQ(g["x"], "bad");
  ASSERT_EQ(p.next_element(), Next::Item);
  double d;
  ASSERT_TRUE(p.read_f64(d));
  EXPECT_EQ(p.next_element(), Next::End);
  EXPECT_TRUE(p.finish());
}

}  // namespace

namespace {

// The scans step over sixteen bytes at a time: every position of the byte that ends a run,
// within a block, at its edges and in the last bytes of the text, gives the byte-by-byte result.
TEST(JsonRead, RunsEndAtEveryPosition) {
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string head(k, 'a');
    const std::string col = std::to_string(k + 2);
    const auto str = [&](std::string_view rest) {
      auto r = from_str<std::string>("\"" + head + std::string(rest));
      return r ? *r : r.error().text();
    };
    EXPECT_EQ(str("\""), head);
    EXPECT_EQ(str("\\n" + std::string(20, 'b') + "\""), head + "\n" + std::string(20, 'b'));
    EXPECT_EQ(str("\xc3\xa9" + std::string(20, 'b') + "\""), head + "\xc3\xa9" + std::string(20, 'b'));
    EXPECT_EQ(err<std::string>("\"" + head + "\x01" + std::string(20, 'b') + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + col);
    EXPECT_EQ(err<std::string>("\"" + head + "\xff" + std::string(20, 'b') + "\""),
              "invalid unicode code point at line 1 column " + col);
    EXPECT_EQ(err<std::string>("\"" + head), "EOF while parsing a string at line 1 column " + std::to_string(k + 1));

    // Whitespace of every kind before a value, then a byte that begins none.
    std::string ws;
    for (std::size_t i = 0; i < k; ++i) ws += " \t\r "[i % 4];
    auto n = from_str<double>(ws + "2.5" + ws);
    ASSERT_TRUE(n) << k;
    EXPECT_EQ(*n, 2.5);
    EXPECT_EQ(err<double>("\n" + ws + "x" + std::string(20, ' ')),
              "expected value at line 2 column " + std::to_string(k + 1));
    EXPECT_EQ(err<double>(ws), "EOF while parsing a value at line 1 column " + std::to_string(k));
    // A line break and an indentation of spaces, short of the text's end or running into it.
    const std::string indent(k, ' ');
    auto list = from_str<std::vector<double>>("[\n" + indent + "1,\n" + indent + "2\n" + indent + "]");
    ASSERT_TRUE(list) << k;
    EXPECT_EQ(*list, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(err<double>("\n" + indent + "x"), "expected value at line 2 column " + std::to_string(k + 1));
    EXPECT_EQ(err<double>("\n" + indent + "\tx" + std::string(20, ' ')),
              "expected value at line 2 column " + std::to_string(k + 2));
    EXPECT_EQ(err<double>("\n" + indent), "EOF while parsing a value at line 2 column " + std::to_string(k));
  }
}

// Numbers read to be dropped are validated without conversion: every token (digit runs of every
// length up to and past the eight-byte steps, at the end of the text or before another byte) is
// taken or refused as it is when converted, with the same error at the same place, and the reading
// stops at the same byte.
TEST(JsonRead, DiscardedNumbersValidateAsConverted) {
  std::vector<std::string> tokens = tl_test::number_edge_tokens();
  for (std::size_t n = 1; n < 40; ++n) {
    const std::string run(n, static_cast<char>('0' + n % 10));
    for (const char* after : {"", ",", "]", " ", ":", "/", "a", "\xff"}) {
      tokens.push_back(run + after);
      tokens.push_back("-" + run + "." + run + after);
      tokens.push_back("0." + run + after);
    }
  }
  const auto read = [](const std::string& text, bool discard) {
    Parser p(text);
    p.set_discard_numbers(discard);
    std::vector<double> v;
    const bool ok = read_value(p, v) && p.finish();
    return std::pair(ok ? std::string("ok") : p.error().text(), p.offset());
  };
  for (const std::string& t : tokens) {
    for (const std::string& text : {"[" + t + "]", "[" + t, "[1, " + t + ", 2]"}) {
      EXPECT_EQ(read(text, true), read(text, false)) << text;
    }
  }
}

}  // namespace

namespace rt {

struct Row {
  std::string name;
  double x = 0.0;
  std::vector<Inner> items;
  bool operator==(const Row&) const = default;
};
struct Chunked {
  std::vector<Row> rows;
  std::vector<Inner> tail;
};
struct OnePass {
  std::vector<Row> rows;
  std::vector<Inner> tail;
};
constexpr auto json_record(tag<Row>) {
  return record("Row", field("name", &Row::name), field("x", &Row::x), field("items", &Row::items));
}
constexpr auto json_record(tag<Chunked>) {
  return record("Chunked", field("rows", &Chunked::rows, chunked), field("tail", &Chunked::tail, optional));
}
constexpr auto json_record(tag<OnePass>) {
  return record("OnePass", field("rows", &OnePass::rows), field("tail", &OnePass::tail, optional));
}
inline bool operator==(const Inner& a, const Inner& b) { return a.x == b.x && a.label == b.label; }

}  // namespace rt

namespace {

// Rows laid out on lines; `row(i)` gives the text of row i, `tail` follows the list.
std::string rows_text(std::size_t n, const std::function<std::string(std::size_t)>& row, const std::string& tail) {
  std::string t = "{\n  \"rows\": [";
  for (std::size_t i = 0; i < n; ++i) t += (i ? ",\n    " : "\n    ") + row(i);
  return t + "\n  ]" + tail + "\n}";
}

std::string plain_row(std::size_t i) {
  return "{\n      \"name\": \"row-" + std::to_string(i) + " ,\\n    {\",\n      \"x\": " + std::to_string(i) +
         ".5,\n      \"items\": [\n        {\n          \"x\": 1,\n          \"label\": null\n        }\n      ]\n    "
         "}";
}

// Rows on one line, between `sep`s.
std::string line_text(std::size_t n, const std::function<std::string(std::size_t)>& row, const std::string& tail,
                      const std::string& sep = ", ") {
  std::string t = "{\"rows\": [";
  for (std::size_t i = 0; i < n; ++i) t += (i ? sep : "") + row(i);
  return t + "]" + tail + "}";
}

// Its name holds the bytes that start a row, escaped.
std::string line_row(std::size_t i) {
  return "{\"name\": \"row-" + std::to_string(i) + ", {\\\"name\\\"\", \"x\": " + std::to_string(i) +
         ".5, \"items\": [{\"x\": 1, \"label\": null}]}";
}

// A chunked list reads as the one-pass list does: the same records from any layout, and the
// same error (message and position) wherever it stands, also where cuts fall in the wrong place;
// on the pool or by helpers.
TEST(JsonRead, ChunkedListsReadAsOnePass) {
  const std::size_t n = 6000;  // about 900 KB: many chunks
  const auto same_tail = [](int k) {
    std::string t = ",\n  \"tail\": [";
    for (int i = 0; i < k; ++i)
      t += std::string(i ? "," : "") + "\n    {\n      \"x\": 2,\n      \"label\": \"t\"\n    }";
    return t + "\n  ]";
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", rows_text(n, plain_row, "")},
      {"list after the list at the same indentation", rows_text(n, plain_row, same_tail(3000))},
      {"inner elements at the rows' indentation",
       rows_text(
           n,
           [](std::size_t i) {
             return "{\"name\": \"r\", \"x\": 1, \"items\": [{\"x\": " + std::to_string(i) + "},\n    {\"x\": 2}]}";
           },
           "")},
      {"space before the comma", rows_text(
                                     n, [](std::size_t i) { return plain_row(i) + (i % 7 == 3 ? " " : ""); }, "")},
      {"missing field late", rows_text(
                                 n,
                                 [](std::size_t i) {
                                   return i == n - 5
                                              ? std::string("{\n      \"name\": \"r\",\n      \"items\": []\n    }")
                                              : plain_row(i);
                                 },
                                 "")},
      {"duplicate field early",
       rows_text(
           n,
           [](std::size_t i) {
             return i == 3 ? std::string("{\"name\": \"a\", \"name\": \"b\", \"x\": 1, \"items\": []}") : plain_row(i);
           },
           "")},
      {"bad number in the middle", rows_text(
                                       n,
                                       [](std::size_t i) {
                                         return i == n / 2 ? std::string("{\"name\": \"a\", \"x\": 01, \"items\": []}")
                                                           : plain_row(i);
                                       },
                                       "")},
      {"unclosed list", rows_text(n, plain_row, "").substr(0, 600000)},
      {"too deep", rows_text(
                       n,
                       [](std::size_t i) {
                         return i == n - 2
                                    ? "{\"name\": \"a\", \"x\": 1, \"items\": [], \"u\": " + std::string(130, '[') +
                                          std::string(130, ']') + "}"
                                    : plain_row(i);
                       },
                       "")},
      {"one line", line_text(n, line_row, "")},
      {"one line without spaces", line_text(n, line_row, "", ",")},
      {"one line, inner objects like the rows", line_text(
                                                    n,
                                                    [](std::size_t i) {
                                                      return "{\"name\": \"r\", \"x\": 1, \"items\": [{\"name\": " +
                                                             std::to_string(i) +
                                                             ", \"x\": 1}, {\"name\": 2, \"x\": 2}]}";
                                                    },
                                                    "")},
      {"one line, a list like it after it",
       line_text(n, line_row,
                 ", \"tail\": [" + std::string(200'000, ' ') + "{\"name\": 1, \"x\": 2}, {\"name\": 2, \"x\": 3}]")},
      {"one line, bad number late", line_text(
                                        n,
                                        [](std::size_t i) {
                                          return i == n - 9
                                                     ? std::string("{\"name\": \"a\", \"x\": 1.e5, \"items\": []}")
                                                     : line_row(i);
                                        },
                                        "")},
  };
  // Skipped members count towards the depth limit, so that "too deep" fails.
  const auto read = [&]<class T>(const std::string& text, T, tl_support::pool::Helpers* helpers) -> Result<T> {
    Parser p(text, Parser::Limits{kMaxDepth, false});
    p.set_helpers(helpers);
    T v{};
    if (!read_value(p, v) || !p.finish()) return std::unexpected(p.take_error());
    return v;
  };
  // By three lent threads.
  const auto helped = [&](const std::string& text) {
    tl_support::pool::Helpers helpers;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { helpers.serve(); });
    auto r = read(text, rt::Chunked{}, &helpers);
    helpers.close();
    for (auto& t : threads) t.join();
    return r;
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.text.size(), std::size_t{300'000}) << c.what;
    const auto b = read(c.text, rt::OnePass{}, nullptr);
    for (const auto& a : {read(c.text, rt::Chunked{}, nullptr), helped(c.text)}) {
      ASSERT_EQ(a.has_value(), b.has_value()) << c.what;
      if (a) {
        EXPECT_EQ(a->rows, b->rows) << c.what;
        EXPECT_EQ(a->tail, b->tail) << c.what;
        EXPECT_EQ(a->rows.size(), n) << c.what;
      } else {
        EXPECT_EQ(a.error().text(), b.error().text()) << c.what;
      }
    }
  }
  // Where the one-line rule cuts: before each row found at about the chunk size, at its comma.
  {
    const std::string text = line_text(n, line_row, "");
    Parser p(text);
    std::string_view key;
    ASSERT_TRUE(p.begin_object());
    ASSERT_EQ(p.next_key(key), Next::Item);
    ASSERT_TRUE(p.begin_array());
    const auto cuts = p.list_cuts(std::size_t{16} << 10, 63, 0);
    ASSERT_EQ(cuts.size(), (text.size() - p.offset()) / (std::size_t{16} << 10) - 1);
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      EXPECT_EQ(text.substr(cuts[k], 11), ", {\"name\": ") << k;
      if (k > 0) {
        EXPECT_GT(cuts[k], cuts[k - 1]);
      }
    }
  }
  EXPECT_EQ(read(cases[8].text, rt::Chunked{}, nullptr).error().message, "recursion limit exceeded");
  const auto good = from_str<rt::Chunked>(cases[0].text);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->rows[4321].name, "row-4321 ,\n    {");
  EXPECT_EQ(good->rows[4321].x, 4321.5);
}

}  // namespace

namespace rt {

// Every integer rule, floats, a generic value and a skipped member, under one record.
struct Mixed {
  std::uint64_t u = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  Usize count;
  U128 stamp;
  double x = 0.0;
  std::optional<double> y;
  std::vector<double> xs;
  std::string name;
  bool flag = false;
  nlohmann::json extra;
  std::vector<Inner> items;
};

constexpr auto json_record(tag<Mixed>) {
  using R = Mixed;
  return record("Mixed", field("u", &R::u), field("u32", &R::u32), field("i32", &R::i32), field("i64", &R::i64),
                field("count", &R::count), field("stamp", &R::stamp), field("x", &R::x), field("y", &R::y),
                field("xs", &R::xs), field("name", &R::name), field("flag", &R::flag), field("extra", &R::extra),
                field("items", &R::items));
}

}  // namespace rt

namespace {

// A value stepped over as one seen before is one the rules take, ending where reading it ends;
// a value it declines is left to the reader with the parser unchanged.
TEST(JsonRead, ValuesLikeOnesSeenBefore) {
  const std::string seen_text =
      R"({"u": 7, "u32": 123456789, "i32": -5, "i64": -42, "count": 3, "stamp": 12, "x": 1.5, "y": -0.25, )"
      R"("xs": [0.0, 2.75, 10], "name": "n1", "flag": true, "extra": {"k": [1, -2, 3.5]}, "unknown": [4, 5.5], )"
      R"("items": [{"x": 0.5, "label": null}]})";
  const auto read_seen = [&](const std::string& text, int depth) {
    SeenValue seen;
    Parser p(text);
    for (int d = 0; d < depth; ++d) EXPECT_TRUE(p.begin_array() && p.next_element() == Next::Item);
    const auto start = p.mark();
    rt::Mixed m;
    EXPECT_TRUE(read_value(p, m)) << p.error().text();
    EXPECT_TRUE(p.remember(seen, start));
    return seen;
  };
  const SeenValue seen = read_seen(seen_text, 0);
  // Each edit replaces the first occurrence of a piece of the seen text.
  const std::vector<std::pair<std::pair<std::string, std::string>, bool>> edits = {
      {{"", ""}, true},
      {{"\"u\": 7", "\"u\": 999999999"}, true},
      {{"\"u\": 7", "\"u\": 1000000000"}, false},  // ten digits may not fit an integer rule
      {{"\"u\": 7", "\"u\": 07"}, false},
      {{"\"u\": 7", "\"u\": -7"}, false},
      {{"\"u\": 7", "\"u\": 7.0"}, false},
      {{"\"u32\": 123456789", "\"u32\": 1"}, true},
      {{"\"i32\": -5", "\"i32\": -123456789"}, true},
      {{"\"i32\": -5", "\"i32\": -0"}, false},
      {{"\"i32\": -5", "\"i32\": 5"}, false},
      {{"\"x\": 1.5", "\"x\": 123.000001"}, true},
      {{"\"x\": 1.5", "\"x\": -0.0"}, true},
      {{"\"x\": 1.5", "\"x\": 1.5e3"}, false},
      {{"\"x\": 1.5", "\"x\": 15"}, false},
      {{"\"x\": 1.5", "\"x\": 1."}, false},
      {{"\"x\": 1.5", "\"x\": 01.5"}, false},
      {{"\"x\": 1.5", "\"x\": 1.5.5"}, false},
      {{"\"y\": -0.25", "\"y\": null"}, false},
      {{"2.75, 10]", "2.75, 11]"}, true},
      {{"2.75, 10]", "2.75]"}, false},
      {{"[1, -2, 3.5]", "[9, -8, 7.25]"}, true},
      {{"[4, 5.5]", "[44, 55.55]"}, true},
      {{"[4, 5.5]", "[4e1, 5.5]"}, false},
      {{"\"n1\"", "\"n2\""}, false},  // strings are taken only as the same bytes
      {{"true", "fals"}, false},
      {{"\"unknown\"", "\"unknowm\""}, false},
      {{"}]}", "}]"}, false},  // the text ends inside the value
      {{"0.5, \"label\"", "0.5 , \"label\""}, false},
  };
  for (const auto& [edit, expected] : edits) {
    std::string text = seen_text;
    if (!edit.first.empty()) {
      const auto at = text.find(edit.first);
      ASSERT_NE(at, std::string::npos) << edit.first;
      text.replace(at, edit.first.size(), edit.second);
    }
    text += " ,";
    Parser p(text);
    EXPECT_EQ(p.skip_like(seen), expected) << text;
    if (expected) {
      EXPECT_EQ(text.substr(p.offset()), " ,") << text;
      Parser q(text);
      rt::Mixed m;
      EXPECT_TRUE(read_value(q, m)) << q.error().text();
      EXPECT_EQ(q.offset(), p.offset());
    } else {
      EXPECT_EQ(p.offset(), 0u) << text;
      EXPECT_TRUE(p.ok());
    }
  }
  // Only at the depth and limits it was read at.
  {
    const std::string nested = "[" + seen_text + "]";
    Parser p(nested);
    ASSERT_TRUE(p.begin_array() && p.next_element() == Next::Item);
    EXPECT_FALSE(p.skip_like(seen));
    EXPECT_TRUE(p.skip_like(read_seen(nested, 1)));
    Parser q(seen_text, Parser::Limits{kMaxDepth, false});
    EXPECT_FALSE(q.skip_like(seen));
  }
  // Scalars and long values are not remembered.
  {
    SeenValue none;
    Parser p("12.5");
    double x;
    const auto start = p.mark();
    ASSERT_TRUE(read_value(p, x));
    EXPECT_FALSE(p.remember(none, start));
    EXPECT_FALSE(Parser("12.5").skip_like(none));
    std::string long_list = "[0";
    while (long_list.size() < (std::size_t{64} << 10)) long_list += ", 1.5";
    long_list += "]";
    Parser q(long_list);
    std::vector<double> xs;
    ASSERT_TRUE(read_value(q, xs));
    EXPECT_FALSE(q.remember(none, Parser::Mark{0, 0}));
  }
}

// Random digits in place of every number of the seen text: stepped over exactly when the
// forms agree, and then read by the rules to the same place.
TEST(JsonRead, SeenValuesAgreeWithTheRules) {
  const std::string seen_text =
      R"({"u": 7, "u32": 5, "i32": -5, "i64": -42, "count": 3, "stamp": 12, "x": 1.5, "y": -0.25, )"
      R"("xs": [0.0, 2.75, 10], "name": "n", "flag": false, "extra": [1, -2, 3.5], "items": []})";
  SeenValue seen;
  {
    Parser p(seen_text);
    rt::Mixed m;
    ASSERT_TRUE(read_value(p, m));
    ASSERT_TRUE(p.remember(seen, Parser::Mark{0, 0}));
  }
  ASSERT_EQ(seen.numbers.size(), 14u);
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"0", "1", "9", "00", "-", ".", "e", "5", "-0", "123456789", "4294967296"};
  int stepped = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    // One or two numbers replaced.
    const std::size_t a = rng() % seen.numbers.size();
    const std::size_t b = rng() % seen.numbers.size();
    std::string text;
    std::size_t from = 0;
    for (std::size_t i = 0; i < seen.numbers.size(); ++i) {
      const auto& n = seen.numbers[i];
      text.append(seen_text, from, n.begin - from);
      if (i != a && i != b) {
        text.append(seen_text, n.begin, n.end - n.begin);
      } else {
        const int k = 1 + static_cast<int>(rng() % 3);
        for (int j = 0; j < k; ++j) text += pieces[rng() % pieces.size()];
      }
      from = n.end;
    }
    text.append(seen_text, from);
    Parser p(text);
    rt::Mixed m;
    const bool ok = read_value(p, m);
    Parser q(text);
    if (q.skip_like(seen)) {
      ++stepped;
      EXPECT_TRUE(ok) << text;
      EXPECT_EQ(q.offset(), p.offset()) << text;
    } else {
      EXPECT_EQ(q.offset(), 0u);
    }
  }
  EXPECT_GT(stepped, 10);
}

}  // namespace
