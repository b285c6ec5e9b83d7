/*
 * Reads workspace documents from JSON text, checks the resulting fields or the exact error, and
 * writes them back in pretty and compact style. Most malformed input makes the whole read fail
 * with a line and column. Modifiers differ: an element that is valid JSON but fits no known kind
 * is kept as Unknown with its parsed value, and the writer puts that value out again. The modifier
 * tests wrap one element in a minimal workspace, so they go through the same
 * Workspace::from_json_str call as the others. The writer tests depend on the reader, since they
 * feed written text back into it.
 */
#include "translate/pyhf/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace tl_translate::pyhf::schema;

// On failure the test goes on with an empty Workspace, so callers that index into the lists need
// to check the size first or accept an out-of-range access.
Workspace read_ok(std::string_view text) {
  auto r = Workspace::from_json_str(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : Workspace{};
}

// Returns "<ok>" for text that reads without error, so the caller's comparison fails with a clear
// value and error() isn't called on a success. It also requires the Json error kind, which the
// message alone doesn't show.
std::string read_err(std::string_view text) {
  auto r = Workspace::from_json_str(text);
  EXPECT_FALSE(r) << text;
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), tl_core::ErrorKind::Json);
  return r.error().message();
}

// One sample "s" in channel "c" with the given modifiers list.
std::string with_modifiers(std::string_view mods) {
  // The argument is pasted in as raw text, so a caller can pass several elements, none, or
  // deliberately broken JSON.
  return R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1],"modifiers":[)" + std::string(mods) +
         R"(]}]}],"observations":[],"measurements":[]})";
}
// An empty channel list means that read_ok has already recorded a failure; returning Unknown
// avoids indexing into nothing. at(0) throws if the modifier list itself is empty.
Modifier one_modifier(std::string_view mod) {
  Workspace ws = read_ok(with_modifiers(mod));
  if (ws.channels.empty()) return Unknown{};
  return ws.channels[0].samples[0].modifiers.at(0);
}

constexpr const char* kEmpty = R"({"channels":[],"observations":[],"measurements":[]})";

TEST(WorkspaceRead, DocumentShape) {
  EXPECT_FALSE(read_ok(kEmpty).version.has_value());
  // An explicit null counts the same as a missing version.
  EXPECT_FALSE(read_ok(R"({"channels":[],"observations":[],"measurements":[],"version":null})").version);
  // An unknown member such as "metadata" is skipped whatever it contains.
  EXPECT_EQ(
      read_ok(
          R"({"version":"1.0.0","metadata":{"x":[1,{"y":null}]},"channels":[],"observations":[],"measurements":[]})")
          .version,
      "1.0.0");
  // The array form assigns elements by position: channels, observations, measurements, version.
  // The version may be left off, so three elements are enough, while the table below shows that
  // two are not.
  Workspace arr = read_ok(R"([[{"name":"SR","samples":[]}], [{"name":"SR","data":[3]}], []])");
  ASSERT_EQ(arr.channels.size(), 1u);
  EXPECT_EQ(arr.observations[0].data, std::vector<double>{3.0});
  EXPECT_FALSE(arr.version);

  Workspace s = read_ok(R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1, 2.5, 3e2],"modifiers":[]}]}],
      "observations":[{"name":"c","data":[-0]}],"measurements":[]})");
  EXPECT_EQ(s.channels[0].samples[0].data, (std::vector<double>{1.0, 2.5, 300.0}));
  // The integer token -0 must keep its sign as a double. signbit is needed because -0.0 == 0.0 is
  // true.
  EXPECT_TRUE(std::signbit(s.observations[0].data[0]));
}

