/*
 * Checks how a document's format is recognised and how the audit acts on the answer. Detection
 * first looks for marker strings in a head of at most 2000 bytes and can fall back on parsing the
 * whole text, so the cases place markers on both sides of that limit and use text that is not
 * valid JSON. The last test goes through the public audit entry point, which produces a report or
 * an error depending on the format.
 */
#include "translate/detect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "translate/audit.hpp"

namespace {

using tl_translate::detect::detect_format;
using tl_translate::detect::WorkspaceFormat;
using F = WorkspaceFormat;

// `prefix` padded with spaces so that `marker` ends at byte offset `last`, then `suffix`.
std::string marker_ending_at(std::size_t last, const std::string& marker, const std::string& suffix = " ") {
  // The marker's last byte lands on index last: the 35-byte identifier with last = 1999 gets 1965
  // spaces and fills bytes 1965 to 1999. The marker may not be longer than last + 1, or the
  // unsigned subtraction wraps. The trailing spaces carry the text past the head limit.
  return std::string(last + 1 - marker.size(), ' ') + marker + suffix + std::string(600, ' ');
}

TEST(DetectFormat, Cases) {
  const std::string sl = "\"talvoris_simplified_likelihood_v0\"";
  // Longer than the 2000-byte head, so whatever follows it can be found only by a full parse.
  const std::string pad(2100, ' ');
  struct Case {
    const char* label;
    std::string text;
    F expected;
  };
  // Where markers of several formats are present, HS3 wins over the workspace format, which in
  // turn wins over the simplified one. Markers in the head are matched as text, so even a
  // description that mentions the workspace keys decides the result.
  const Case cases[] = {
      {"empty", "", F::Unrecognized},
      {"not JSON", "hello", F::Unrecognized},
      {"array", "[1, 2]", F::Unrecognized},
      {"number", "42", F::Unrecognized},
      {"HS3 head, cut-off JSON", R"({"distributions": [], "metadata": {"hs3_version": "0.2"}, )" + pad, F::Hs3},
      {"all four markers", R"({"distributions":0,"hs3_version":0,"channels":0,"measurements":0})", F::Hs3},
      {"workspace wins over simplified", R"({"channels":[],"measurements":[],"x":)" + sl + "}", F::Pyhf},
      {"simplified by its identifier", R"({"schema_version":)" + sl + "}", F::SimplifiedLikelihood},
      {"description naming workspace keys",
       R"({"schema_version":)" + sl + R"(,"metadata":{"description":"channels","reference":"measurements"}})", F::Pyhf},
      {"identifier after the head", R"({"metadata":{"d":")" + pad + R"("},"schema_version":)" + sl + "}",
       F::SimplifiedLikelihood},
      {"other version", R"({"schema_version":"talvoris_simplified_likelihood_v1"})", F::Unrecognized},
      {"hs3 keys without version, workspace keys late",
       R"({"distributions":[],"metadata":{},"pad":")" + pad + R"(","channels":[],"measurements":[]})", F::Pyhf},
      {"metadata not an object", R"({"distributions":[],"metadata":3,"pad":")" + pad + R"("})", F::Unrecognized},
      {"hs3 by full parse", R"({"pad":")" + pad + R"(","distributions":[],"metadata":{"hs3_version":"0.2"}})", F::Hs3},
      {"measurements after the head", R"({"channels":[],"pad":")" + pad + R"(","measurements":[]})", F::Pyhf},
      {"marker ending at 1999 is scanned", marker_ending_at(1999, sl), F::SimplifiedLikelihood},
      {"marker ending at 2000 is not", marker_ending_at(2000, sl), F::Unrecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(detect_format(c.text), c.expected);
  }
}

// A cut in the middle of a UTF-8 sequence would leave invalid text, so the head shrinks to the
// previous character boundary: a character that starts at byte 1999 and needs more than one byte
// is left out whole.
TEST(DetectFormat, HeadNeverSplitsACharacter) {
  std::string text(1999, 'a');
  text += "\xE2\x82\xAC";  // three bytes at 1999..2001
  text += std::string(100, 'b');
  EXPECT_EQ(tl_translate::detect::detection_head(text).size(), 1999u);
  std::string two(1999, 'a');
  two += "\xC3\xA9" + std::string(10, 'b');  // two bytes at 1999..2000
  EXPECT_EQ(tl_translate::detect::detection_head(two).size(), 1999u);
  EXPECT_EQ(tl_translate::detect::detection_head(std::string(2500, 'a')).size(), 2000u);
  EXPECT_EQ(tl_translate::detect::detection_head("abc").size(), 3u);
}

TEST(WorkspaceAuditJson, RoutesByFormat) {
  using tl_translate::audit::audit_workspace_json;
  auto hs3 = audit_workspace_json(R"({"distributions":[],"metadata":{"hs3_version":"0.2"}})");
  ASSERT_FALSE(hs3);
  EXPECT_EQ(hs3.error().display(),
            "Not implemented: workspace audit supports pyhf or simplified-likelihood JSON; HS3 is not supported");
  auto empty = audit_workspace_json("");
  ASSERT_FALSE(empty);
  // A result of 0 from rfind with start position 0 means the message begins with this text;
  // whatever follows is left open.
  EXPECT_EQ(empty.error().display().rfind("JSON error: EOF while parsing a value at line 1 column 0", 0), 0u);

  // Detection calls an array unrecognised, yet the audit accepts it and gives a report with the
  // usual workspace keys.
  auto arr = audit_workspace_json("[]");
  ASSERT_TRUE(arr);
  auto j = tl_translate::audit::audit_artifact_to_json(*arr);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"channel_count", "measurements", "modifier_types_used",
                                            "parameter_count_estimate", "total_bins", "total_modifiers",
                                            "total_samples", "unsupported_features"}));

  auto bad = audit_workspace_json(R"({"schema_version":"talvoris_simplified_likelihood_v0"})");
  ASSERT_FALSE(bad);
  // The whole text is 54 bytes long, so the reported column is that of the closing brace, where
  // the missing field becomes certain.
  EXPECT_EQ(bad.error().display(), "JSON error: missing field `metadata` at line 1 column 54");
}

}  // namespace
