// Reading HS3 documents: the document's own records (streamed, document key order) and the
// distributions below them (read from a value tree, keys in ascending order).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "translate/hs3/schema.hpp"

namespace {

using namespace tl_translate::hs3::schema;
using nlohmann::json;

// A document that reads and resolves: one channel "SR" with one sample.
json base_doc() {
  // Tests patch this by index and by text, so its shape matters. There is one distribution, one
  // data record and one sample, each at index 0, and "misc" and "functions" are left out.
  // nlohmann's default object sorts its keys, so dump() writes them in ascending order without
  // spaces, and the string searches in later tests rely on that.
  return json::parse(R"({
    "distributions": [{"name": "SR", "type": "histfactory_dist", "axes": [{"name": "x"}],
                       "samples": [{"name": "bkg", "data": {"contents": [1, 2]}, "modifiers": []}]}],
    "data": [{"name": "obs", "type": "binned", "contents": [1, 2]}],
    "domains": [],
    "parameter_points": [],
    "analyses": [{"name": "a", "likelihood": "L", "parameters_of_interest": [], "domains": []}],
    "likelihoods": [{"name": "L", "distributions": ["SR"], "data": ["obs"]}],
    "metadata": {"hs3_version": "0.2"}
  })");
}

// EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a value.
// After a failure the caller gets a default workspace, so callers use at(), which throws on an
// empty list where operator[] would be undefined behaviour. The printed text is cut to 300
// characters because some tests pass documents with hundreds of thousands of brackets.
Hs3Workspace read_ok(const std::string& text) {
  auto r = read_document(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().text()) << "\n" << text.substr(0, 300);
  return r ? std::move(*r) : Hs3Workspace{};
}

// The reader's message without its position.
std::string read_err(const std::string& text) {
  auto r = read_document(text);
  EXPECT_FALSE(r) << text.substr(0, 300);
  // "<ok>" equals none of the expected messages, so a document that reads by mistake also fails
  // the caller's comparison and prints its whole case.
  if (r) return "<ok>";
  // Lines count from 1, so a 0 here would mean that the error was returned without a position.
  EXPECT_GT(r.error().line, 0u);
  return r.error().message;
}

// The new distribution goes after "SR", so tests find it at index 1 while index 0 stays a valid
// histfactory element.
std::string with_distribution(const json& dist) {
  json d = base_doc();
  d["distributions"].push_back(dist);
  return d.dump();
}

// A histfactory distribution whose single sample carries the one modifier.
std::string with_modifier(const json& mod) {
  json d = base_doc();
  // json::array makes the one-element list explicit. A plain brace list around a single json value
  // can be taken as a copy of that value, which would lose the enclosing list.
  d["distributions"][0]["samples"][0]["modifiers"] = json::array({mod});
  return d.dump();
}

// Returns a reference into ws, so the workspace must outlive every use of the result. A missing
// element or another kind of distribution throws from at() or std::get, which gtest reports as a
// failure.
const Hs3Modifier& first_modifier(const Hs3Workspace& ws) {
  return std::get<Hs3Distribution::HistFactory>(ws.distributions.at(0).value).samples.at(0).modifiers.at(0);
}