TEST(WorkspaceRead, ErrorTable) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each row pins the message and its column, counted from 1. A missing field is reported at the
  // closing brace of its object, and when several are missing the first in struct order is named:
  // {"channels":[]} lacks two fields and reports `observations` at column 15. A duplicate is
  // reported at the closing quote of the second key, before its value is read. An array that is
  // too long gives "trailing characters" at the extra element, such as column 16 for the fifth
  // element of a workspace.
  const Case cases[] = {
      {R"({"channels":[]})", "missing field `observations` at line 1 column 15"},
      {R"({"channels":[],"channels":[],"observations":[],"measurements":[]})",
       "duplicate field `channels` at line 1 column 25"},
      {R"([[],[]])", "invalid length 2, expected struct Workspace with 4 elements at line 1 column 7"},
      {R"([[],[],[],null,1])", "trailing characters at line 1 column 16"},
      {R"({"channels":[],"observations":[],"measurements":[]} {})", "trailing characters at line 1 column 53"},
      {R"({"channels":[],"observations":[],"measurements":[],"version":1})",
       "invalid type: integer `1`, expected a string at line 1 column 62"},
      {R"({"channels":[{"name":"c","samples":[{"name":"s","data":["1"],"modifiers":[]}]}],"observations":[],"measurements":[]})",
       "invalid type: string \"1\", expected f64 at line 1 column 59"},
      {R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1]}]}],"observations":[],"measurements":[]})",
       "missing field `modifiers` at line 1 column 59"},
      {R"({"channels":[{"name":"c"}],"observations":[],"measurements":[]})",
       "missing field `samples` at line 1 column 25"},
      {R"({"channels":[["c"]],"observations":[],"measurements":[]})",
       "invalid length 1, expected struct Channel with 2 elements at line 1 column 18"},
      {R"({"channels":[],"observations":[{"name":"o"}],"measurements":[]})",
       "missing field `data` at line 1 column 43"},
      {R"({"channels":[],"observations":[],"measurements":[["m"]]})",
       "invalid length 1, expected struct Measurement with 2 elements at line 1 column 54"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{}}]})",
       "missing field `poi` at line 1 column 72"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"a","fixed":1}]}}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 117"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"a","fixed":"true"}]}}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 122"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"a","constraint":{}}]}}]})",
       "missing field `type` at line 1 column 123"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"a","bounds":[[0,1],[0,1,2]]}]}}]})",
       "trailing characters at line 1 column 130"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"a","inits":[null]}]}}]})",
       "invalid type: null, expected f64 at line 1 column 121"},
      {R"({"channels":[],"observations":[],"measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"a","constraint":{"type":"x","rel_uncertainty":"0.1"}}]}}]})",
       "invalid type: string \"0.1\", expected f64 at line 1 column 156"},
      // A malformed modifier element is the one way a modifier fails the read.
      {R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1],"modifiers":[{"type":"normfactor",}]}]}],"observations":[],"measurements":[]})",
       "trailing comma at line 1 column 94"},
  };
  // EXPECT_EQ instead of ASSERT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(read_err(c.text), c.message) << c.text;

  // Nesting beyond the limit inside a modifier: a positioned error, no crash.
  const std::string deep = with_modifiers(std::string(5000, '['));
  // rfind with start 0 finds the text only at the very beginning, so this is a prefix check that
  // leaves the column open. The 5000 brackets are never properly closed either, so the depth limit
  // has to be reported before any syntax error further on.
  EXPECT_EQ(read_err(deep).rfind("recursion limit exceeded at line 1 column ", 0), 0u);
}

