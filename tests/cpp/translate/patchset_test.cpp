/*
 * Runs JSON Patch operations and named patch sets on small documents and compares the results as
 * compact text. The helpers parse JSON text into a document, an operation list or a PatchSet. The
 * tests pass these to apply_patch or apply_to_value, then check either the printed result or the
 * exact error text. A helper that fails to parse records the failure and returns an empty value,
 * so the calling test keeps running.
 */
#include "translate/pyhf/patchset.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/json_write.hpp"

namespace {

using namespace tl_translate::pyhf::patchset;
using nlohmann::json;
namespace jr = tl_support::json_read;
namespace jw = tl_support::json_write;

json value(std::string_view text) {
  auto r = jr::parse_generic(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : json();
}

// A failed read yields an empty list, so a later apply_patch has no operations to run and the
// recorded failure explains the odd result.
std::vector<PatchOperation> ops(std::string_view text) {
  auto r = jr::from_str<std::vector<PatchOperation>>(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : std::vector<PatchOperation>{};
}

// Comparing text rather than json values makes the number form count: 1 and 1.0 print differently,
// although nlohmann::json's == treats them as equal.
std::string compact(const json& v) {
  jw::Writer w(jw::JsonStyle::compact);
  w.generic(v);
  return w.take();
}

PatchSet patch_set(std::string_view text) {
  auto r = PatchSet::from_json_str(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : PatchSet{};
}

// RFC 6902 Appendix A and further cases against python3-jsonpatch 1.32 (outputs stored by
// tests/data/make_rfc6902_cases.py).
TEST(JsonPatch, MatchesReferenceApplier) {
  std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/rfc6902_cases.json");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const json cases = value(ss.str());
  // Pins the size of the data file, so a shortened or emptied file can't pass by looping over
  // fewer cases.
  ASSERT_EQ(cases.size(), 21u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Operations are read from text, not from a json value, so the patch is printed and parsed
    // again.
    auto r = apply_patch(c["doc"], ops(compact(c["patch"])));
    // A case without "expected" is one whose patch has to fail; only the failure is checked, not
    // its text.
    if (c.contains("expected")) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(compact(*r), compact(c["expected"]));
    } else {
      EXPECT_FALSE(r);
    }
  }
}

TEST(JsonPatch, FailureTexts) {
  struct Case {
    const char* doc;
    const char* patch;
    const char* text;
  };
  // The number in each text is the zero-based index of the failing operation: in the second row
  // the add at index 0 succeeds and the test at index 1 fails. The array rows mark the index
  // limits: with two elements, /a/3 lies past the append position 2, "01" has a leading zero, and
  // "-" names no existing element to remove.
  const Case cases[] = {
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":"1"}])",
       "operation '/0' failed at path '/a': value did not match"},
      {R"({"a":[1]})", R"([{"op":"add","path":"/b","value":0},{"op":"test","path":"/a","value":[1,2]}])",
       "operation '/1' failed at path '/a': value did not match"},
      {R"({"a":1})", R"([{"op":"test","path":"/b","value":1}])", "operation '/0' failed at path '/b': path is invalid"},
      {R"({"a":1})", R"([{"op":"move","from":"/x","path":"/b"}])",
       "operation '/0' failed at path '/b': \"from\" path is invalid"},
      {R"({"a":1})", R"([{"op":"copy","from":"a","path":"/b"}])",
       "operation '/0' failed at path '/b': \"from\" path is invalid"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b/c"}])",
       "operation '/0' failed at path '/a/b/c': cannot move the value inside itself"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"","path":"/x"}])",
       "operation '/0' failed at path '/x': cannot move the value inside itself"},
      {R"({"a":[1,2]})", R"([{"op":"replace","path":"/a/01","value":3}])",
       "operation '/0' failed at path '/a/01': path is invalid"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":3}])",
       "operation '/0' failed at path '/a/3': path is invalid"},
      {R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/-"}])", "operation '/0' failed at path '/a/-': path is invalid"},
      {R"({"a":1})", R"([{"op":"add","path":"/a/b","value":3}])",
       "operation '/0' failed at path '/a/b': path is invalid"},
      {R"({"a":1})", R"([{"op":"add","path":"a","value":3}])", "operation '/0' failed at path 'a': path is invalid"},
      {R"({"a~b":1})", R"([{"op":"remove","path":"/a~b"}])", "operation '/0' failed at path '/a~b': path is invalid"},
      {R"({"a":1})", R"([{"op":"remove","path":""}])", "operation '/0' failed at path '': path is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto r = apply_patch(value(c.doc), ops(c.patch));
    // Stops the test before error() is called on a result that holds a document.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(JsonPatch, PointerEscapesAndEquality) {
  // In a pointer ~1 stands for "/" and ~0 for "~", so /a~1b/~0 is the key "~" inside "a/b". The
  // copy puts its 1 at /c, and the move takes it from there to "d", leaving no "c" behind.
  auto r =
      apply_patch(value(R"({"a/b":{"~":1}})"),
                  ops(R"([{"op":"copy","from":"/a~1b/~0","path":"/c"},{"op":"move","from":"/c","path":"/a~1b/d"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(compact(*r), R"({"a/b":{"d":1,"~":1}})");

  // Integers and floats compare by value at every level of this nested array.
  EXPECT_TRUE(json_values_equal(value("[1, -2, {\"a\": 3}]"), value("[1.0, -2.0, {\"a\": 3.0}]")));
  EXPECT_FALSE(json_values_equal(value("1"), value("1.5")));
  EXPECT_FALSE(json_values_equal(value("true"), value("1")));
  // The integer is 2^64-1 and the float is exactly 2^64. Converting the integer to double would
  // round it up to 2^64 and wrongly make the two equal.
  EXPECT_FALSE(json_values_equal(value("18446744073709551615"), value("1.8446744073709552e19")));
  EXPECT_FALSE(json_values_equal(value(R"({"a":1})"), value(R"({"b":1})")));
}

TEST(JsonPatch, RunawayDocumentsAreRefused) {
  // Copying the root into itself nests one level deeper per operation.
  std::string deep = "[";
  for (int i = 0; i < 200; ++i) deep += std::string(i ? "," : "") + R"({"op":"copy","from":"","path":"/a"})";
  deep += "]";
  auto r = apply_patch(value(R"({"a":0})"), ops(deep));
  ASSERT_FALSE(r);
  // The start document has one object level and the operation at index k leaves k+2. Index 126
  // reaches the permitted 128 levels, and index 127 would make 129.
  EXPECT_EQ(r.error().index, 127u);
  EXPECT_EQ(r.error().reason, "the patched document would nest deeper than 128 levels");

  // Copying the root under new names doubles the document per operation.
  std::string wide = "[";
  // The nesting grows by only one level per copy, to 65 after all 64, so the depth limit can't be
  // what stops this list. Starting from two values, the object and its 0, doubling passes 1048576
  // after about twenty copies.
  for (int i = 0; i < 64; ++i)
    wide += std::string(i ? "," : "") + R"({"op":"copy","from":"","path":"/k)" + std::to_string(i) + "\"}";
  wide += "]";
  r = apply_patch(value(R"({"a":0})"), ops(wide));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "copies would add more than 1048576 values to the document");
}

TEST(JsonPatch, OperationReading) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and show where reading stopped: a duplicate key at its closing quote
  // (45), a missing field at the object's closing brace (14 for `op`), and a wrong element type at
  // its opening bracket (2).
  const Case cases[] = {
      {R"([{"op":"add","path":"/baz","value":"qux","op":"remove"}])", "duplicate field `op` at line 1 column 45"},
      {R"([{"op":"frob","path":"/a"}])",
       "unknown variant `frob`, expected one of `add`, `remove`, `replace`, `move`, `copy`, `test` at line 1 column "
       "13"},
      {R"([{"path":"/a"}])", "missing field `op` at line 1 column 14"},
      {R"([{"op":"add","value":1}])", "missing field `path` at line 1 column 23"},
      {R"([{"op":"add","path":"/a"}])", "missing field `value` at line 1 column 25"},
      {R"([{"op":"move","path":"/a"}])", "missing field `from` at line 1 column 26"},
      {R"([["add","/a",1]])",
       "invalid type: sequence, expected internally tagged enum PatchOperation at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // Calls from_str directly because ops would record the expected error as a test failure.
    auto r = jr::from_str<std::vector<PatchOperation>>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // "value": null is a value; unknown keys are skipped.
  auto r = apply_patch(value(R"({})"), ops(R"([{"value":null,"xyz":[1],"path":"/a","op":"add"}])"));
  ASSERT_TRUE(r);
  // The tag "op" comes last in this object, so the fields before it must be kept until the kind of
  // operation is known.
  EXPECT_EQ(compact(*r), R"({"a":null})");
}

// Each entry writes a different number to /x, so the result shows which one ran. The name "b"
// occurs twice on purpose.
constexpr const char* kThree = R"({"patches":[
  {"metadata":{"name":"b","values":[1]},"patch":[{"op":"add","path":"/x","value":1}]},
  {"metadata":{"name":"a"},"patch":[{"op":"add","path":"/x","value":2}]},
  {"metadata":{"name":"b"},"patch":[{"op":"add","path":"/x","value":3}]}],
  "version":"1.0.0","extra":{"ignored":true}})";