// Builds exactly `levels` nested lists around inner: nested(2) is [[1]]. An inner "{}" adds one
// more level, while the default number adds none.
std::string nested(int levels, const std::string& inner = "1") {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(Hs3Document, MinimalAndOptionalParts) {
  const Hs3Workspace ws = read_ok(base_doc().dump());
  ASSERT_EQ(ws.distributions.size(), 1u);
  EXPECT_EQ(ws.metadata.hs3_version, "0.2");
  EXPECT_FALSE(ws.metadata.packages.has_value());
  EXPECT_FALSE(ws.misc.has_value());
  // The base data record has no "axes" key, and the absent key reads as an empty list. An explicit
  // null is refused, as the message cases below show.
  EXPECT_TRUE(ws.data.at(0).axes.empty());

  json d = base_doc();
  d["misc"] = {{"k", {1, 2}}};
  d["metadata"] = {{"hs3_version", ""}, {"packages", nullptr}};
  // "functions" belongs to no record, so its content is free. It is here to show that an unknown
  // member does not stop the reading.
  d["functions"] = {{{"name", "f"}, {"type", "sum"}, {"summands", {1, 2}}}};
  d["domains"] = json::parse(R"([{"name": "d", "type": "product_domain", "axes": [{"name": "mu", "min": 1}]}])");
  d["data"][0]["axes"] = json::parse(R"([{"name": "x", "nbins": 3}, {"name": "y"}])");
  const Hs3Workspace ws2 = read_ok(d.dump());
  EXPECT_EQ(ws2.misc, json({{"k", {1, 2}}}));
  // The axis gives only "min", so its upper bound falls back to 10. The lower bound has no such
  // default: leaving out "min" is an error in the message cases below.
  EXPECT_EQ(ws2.domains.at(0).axes.at(0).max, 10.0);
  EXPECT_EQ(ws2.data.at(0).axes.at(0).nbins->value, 3u);
  EXPECT_FALSE(ws2.data.at(0).axes.at(1).min.has_value());

  // Array form of seven values (no misc) reads like the object.
  const std::string arr =
      R"([[], [{"name": "o", "type": "binned", "contents": [1]}], [], [], [], [], {"hs3_version": "x"}])";
  // Values are matched by position here: the second one lands in data and the seventh in metadata.
  const Hs3Workspace ws3 = read_ok(arr);
  EXPECT_EQ(ws3.data.at(0).contents, std::vector<double>{1.0});
  EXPECT_EQ(ws3.metadata.hs3_version, "x");
  // White space after the document is accepted. Anything else there, even a second complete value,
  // ends in "trailing characters".
  read_ok(base_doc().dump() + " \n\t ");
}

TEST(Hs3Document, ReaderMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  json no_meta = base_doc();
  no_meta.erase("metadata");
  // With two fields gone the message names only one. It is "data", although "analyses" comes first
  // alphabetically, so absent fields are not looked for in key order.
  json no_data_analyses = base_doc();
  no_data_analyses.erase("data");
  no_data_analyses.erase("analyses");
  json no_version = base_doc();
  no_version["metadata"] = json::object();
  // Replaces the whole data record. The two-value array {"obs", "binned"} is reported with length
  // 3, not 2: the optional axes take their default in the third place, and reading fails at the
  // required contents, by which time three places are counted.
  auto data_with = [](const json& record) {
    json d = base_doc();
    d["data"][0] = record;
    return d.dump();
  };
  // Everything but the axis is valid, so the message can only come from the axis. The capture by
  // reference is needed because the lambda calls data_with.
  auto axis_with = [&](const json& axis) {
    return data_with({{"name", "o"}, {"type", "b"}, {"axes", {axis}}, {"contents", {1}}});
  };
  // An absent "max" means 10, but a null one is a type error: the default stands in for a missing
  // key and not for a null value.
  json domain_max_null = base_doc();
  domain_max_null["domains"] = json::parse(R"([{"name": "d", "type": "t", "axes": [{"name": "mu", "max": null}]}])");
  json domain_no_min = base_doc();
  domain_no_min["domains"] = json::parse(R"([{"name": "d", "type": "t", "axes": [{"name": "mu", "max": 1}]}])");
  // Numbers written as strings are not converted, even when the text would parse as a number.
  json point_string = base_doc();
  point_string["parameter_points"] = json::parse(R"([{"name": "p", "parameters": [{"name": "mu", "value": "1"}]}])");
  std::string twice = base_doc().dump();
  // A json object cannot hold the same key twice, so the duplicate is written into the text. The
  // index size() - 1 is that of the closing brace, which puts the new member last in the
  // document's object.
  twice.insert(twice.size() - 1, R"(,"analyses":[])");

  // Each text has one fault that must be met first, since reading stops there: a syntax error
  // under the unknown key "x" is reported although most required fields are absent too. For the
  // depth cases, the document's object plus 127 lists makes 128 levels, and so do the object, the
  // distributions list and 126 lists inside it. Both are one more than the 127 levels that still
  // read.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected struct Hs3Workspace"},
      {"null", "invalid type: null, expected struct Hs3Workspace"},
      {"\"doc\"", "invalid type: string \"doc\", expected struct Hs3Workspace"},
      {"{}", "missing field `distributions`"},
      {no_meta.dump(), "missing field `metadata`"},
      {no_data_analyses.dump(), "missing field `data`"},
      {no_version.dump(), "missing field `hs3_version`"},
      {twice, "duplicate field `analyses`"},
      {"[[], [], [], [], [], []]", "invalid length 6, expected struct Hs3Workspace with 8 elements"},
      {R"([[], [], [], [], [], [], {"hs3_version": ""}, null, 1])", "trailing characters"},
      {"[1]", "invalid type: integer `1`, expected a sequence"},
      {base_doc().dump() + " {}", "trailing characters"},
      {data_with({"obs", "binned"}), "invalid length 3, expected struct Hs3Data with 4 elements"},
      {data_with({{"name", "o"}, {"type", "b"}}), "missing field `contents`"},
      {data_with({{"name", "o"}, {"type", "b"}, {"axes", nullptr}, {"contents", {1}}}),
       "invalid type: null, expected a sequence"},
      {axis_with({{"name", "x"}, {"nbins", -1}}), "invalid value: integer `-1`, expected usize"},
      {axis_with({{"name", "x"}, {"nbins", 2.5}}), "invalid type: floating point `2.5`, expected usize"},
      {domain_max_null.dump(), "invalid type: null, expected f64"},
      {domain_no_min.dump(), "missing field `min`"},
      {point_string.dump(), "invalid type: string \"1\", expected f64"},
      {R"({"distributions": {}})", "invalid type: map, expected a sequence"},
      {R"({"distributions": [], "misc": )" + nested(127) + "}", "recursion limit exceeded"},
      {R"({"distributions": [)" + nested(126, "{}") + "]}", "recursion limit exceeded"},
      {R"({"distributions": [], "data": [], "x": [1 2]})", "expected `,` or `]`"},
      {R"({"distributions": [], "x": {"a" 1}})", "expected `:`"},
      {R"({"distributions": [], "x": [1,]})", "trailing comma"},
      {R"({"distributions": [], "x": [[[)", "EOF while parsing a list"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(c.text), c.message) << c.text;

  // Positions: line from 1, column in bytes of that line.
  auto r = read_document("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF while parsing a value at line 1 column 0");
  // A type that is not a string counts as an absent one. Column 31 of the second line is the brace
  // that closes the element: the 3 stands in column 30, so the error is placed where the element
  // ends, not at the wrong value.
  r = read_document("{\n  \"distributions\": [{\"type\": 3}]\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `type` at line 2 column 31");
}

TEST(Hs3Document, NestingLimitAndSkippedMembers) {
  json d = base_doc();
  std::string text = d.dump();
  // 127 levels in all (the document's own object is the first) read.
  read_ok(text.substr(0, text.size() - 1) + R"(,"misc":)" + nested(126) + "}");
  // A member no record knows is skipped at any depth, without recursion.
  const std::string deep = nested(200000);
  // The same depth under "misc" would fail, because misc is kept as a value and its levels count.
  read_ok(text.substr(0, text.size() - 1) + R"(,"functions":)" + deep + "}");
  // The same inside a data record; a malformed skipped value still fails.
  const std::string marker = R"({"contents":[1,2],"name":"obs")";
  // The marker depends on the sorted, unspaced output of dump(). It runs on into "name":"obs"
  // because the sample's data object also starts with {"contents":[1,2], and only the longer text
  // picks out the data record.
  std::string t2 = text;
  const auto at = t2.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Inserting at + 1 puts the note right behind the opening brace, as the record's first member,
  // so the known fields must still be read after the skip.
  t2.insert(at + 1, R"("note":)" + nested(100000) + ",");
  read_ok(t2);
  t2 = text;
  // The offset is still valid because t2 was reset to the text it was found in. The braces
  // balance, yet the second one stands where an object needs a key, so skipping must check the
  // grammar and not just count brackets.
  t2.insert(at + 1, R"("note":)" + std::string(100000, '{') + std::string(100000, '}') + ",");
  EXPECT_EQ(read_err(t2), "key must be a string");
  // Inside a distribution every value counts towards the limit.
  t2 = text;
  // With its closing brace this pattern fits only the sample's data, since the data record goes on
  // with a comma. The 130 lists alone pass the limit, however deep the sample itself lies.
  t2.insert(t2.find(R"({"contents":[1,2]})") + 1, R"("note":)" + nested(130) + ",");
  EXPECT_EQ(read_err(t2), "recursion limit exceeded");
}

TEST(Hs3Distributions, KindsAndRawValues) {
  const Hs3Workspace ws = read_ok(with_distribution(json::parse(R"({"name": "g", "type": "gaussian_dist",
      "x": "alpha", "mean": "nom_alpha", "sigma": 1})")));
  const auto& g = std::get<Hs3Distribution::Gaussian>(ws.distributions.at(1).value);
  // The document has the integer 1, and integers are accepted wherever a floating-point field is
  // read.
  EXPECT_EQ(g.sigma, 1.0);
  EXPECT_EQ(g.x, "alpha");

  const Hs3Workspace ln = read_ok(with_distribution(json::parse(R"({"name": "l", "type": "lognormal_dist",
      "x": "k", "mean": "m", "sigma": 0.5})")));
  EXPECT_EQ(ln.distributions.at(1).value.index(), Hs3Distribution::LogNormal);
  // A Poisson record has no sigma, so the string is ignored as an unknown member. In a
  // gaussian_dist a string sigma is a type error.
  const Hs3Workspace po = read_ok(with_distribution(json::parse(R"({"name": "p", "type": "poisson_dist",
      "x": "g", "mean": "m", "sigma": "ignored"})")));
  EXPECT_EQ(po.distributions.at(1).value.index(), Hs3Distribution::Poisson);

  // Type names are compared exactly, so a different capital letter or an empty name selects the
  // raw form and is not refused. The raw form keeps the whole element, nulls and nested objects
  // included, and name() still finds the name in it.
  for (const char* type : {"Gaussian_dist", "template_morphing", ""}) {
    const json raw = {{"name", "r"}, {"type", type}, {"anything", {1, nullptr, {{"z", true}}}}};
    const Hs3Workspace w = read_ok(with_distribution(raw));
    EXPECT_EQ(std::get<Hs3Distribution::Raw>(w.distributions.at(1).value), raw);
    EXPECT_EQ(w.distributions.at(1).name(), std::optional<std::string_view>("r"));
  }

  // A repeated key keeps its last value; unknown members are ignored at every depth.
  std::string text = base_doc().dump();
  const auto at = text.find(R"("name":"SR")");
  ASSERT_NE(at, std::string::npos);
  // The extra name goes in front of the existing one, so "SR" is the last value and must win. The
  // document's own fields behave differently: there a repeated key is a "duplicate field" error.
  text.insert(at, R"("name":"first","extra":{"deep":[1]},)");
  const Hs3Workspace dup = read_ok(text);
  EXPECT_EQ(dup.distributions.at(0).name(), std::optional<std::string_view>("SR"));

  // Sample data: errors absent, null or empty; a sample in array form.
  json d = base_doc();
  auto& samples = d["distributions"][0]["samples"];
  // Null errors read like absent ones, whereas an empty list is kept as a present, empty value.
  // The third sample writes its data as an array, with the contents first and the errors second.
  samples[0]["data"]["errors"] = nullptr;
  samples.push_back(json::parse(R"(["s2", {"contents": [3, 4], "errors": []}, []])"));
  samples.push_back(json::parse(R"({"name": "s3", "data": [[5, 6], [0.5, 0.5]], "modifiers": []})"));
  const Hs3Workspace ws2 = read_ok(d.dump());
  const auto& hf = std::get<Hs3Distribution::HistFactory>(ws2.distributions.at(0).value);
  EXPECT_FALSE(hf.samples.at(0).data.errors.has_value());
  ASSERT_TRUE(hf.samples.at(1).data.errors.has_value());
  EXPECT_TRUE(hf.samples.at(1).data.errors->empty());
  EXPECT_EQ(hf.samples.at(2).data.errors, (std::vector<double>{0.5, 0.5}));
}

TEST(Hs3Distributions, Messages) {
  // merge_patch deletes a member whose patch value is null, so {"axes", nullptr} tests an absent
  // key and not a null one. It replaces arrays whole, so a patch for "samples" or "axes" must
  // bring the complete list.
  auto hf_with = [](const json& patch) {
    json d = base_doc();
    d["distributions"][0].merge_patch(patch);
    return d.dump();
  };
  // Replaces the sample outright instead of merging, so it may also be an array, a string or an
  // object with fields left out.
  auto sample_with = [](const json& sample) {
    json d = base_doc();
    d["distributions"][0]["samples"][0] = sample;
    return d.dump();
  };
  // Arrays standing for records fail in two ways: one that is too short names the struct and its
  // full element count, one that is too long says "expected fewer elements in array". For a sample
  // of three fields, one value gives the first message and four values give the second.
  const std::pair<std::string, std::string> cases[] = {
      {with_distribution(json::object()), "missing field `type`"},
      {with_distribution("gaussian_dist"), "missing field `type`"},
      {with_distribution({{"type", 3}}), "missing field `type`"},
      {hf_with({{"axes", nullptr}}), "missing field `axes`"},
      {hf_with({{"samples", {{{"name", "s"}, {"data", {{"contents", {1}}}}}}}}), "missing field `modifiers`"},
      {with_distribution(json::parse(R"({"name": "g", "type": "gaussian_dist", "x": "a", "mean": "m", "sigma": "1"})")),
       "invalid type: string \"1\", expected f64"},
      {with_distribution(json::parse(R"({"name": "g", "type": "gaussian_dist", "x": "a", "mean": 0, "sigma": 1})")),
       "invalid type: integer `0`, expected a string"},
      {with_distribution(json::parse(R"({"name": "l", "type": "lognormal_dist", "x": "a", "mean": "m", "width": 1})")),
       "missing field `sigma`"},
      {with_distribution(json::parse(R"({"name": "p", "type": "poisson_dist", "x": "a"})")), "missing field `mean`"},
      // The first wrongly typed value in ascending key order wins over an absent field.
      {with_distribution(json::parse(R"({"type": "gaussian_dist", "x": 1, "mean": 2})")),
       "invalid type: integer `2`, expected a string"},
      {sample_with(json::parse(R"(["s"])")), "invalid length 1, expected struct Hs3Sample with 3 elements"},
      {sample_with(json::parse(R"(["s", [[1]], [], 4])")), "invalid length 4, expected fewer elements in array"},
      {sample_with(json::parse(R"({"name": "s", "data": 5, "modifiers": []})")),
       "invalid type: integer `5`, expected struct Hs3SampleData"},
      {sample_with(json::parse(R"({"name": "s", "data": {"contents": [1, null]}, "modifiers": []})")),
       "invalid type: null, expected f64"},
      {sample_with(json::parse(R"({"name": "s", "data": {"contents": 1}, "modifiers": []})")),
       "invalid type: integer `1`, expected a sequence"},
      {sample_with("s"), "invalid type: string \"s\", expected struct Hs3Sample"},
      {hf_with({{"axes", {{{"name", "x"}, {"nbins", -2}}}}}), "invalid value: integer `-2`, expected usize"},
      {hf_with({{"axes", {{{"name", "x"}, {"nbins", 1.5}}}}}), "invalid type: floating point `1.5`, expected usize"},
      {hf_with({{"axes", {1}}}), "invalid type: integer `1`, expected struct Hs3Axis"},
      {hf_with({{"axes", {json::array()}}}), "invalid length 0, expected struct Hs3Axis with 5 elements"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_err(text), message) << text;
}

TEST(Hs3Modifiers, Kinds) {
  namespace md = modifier_de;
  // hi and lo are integers and must arrive as doubles. The constraint name may be left out, and
  // the unknown "description" must not disturb the reading.
  const Hs3Workspace ns = read_ok(with_modifier(json::parse(
      R"({"name": "n", "type": "normsys", "parameter": "alpha", "data": {"hi": 1, "lo": 0}, "description": "x"})")));
  const auto& n = std::get<md::NormSys>(first_modifier(ns).value);
  EXPECT_EQ(n.data.hi, 1.0);
  EXPECT_EQ(n.data.lo, 0.0);
  EXPECT_FALSE(n.constraint_name.has_value());

  // In the array form hi comes before lo. A null constraint name is accepted for a normsys, while
  // a histosys needs a string there.
  const Hs3Workspace arr = read_ok(with_modifier(json::parse(
      R"({"name": "n", "type": "normsys", "parameter": "a", "constraint_name": null, "data": [1.2, 0.8]})")));
  EXPECT_EQ(std::get<md::NormSys>(first_modifier(arr).value).data.hi, 1.2);
  EXPECT_EQ(std::get<md::NormSys>(first_modifier(arr).value).data.lo, 0.8);

  // hi is written as an object and lo as an array. In [[0.5, 1]] the outer brackets stand for the
  // template record and the inner list is its contents, so a bare [0.5, 1] would not do.
  const Hs3Workspace hs = read_ok(with_modifier(json::parse(R"({"name": "h", "type": "histosys", "parameter": "a",
      "constraint_name": "c", "data": {"hi": {"contents": [2, 3]}, "lo": [[0.5, 1]]}})")));
  EXPECT_EQ(std::get<md::HistoSys>(first_modifier(hs).value).data.lo.contents, (std::vector<double>{0.5, 1.0}));

  const Hs3Workspace sh = read_ok(with_modifier(json::parse(R"({"name": "s", "type": "shapesys", "parameters": ["a"],
      "data": null})")));
  // Null data reads as no data at all. Data that are present but lack "vals" are an error, as the
  // message cases below show.
  EXPECT_FALSE(std::get<md::ShapeSys>(first_modifier(sh).value).data.has_value());

  const Hs3Workspace sf = read_ok(with_modifier(json::parse(R"({"name": "f", "type": "shapefactor"})")));
  EXPECT_FALSE(std::get<md::ShapeFactor>(first_modifier(sf).value).parameters.has_value());

  // Matching is exact here too. An unknown kind needs only its type: it has no name, its data may
  // have any shape, and it is kept unchanged.
  for (const char* type : {"NormSys", "template_morphing"}) {
    const json other = {{"type", type}, {"data", 5}};
    const Hs3Workspace w = read_ok(with_modifier(other));
    EXPECT_EQ(std::get<md::Other>(first_modifier(w).value).value, other);
  }

  // A key given twice counts once, with its last value.
  std::string text = with_modifier(json::parse(R"({"name": "m", "type": "normfactor", "parameter": "mu"})"));
  // The new entry goes in front of the original, which leaves "mu" as the last value. The edit is
  // made in the text because a json object would merge the two keys.
  text.insert(text.find(R"("parameter":"mu")"), R"("parameter":"first",)");
  // The workspace is a temporary here. It lives until the end of the full expression, so the
  // reference from first_modifier is still valid during the comparison.
  EXPECT_EQ(std::get<md::NormFactor>(first_modifier(read_ok(text)).value).parameter, "mu");
}

TEST(Hs3Modifiers, Messages) {
  // A modifier has no array form, so ["normfactor", "mu"] is reported as having no type, although
  // the data of a normsys or a histosys template may be arrays.
  const std::pair<json, std::string> cases[] = {
      {json::parse(R"({"name": "x"})"), "missing field `type`"},
      {json::parse(R"({"type": 3})"), "missing field `type`"},
      {json::parse(R"({"type": null})"), "missing field `type`"},
      {json::parse(R"(["normfactor", "mu"])"), "missing field `type`"},
      {json::parse(R"({"type": "normfactor"})"), "missing field `name`"},
      {json::parse(R"({"type": "histosys", "name": "h", "parameter": "a", "data": {"hi": [[1]], "lo": [[1]]}})"),
       "missing field `constraint_name`"},
      {json::parse(R"({"type": "histosys", "name": "h", "parameter": "a", "constraint_name": null,
          "data": {"hi": [[1]], "lo": [[1]]}})"),
       "invalid type: null, expected a string"},
      {json::parse(R"({"type": "histosys", "name": "h", "parameter": "a", "constraint_name": "c",
          "data": {"hi": {"contents": [1, null]}, "lo": [[1]]}})"),
       "invalid type: null, expected f64"},
      {json::parse(R"({"type": "staterror", "name": "s", "parameters": ["g"]})"), "missing field `constraint_type`"},
      {json::parse(R"({"type": "shapesys", "name": "s", "parameters": ["g"], "data": {}})"), "missing field `vals`"},
      {json::parse(R"({"type": "normsys", "name": "n", "parameter": "a", "data": [1.2]})"),
       "invalid length 1, expected struct Hs3NormSysData with 2 elements"},
      {json::parse(R"({"type": "normsys", "name": "n", "parameter": "a", "data": [1.2, 0.8, 1]})"),
       "invalid length 3, expected fewer elements in array"},
      {json::parse(R"({"type": "normsys", "name": "n", "parameter": "a", "data": "x"})"),
       "invalid type: string \"x\", expected struct Hs3NormSysData"},
      {json::parse(R"({"type": "histosys", "name": "h", "parameter": "a", "constraint_name": "c",
          "data": {"hi": [], "lo": [[1]]}})"),
       "invalid length 0, expected struct Hs3HistoTemplate with 1 element"},
      // Values are read while the keys are visited, before absent fields are looked for.
      {json::parse(R"({"type": "normsys", "parameter": "a", "data": true})"),
       "invalid type: boolean `true`, expected struct Hs3NormSysData"},
      {json::parse(R"({"type": "staterror", "name": "s", "parameters": "g", "constraint_type": "Poisson"})"),
       "invalid type: string \"g\", expected a sequence"},
  };
  for (const auto& [mod, message] : cases) EXPECT_EQ(read_err(with_modifier(mod)), message) << mod.dump();
}

json unbinned(const json& patch = json::object()) {
  json u = json::parse(R"({
    "name": "ub", "type": "talvoris_unbinned_dist",
    "observables": [{"name": "m", "min": 5, "max": 1}],
    "processes": [{"name": "sig",
                   "pdf": {"type": "product", "components": [{"type": "gaussian", "params": ["mu", "s"],
                           "components": [{"type": "x", "components": null}]}]},
                   "yield": {"type": "parameter", "parameter": "n", "value": 3}}]
  })");
  // A null at the top of the patch removes that field, but arrays are copied in as they are. Nulls
  // inside a patched "processes" list therefore survive and reach the reader, which the null cases
  // below need.
  u.merge_patch(patch);
  return u;
}

TEST(Hs3Unbinned, ReadAndValidated) {
  // The observable runs from 5 down to 1 and still reads: the reader checks the types of the
  // bounds, not their order.
  const Hs3Workspace ws = read_ok(with_distribution(unbinned()));
  const auto& u = std::get<Hs3Distribution::Unbinned>(ws.distributions.at(1).value);
  EXPECT_FALSE(u.data_source.has_value());
  EXPECT_EQ(u.observables.at(0).min, 5.0);
  const auto& pdf = u.processes.at(0).pdf;
  ASSERT_TRUE(pdf.components.has_value());
  // The outer pdf has components but no params, and absent params read as an empty list.
  // Components are optional instead, so the null at the third level reads as no value and not as
  // an empty list.
  EXPECT_TRUE(pdf.params.empty());
  EXPECT_EQ(pdf.components->at(0).params, (std::vector<std::string>{"mu", "s"}));
  EXPECT_FALSE(pdf.components->at(0).components->at(0).components.has_value());
  EXPECT_TRUE(u.processes.at(0).yield.modifiers.empty());
  EXPECT_EQ(u.processes.at(0).yield.value, 3.0);
  // Empty lists satisfy the required fields, so the reader sets no minimum number of observables
  // or processes.
  read_ok(with_distribution(unbinned({{"observables", json::array()}, {"processes", json::array()}})));

  // Null is treated field by field: it is accepted for a pdf's components but refused for its
  // params and for a yield's modifiers. In the long pdf array the first fourteen values are taken
  // and only the fifteenth is left over, which gives the length 15.
  const std::pair<json, std::string> cases[] = {
      {unbinned({{"processes", nullptr}}), "missing field `processes`"},
      {unbinned({{"data_source", {{"format", "root"}}}}), "missing field `file`"},
      {unbinned({{"processes",
                  {{{"name", "p"}, {"pdf", {{"type", "t"}, {"params", nullptr}}}, {"yield", {{"type", "f"}}}}}}}),
       "invalid type: null, expected a sequence"},
      {unbinned({{"processes",
                  {{{"name", "p"}, {"pdf", {{"type", "t"}}}, {"yield", {{"type", "f"}, {"modifiers", nullptr}}}}}}}),
       "invalid type: null, expected a sequence"},
      {unbinned({{"processes",
                  {{{"name", "p"},
                    {"pdf", {{"type", "t"}}},
                    {"yield", {{"type", "f"}, {"modifiers", {{{"type", "normsys"}, {"param", "a"}}}}}}}}}}),
       "missing field `lo`"},
      {unbinned({{"processes",
                  {{{"name", "p"},
                    {"pdf", json::array({"t", nullptr, json::array(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1})},
                    {"yield", {{"type", "f"}}}}}}}),
       "invalid length 15, expected fewer elements in array"},
      {unbinned({{"observables", json::array({json::array({"m", 1})})}}),
       "invalid length 2, expected struct Hs3UnbinnedObservable with 4 elements"},
  };
  for (const auto& [dist, message] : cases) EXPECT_EQ(read_err(with_distribution(dist)), message) << dist.dump();
}

}  // namespace