TEST(WorkspaceRead, LongValuesAreCutInMessages) {
  // Puts the string where a number belongs, so that the error message has to quote it.
  const auto in_data = [](const std::string& str) {
    return R"({"channels":[{"name":"c","samples":[{"name":"s","data":[")" + str +
           R"("],"modifiers":[]}]}],"observations":[],"measurements":[]})";
  };
  // Cuts out the part of the message between the fixed head and tail, which is the description of
  // the value found. If the tail is missing, the whole message is returned, so the comparison that
  // follows shows it.
  const auto found = [&](const std::string& str) {
    const std::string msg = read_err(in_data(str));
    const std::string head = "invalid type: ";
    const std::string tail = ", expected f64 at line 1 column ";
    const auto at = msg.find(tail);
    EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
    EXPECT_NE(at, std::string::npos) << msg;
    return at == std::string::npos ? msg : msg.substr(head.size(), at - head.size());
  };
  const std::string a100(100, 'a');
  EXPECT_EQ(found(a100), "string \"" + a100 + "\"");  // up to 100 bytes: quoted whole
  // The 101st byte is dropped, and the count gives the size of the full string, not of the part
  // shown.
  EXPECT_EQ(found(a100 + "b"), "string \"" + a100 + "\"... (101 bytes)");
  // The cut never splits a character: a two-byte one at offsets 99 and 100.
  EXPECT_EQ(found(std::string(99, 'a') + "\u00e9" + "zz"), "string \"" + std::string(99, 'a') + "\"... (103 bytes)");
  // However long the input, the message quotes at most 100 bytes of it, so a huge value can't
  // produce a huge error.
  EXPECT_EQ(found(std::string(5'000'000, 'x')), "string \"" + std::string(100, 'x') + "\"... (5000000 bytes)");
}

TEST(WorkspaceRead, MeasurementRecords) {
  Workspace ws = read_ok(R"({"channels":[],"observations":[],"measurements":[
      {"name":"m","config":{"poi":"mu","parameters":[
        {"name":"only"},
        {"name":"full","inits":[1],"bounds":[[0,10]],"fixed":true,"auxdata":[1],"sigmas":[0.1],
         "constraint":{"type":"Gaussian","rel_uncertainty":0.2,"extra":1},"other":[1]},
        {"name":"nulls","constraint":null,"bounds":[]},
        {"name":"cn","constraint":{"type":"Poisson","rel_uncertainty":null}}]}},
      ["arr", {"poi":"x"}]]})");
  ASSERT_EQ(ws.measurements.size(), 2u);
  const auto& ps = ws.measurements[0].config.parameters;
  ASSERT_EQ(ps.size(), 4u);
  // A parameter with only a name reads as empty lists, not fixed and without a constraint.
  EXPECT_TRUE(ps[0].inits.empty() && ps[0].bounds.empty() && !ps[0].fixed && !ps[0].constraint);
  // Each bounds entry is a pair of exactly two numbers, and integers become doubles.
  EXPECT_EQ(ps[1].bounds.at(0), (std::array<double, 2>{0.0, 10.0}));
  EXPECT_TRUE(ps[1].fixed);
  EXPECT_EQ(ps[1].constraint->type, "Gaussian");
  EXPECT_EQ(ps[1].constraint->rel_uncertainty, 0.2);
  // A null constraint is the same as none. In the next check the constraint exists and only its
  // rel_uncertainty is null, which reads as no value.
  EXPECT_FALSE(ps[2].constraint);
  EXPECT_FALSE(ps[3].constraint->rel_uncertainty);
  // The second measurement uses the array form for itself and the object form for its config; the
  // two can be mixed at each level.
  EXPECT_EQ(ws.measurements[1].name, "arr");
  EXPECT_EQ(ws.measurements[1].config.poi, "x");
  EXPECT_TRUE(ws.measurements[1].config.parameters.empty());
}