TEST(PatchSet, ChoosesEntry) {
  const PatchSet ps = patch_set(kThree);
  EXPECT_TRUE(ps.metadata.is_null());
  EXPECT_EQ(ps.version, "1.0.0");
  const json ws = value(R"({"x":0})");
  // Without a name the first entry in document order is used, giving 1. Asking for "b" also gives
  // 1, not 3, because the first match wins.
  EXPECT_EQ(compact(*ps.apply_to_value(ws)), R"({"x":1})");
  EXPECT_EQ(compact(*ps.apply_to_value(ws, "a")), R"({"x":2})");
  EXPECT_EQ(compact(*ps.apply_to_value(ws, "b")), R"({"x":1})");
  EXPECT_EQ(compact(ws), R"({"x":0})");

  auto unknown = ps.apply_to_value(ws, "x");
  ASSERT_FALSE(unknown);
  // The names are listed sorted, with repeats kept: document order b, a, b becomes a, b, b.
  EXPECT_EQ(unknown.error().display(), "Validation error: Unknown PatchSet patch name 'x'. Available: a, b, b");

  // Any JSON document can be patched.
  const PatchSet any = patch_set(R"({"patches":[{"metadata":{"name":"p"},"patch":[
      {"op":"add","path":"/-","value":1.5},{"op":"copy","from":"/0","path":"/0"}]}]})");
  // "/-" appends to give [1.5]; the copy then inserts at index 0 instead of overwriting it, giving
  // [1.5,1.5].
  auto arr = any.apply_to_value(value("[]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(compact(*arr), "[1.5,1.5]");
  const PatchSet root = patch_set(R"({"patches":[{"metadata":{"name":"p"},"patch":[
      {"op":"test","path":"","value":7.0},{"op":"replace","path":"","value":{"k":-1}}]}]})");
  // The empty path means the whole document: 7 passes the test against 7.0, then the replace swaps
  // the root for an object.
  auto num = root.apply_to_value(value("7"));
  ASSERT_TRUE(num);
  EXPECT_EQ(compact(*num), R"({"k":-1})");
}