TEST(WorkspaceRead, ModifierForms) {
  auto nf = one_modifier(R"({"name": "mu", "type": "normfactor"})");
  ASSERT_TRUE(std::holds_alternative<NormFactor>(nf));
  EXPECT_FALSE(std::get<NormFactor>(nf).data);
  // Null data and absent data both leave the optional empty.
  EXPECT_FALSE(std::get<NormFactor>(one_modifier(R"({"name": "mu", "type": "normfactor", "data": null})")).data);
  auto nfd = one_modifier(R"({"name": "mu", "type": "normfactor", "data": {"b": 1, "a": 2.0}})");
  // This reference points into nfd, so the modifier has to stay a named variable while d is used.
  const auto& d = *std::get<NormFactor>(nfd).data;
  // The keys come out sorted, so "a" is first although "b" came first in the text. The data is
  // kept as parsed JSON: 2.0 stays a float and 1 an integer.
  EXPECT_EQ(d.begin().key(), "a");
  EXPECT_TRUE(d["a"].is_number_float());
  EXPECT_TRUE(d["b"].is_number_unsigned());

  // The tag comes after the data here, and the extra "comment" member is ignored.
  auto ns = one_modifier(R"({"name": "bkg", "data": {"hi": 1.1, "lo": 0.9, "comment": "x"}, "type": "normsys"})");
  ASSERT_TRUE(std::holds_alternative<NormSys>(ns));
  EXPECT_EQ(std::get<NormSys>(ns).data.hi, 1.1);

  // A type may also be a non-negative integer: 5 selects staterror here, and other tests use 1 for
  // normsys and 2 for histosys. The list below shows that 8, -1 and 1.0 select nothing.
  auto st = one_modifier(R"({"type": 5, "name": "stat", "data": [1.0]})");
  ASSERT_TRUE(std::holds_alternative<StatError>(st));
  // In the array form the order is type, name, data. For normfactor the data may be left out, as
  // the next array shows.
  auto hs = one_modifier(R"(["histosys", "shape", {"hi_data": [1], "lo_data": [2]}])");
  ASSERT_TRUE(std::holds_alternative<HistoSys>(hs));
  EXPECT_EQ(std::get<HistoSys>(hs).data.lo_data, std::vector<double>{2.0});
  auto arr_nf = one_modifier(R"(["normfactor", "mu"])");
  ASSERT_TRUE(std::holds_alternative<NormFactor>(arr_nf));
  // The inner coefficient lists may differ in length and may be empty.
  auto tm = one_modifier(R"({"type": "template_morphing", "name": "t", "data": {"coefficients": [[1, 2], []]}})");
  ASSERT_TRUE(std::holds_alternative<TemplateMorphing>(tm));
  EXPECT_EQ(std::get<TemplateMorphing>(tm).data.coefficients.size(), 2u);

  // Each of these falls back to Unknown, holding the element as parsed.
  const char* unknown[] = {
      R"({"name": "bkg", "type": "normsys", "data": {"hi": 1.1}})",
      R"({"name": "bkg", "type": "normsys", "data": {"hi": null, "lo": 0.9}})",
      R"({"name": "mu", "type": "normfactor", "type": "normfactor"})",
      R"({"name": "mu", "name": "nu", "type": "normfactor"})",
      R"({"name": "x", "type": 8, "data": []})",
      R"({"name": "x", "type": "NormSys", "data": []})",
      R"({"name": "x", "type": -1, "data": []})",
      R"({"name": "x", "type": 1.0, "data": []})",
      R"({"name": 3, "type": "normfactor"})",
      R"({"name": "x", "data": [1]})",
      R"(["normfactor"])",
      R"(["normfactor", "mu", null, 1])",
      R"(["mu", "normfactor"])",
      R"([])",
      "42",
      R"("normfactor")",
      "null",
      R"({"type": "staterror", "name": "s", "data": [1, "2"]})",
  };
  for (const char* u : unknown) {
    auto m = one_modifier(u);
    // Has to stop on a mismatch, because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<Unknown>(m)) << u;
    // nlohmann's == compares numbers by value across integer and float, so this checks the content
    // kept, not the form of its numbers.
    EXPECT_EQ(std::get<Unknown>(m).value, nlohmann::json::parse(u)) << u;
  }
  // The fourth element repeats "name". Parsing into a json object keeps the last one, so "nu"
  // survives and "mu" is lost.
  EXPECT_EQ(std::get<Unknown>(one_modifier(unknown[3])).value["name"], "nu");
}

// The reading of a modifier object does not depend on the order of its members: every
// order of the members gives the same written modifier.
TEST(WorkspaceRead, ModifierMemberOrderDoesNotMatter) {
  using Member = std::pair<const char*, const char*>;
  // Each member is a key with the raw JSON text of its value. A null `written` means the modifier
  // has to end up as Unknown.
  struct Case {
    std::vector<Member> members;
    const char* written;
  };
  // The same data can be fine for one type and wrong for another. For normsys, [1, 2] is read by
  // position as hi 1 and lo 2, while [1, 2, 3] is too long and gives Unknown. For normfactor, the
  // data is free JSON, so [1, 2.0] is written back with its number forms intact. A repeated "hi"
  // makes normsys Unknown, but normfactor keeps the last value, 2. Missing data is accepted for
  // lumi and written as null, but not for staterror.
  const Case cases[] = {
      {{{"name", R"("s")"}, {"type", R"("shapesys")"}, {"data", "[1, 2]"}},
       R"({"type":"shapesys","name":"s","data":[1.0,2.0]})"},
      {{{"name", R"("s")"}, {"type", R"("staterror")"}, {"data", "[1, 2]"}},
       R"({"type":"staterror","name":"s","data":[1.0,2.0]})"},
      {{{"name", R"("s")"}, {"type", R"("normsys")"}, {"data", "[1, 2]"}},
       R"({"type":"normsys","name":"s","data":{"hi":1.0,"lo":2.0}})"},
      {{{"name", R"("s")"}, {"type", R"("normsys")"}, {"data", "[1, 2, 3]"}}, nullptr},
      {{{"name", R"("s")"}, {"type", R"("normfactor")"}, {"data", "[1, 2.0]"}},
       R"({"type":"normfactor","name":"s","data":[1,2.0]})"},
      {{{"name", R"("n")"}, {"type", R"("normsys")"}, {"data", R"({"lo": 2, "hi": 1, "x": [1]})"}},
       R"({"type":"normsys","name":"n","data":{"hi":1.0,"lo":2.0}})"},
      {{{"name", R"("n")"}, {"type", R"("normfactor")"}, {"data", R"({"lo": 2, "hi": 1})"}},
       R"({"type":"normfactor","name":"n","data":{"hi":1,"lo":2}})"},
      {{{"name", R"("h")"}, {"type", "2"}, {"data", R"({"hi_data": [1], "lo_data": [2]})"}},
       R"({"type":"histosys","name":"h","data":{"hi_data":[1.0],"lo_data":[2.0]}})"},
      {{{"name", R"("h")"}, {"type", R"("histosys")"}, {"data", R"({"hi_data": [1]})"}}, nullptr},
      {{{"name", R"("h")"}, {"type", R"("lumi")"}, {"data", R"({"hi_data": [1]})"}},
       R"({"type":"lumi","name":"h","data":{"hi_data":[1]}})"},
      {{{"name", R"("h")"}, {"type", R"("histosys")"}, {"data", R"([[1], [2]])"}},
       R"({"type":"histosys","name":"h","data":{"hi_data":[1.0],"lo_data":[2.0]}})"},
      {{{"name", R"("t")"}, {"type", R"("template_morphing")"}, {"data", R"({"coefficients": [[1]]})"}},
       R"({"type":"template_morphing","name":"t","data":{"coefficients":[[1.0]]}})"},
      {{{"name", R"("s")"}, {"type", R"("shapesys")"}, {"data", R"([1, "x"])"}}, nullptr},
      {{{"name", R"("s")"}, {"type", R"("shapefactor")"}, {"data", R"([1, "x"])"}},
       R"({"type":"shapefactor","name":"s","data":[1,"x"]})"},
      {{{"name", R"("n")"}, {"type", R"("normsys")"}, {"data", R"({"hi": 1, "hi": 2, "lo": 3})"}}, nullptr},
      {{{"name", R"("n")"}, {"type", R"("normfactor")"}, {"data", R"({"hi": 1, "hi": 2, "lo": 3})"}},
       R"({"type":"normfactor","name":"n","data":{"hi":2,"lo":3}})"},
      {{{"name", R"("s")"}, {"type", R"("staterror")"}, {"data", "[1]"}, {"data", "[2]"}}, nullptr},
      {{{"name", R"("s")"}, {"type", R"("staterror")"}}, nullptr},
      {{{"name", R"("s")"}, {"type", R"("lumi")"}, {"other", "{}"}}, R"({"type":"lumi","name":"s","data":null})"},
      {{{"name", R"("s")"}, {"type", R"("staterror")"}, {"data", "null"}}, nullptr},
      {{{"name", R"("s")"}, {"type", R"("shapefactor")"}, {"data", "null"}},
       R"({"type":"shapefactor","name":"s","data":null})"},
  };
  for (const auto& c : cases) {
    // Permutes indices instead of the members, because the members hold char pointers, whose order
    // says nothing about their text.
    std::vector<std::size_t> order(c.members.size());
    // next_permutation returns false after the last ordering, so only an ascending start visits
    // them all: 6 orders for three members, 24 for four.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::string obj = "{";
      for (std::size_t i : order) {
        // Anything after the opening brace means that a member has already been written and needs
        // a separator.
        if (obj.size() > 1) obj += ", ";
        obj += "\"" + std::string(c.members[i].first) + "\": " + c.members[i].second;
      }
      obj += "}";
      const Modifier m = one_modifier(obj);
      if (c.written) {
        EXPECT_EQ(tl_support::json_write::to_string(m, JsonStyle::compact), c.written) << obj;
      } else {
        ASSERT_TRUE(std::holds_alternative<Unknown>(m)) << obj;
        // Compares with a parse of this very text, not with a fixed value: when "data" appears
        // twice, the last one wins, so the kept value changes with the order.
        EXPECT_EQ(std::get<Unknown>(m).value, nlohmann::json::parse(obj)) << obj;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
  // Malformed JSON inside data that precedes the tag still fails the read.
  EXPECT_EQ(read_err(with_modifiers(R"({"data": [1,], "name": "s", "type": "staterror"})"))
                .rfind("trailing comma at line 1 column ", 0),
            0u);
}

TEST(WorkspaceRead, ModifierNames) {
  EXPECT_EQ(
      modifier_name(one_modifier(R"({"name": "alpha", "type": "histosys", "data": {"hi_data": [], "lo_data": []}})")),
      "alpha");
  // A numeric type is reported by its name, so 2 gives "histosys".
  EXPECT_EQ(modifier_type_name(one_modifier(R"({"type": 2, "name": "h", "data": {"hi_data": [], "lo_data": []}})")),
            "histosys");
  // The type "custom" isn't a known kind, yet the name is still found in the kept value. If that
  // name isn't a string, or the element isn't an object, the answer is "unknown".
  EXPECT_EQ(modifier_name(one_modifier(R"({"name": "custom_name", "type": "custom"})")), "custom_name");
  EXPECT_EQ(modifier_name(one_modifier(R"({"name": 5, "type": "custom"})")), "unknown");
  EXPECT_EQ(modifier_name(one_modifier("7")), "unknown");
  EXPECT_EQ(modifier_type_name(one_modifier("7")), "unknown");
}

// ---- writer -------------------------------------------------------------------------------

TEST(WorkspaceWrite, EmptyWorkspace) {
  Workspace ws;
  // Empty lists stay on one line as [] even in pretty style, and a missing version is written as
  // null, not left out.
  EXPECT_EQ(ws.to_json(JsonStyle::pretty),
            "{\n  \"channels\": [],\n  \"observations\": [],\n  \"measurements\": [],\n  \"version\": null\n}");
  EXPECT_EQ(ws.to_json(JsonStyle::compact), R"({"channels":[],"observations":[],"measurements":[],"version":null})");
  EXPECT_EQ(ws.to_json(JsonStyle::compact).size(), 66u);
}

TEST(WorkspaceWrite, NormalisedForms) {
  // The input shuffles members and mixes number spellings, so the output shows what the writer
  // fixes. Fields come out in struct order, the numeric type 1 becomes "normsys", and unknown
  // members of a parameter are dropped, as are its empty lists and null constraint.
  Workspace ws = read_ok(R"({"version": "v", "measurements": [{"config": {"parameters": [
        {"name": "only", "inits": []}, {"name": "b", "bounds": [[0, 10]], "constraint": null,
         "sigmas": [1E2], "extra": 1, "auxdata": [0.10]}], "poi": "mu"}, "name": "m"}],
      "observations": [], "channels": [{"samples": [{"modifiers": [
        {"name": "mu", "type": "normfactor"},
        {"data": {"lo": 0.9, "hi": 1.1}, "name": "n", "type": 1},
        7,
        {"zeta": 1, "type": "custom", "name": "c", "Alpha": [1.0, -2]}],
      "data": [1, 2.5, 0.000001, 1e16, -0.0, 1e15, 0.00001, 1.5e-7, 0.1, 123456789012345678], "name": "s"}], "name": "q\"t\t/é"}]})");
  // Doubles written in plain form get a decimal point, and the switch to an exponent is pinned
  // from both sides: 1e15 is written out in full but 1e16 becomes 1e+16, and 0.00001 stays plain
  // while 0.000001 becomes 1e-6. The 18-digit integer is rounded to the nearest double. The custom
  // modifier keeps all its members, sorted by byte, so "Alpha" comes before "name", and its -2
  // remains an integer.
  EXPECT_EQ(
      ws.to_json(JsonStyle::compact),
      R"({"channels":[{"name":"q\"t\t/é","samples":[{"name":"s",)"
      R"("data":[1.0,2.5,1e-6,1e+16,-0.0,1000000000000000.0,0.00001,1.5e-7,0.1,1.2345678901234568e+17],)"
      R"("modifiers":[{"type":"normfactor","name":"mu","data":null},{"type":"normsys","name":"n","data":{"hi":1.1,"lo":0.9}},)"
      R"(7,{"Alpha":[1.0,-2],"name":"c","type":"custom","zeta":1}]}]}],"observations":[],)"
      R"("measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"only","fixed":false},)"
      R"({"name":"b","bounds":[[0.0,10.0]],"fixed":false,"auxdata":[0.1],"sigmas":[100.0]}]}}],"version":"v"})");
}