TEST(PatchSet, Failures) {
  const PatchSet empty = patch_set(R"({"metadata":{"k":1},"patches":[]})");
  // With or without a name, the empty list is reported first, so "a" doesn't produce the
  // unknown-name message.
  for (std::optional<std::string_view> name :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{"a"}}) {
    auto r = empty.apply_to_value(json::object(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Validation error: PatchSet contains no patches");
  }

  const PatchSet failing = patch_set(R"({"patches":[{"metadata":{"name":"sig"},"patch":[
      {"op":"test","path":"/channels/0/name","value":"CR"}]}]})");
  auto r = failing.apply_to_value(value(R"({"channels":[{"name":"SR"}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "Failed to apply PatchSet patch 'sig': operation '/0' failed at path '/channels/0/name': value did not match");

  auto bad = PatchSet::from_json_str(R"({"metadata":{},"version":"1"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `patches` at line 1 column 29");
  bad = PatchSet::from_json_str(R"({"patches":[{"metadata":{"values":[]},"patch":[]}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `name` at line 1 column 37");
  // Read by position, the null is accepted as metadata, but `patches` has no element, so the array
  // ends too early at its closing bracket.
  bad = PatchSet::from_json_str(R"([null])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid length 1, expected struct PatchSet with 3 elements at line 1 column 6");
  // Array forms of the three records.
  const PatchSet arr = patch_set(R"([null, [[["n"], [{"op":"remove","path":"/a"}]]]])");
  // The outer array holds metadata and patches and leaves out the version; ["n"] is an entry's
  // metadata with only its name.
  EXPECT_EQ(compact(*arr.apply_to_value(value(R"({"a":1,"b":2})"))), R"({"b":2})");
}

}  // namespace