TEST(WorkspaceWrite, NonFiniteIsNullAndDoesNotReadBack) {
  Workspace ws;
  // The braces fill the struct by position, so the order of its fields matters here and in the
  // measurement below.
  ws.observations.push_back({"SR", {std::nan(""), 1.0}});
  ParameterConfig pc;
  pc.name = "p";
  pc.constraint = ConstraintSpec{"Gaussian", std::numeric_limits<double>::infinity()};
  ws.measurements.push_back({"m", {"mu", {pc}}});
  const std::string text = ws.to_json(JsonStyle::compact);
  EXPECT_NE(text.find(R"("data":[null,1.0])"), std::string::npos);
  EXPECT_NE(text.find(R"("constraint":{"type":"Gaussian","rel_uncertainty":null})"), std::string::npos);
  // JSON has no NaN or infinity, so both are written as null. The read stops at the null inside
  // observations, which come first. The null rel_uncertainty alone would be accepted and read back
  // as no value, losing the infinity without an error.
  EXPECT_EQ(read_err(text).rfind("invalid type: null, expected f64", 0), 0u);
}

// Writing, reading and writing again gives the same bytes in both styles, and the pretty
// text differs from the compact one only by whitespace outside strings.
TEST(WorkspaceWrite, RoundTripIsStable) {
  // The modifiers cover the known kinds and end with an array that stays Unknown. The string holds
  // an escaped control character, so the escapes are part of the round trip too.
  const std::string text = R"({"channels":[{"name":"SR","samples":[{"name":"sig","data":[5.0,1e-300],"modifiers":[
      {"name":"mu","type":"normfactor","data":{"z":[1,2.0,-3,"s\u0001"],"a":{}}},
      {"name":"h","type":"histosys","data":{"hi_data":[1.5],"lo_data":[0.5]}},
      {"name":"sf","type":"shapefactor","data":[]},{"name":"l","type":"lumi","data":0},
      {"name":"ss","type":"shapesys","data":[0.1]},{"name":"st","type":"staterror","data":[0.2]},
      {"name":"t","type":"template_morphing","data":{"coefficients":[[1]]}},
      ["custom", 1, {"x": true}]]}]}],
    "observations":[{"name":"SR","data":[10]}],
    "measurements":[{"name":"m","config":{"poi":"mu","parameters":[{"name":"mu","bounds":[[-5,5]],"fixed":true,
       "constraint":{"type":"Gaussian","rel_uncertainty":0.05}}]}}],"version":"1.0.0"})";
  const Workspace ws = read_ok(text);
  for (JsonStyle style : {JsonStyle::pretty, JsonStyle::compact}) {
    const std::string once = ws.to_json(style);
    // Compares with the first written text, not with the input, because the first write already
    // changes forms, such as 10 to 10.0.
    EXPECT_EQ(read_ok(once).to_json(style), once);
  }
  const std::string pretty = ws.to_json(JsonStyle::pretty);
  const std::string compact = ws.to_json(JsonStyle::compact);
  std::string stripped;
  bool in_string = false;
  // Removes spaces and newlines only outside strings, tracking the quotes as it goes, so a space
  // within a string would have to match exactly.
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (in_string) {
      // Copies a backslash together with the character after it, so an escaped quote doesn't end
      // the string. In valid JSON text a backslash is never the last character, so the extra step
      // stays in range.
      if (c == '\\') {
        stripped += c;
        stripped += pretty[++i];
        continue;
      }
      // No continue here: the closing quote still has to reach the append below.
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n') {
      continue;
    }
    stripped += c;
  }
  EXPECT_EQ(stripped, compact);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // 13 is the length of {"channels":[, the offset of the first channel. Called without a style,
  // to_json on a channel gives the same bytes as the compact workspace text.
  EXPECT_EQ(ws.channels[0].to_json(), compact.substr(13, ws.channels[0].to_json().size()));

  // An element kept as Unknown only because it repeated a key reads back as a known one.
  const Workspace dup = read_ok(with_modifiers(R"({"name":"a","name":"mu","type":"normfactor"})"));
  // The kept value has lost the first "name", so the written text has a single one. The second
  // read therefore accepts it as a normfactor and writes the type first with null data, which
  // means that for such input the second writing differs from the first.
  const std::string first = dup.to_json(JsonStyle::compact);
  EXPECT_NE(first.find(R"({"name":"mu","type":"normfactor"})"), std::string::npos);
  EXPECT_NE(read_ok(first).to_json(JsonStyle::compact).find(R"({"type":"normfactor","name":"mu","data":null})"),
            std::string::npos);
}

TEST(WorkspaceWrite, CopiesAreDeep) {
  const Workspace ws = read_ok(with_modifiers(R"({"name":"mu","type":"normfactor","data":{"a":[1]}})"));
  Workspace copy = ws;
  // Changes the JSON held inside the variant and, on the next line, a plain vector, so sharing at
  // either level would show up in ws.
  std::get<NormFactor>(copy.channels[0].samples[0].modifiers[0]).data->at("a").push_back(2);
  copy.channels[0].samples[0].data[0] = 7.0;
  // The expected text comes from a new read of the same input, so it can't have been affected by
  // the changes to the copy.
  EXPECT_EQ(
      ws.to_json(JsonStyle::compact),
      read_ok(with_modifiers(R"({"name":"mu","type":"normfactor","data":{"a":[1]}})")).to_json(JsonStyle::compact));
}

}  // namespace
