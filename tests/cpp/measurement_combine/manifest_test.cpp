/*
 * Checks how a combination manifest is read, validated and turned into table paths. Text goes
 * through parse_measurement_combination_manifest, which chooses its readers from the path's
 * extension and gives back either a manifest or an error whose message is compared here as text.
 * Checking the contents is a separate step, validate(), so a manifest with an unknown schema
 * version still parses. The parsing and path tests work on strings alone, and only the last test
 * asks for a real file.
 */
#include "workflows/measurement_combine/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tl_inference::measurement_combine;

// Folds both outcomes into one string, so a test that expects a failure compares against "ok"
// instead of asking a successful result for its error.
std::string parse_message(std::string_view path, std::string_view text) {
  const auto m = parse_measurement_combination_manifest(path, text);
  if (m) return "ok";
  return m.error().message();
}

TEST(CombinationManifest, YamlWithJsonFallback) {
  // The quotes keep the blanks around the version, yet validate() accepts it below, so surrounding
  // blanks do not count. The poi key is left out and reads as "mu". The ~ is YAML's null and
  // leaves the table absent, as a missing key does, and the unknown key extra is ignored.
  const auto m = parse_measurement_combination_manifest(
      "m.yml",
      "schema_version: ' talvoris_measurement_combination_manifest_v0 '\n"
      "measurements_table: meas.csv\nstat_covariance_table: stat.tsv\nsystematics_table: ~\nextra: [1, 2]\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->poi, "mu");
  EXPECT_FALSE(m->systematics_table);
  EXPECT_FALSE(m->correlations_table);
  EXPECT_TRUE(m->validate());

  // JSON in a file without the json extension: YAML reads it, or the JSON reader does.
  const auto j = parse_measurement_combination_manifest(
      "manifest", R"({"schema_version":"talvoris_measurement_combination_manifest_v0","poi":"x",)"
                  R"("measurements_table":"a","stat_covariance_table":"b","correlations_table":null})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->poi, "x");
  EXPECT_FALSE(j->correlations_table);
}

TEST(CombinationManifest, ReadingFaults) {
  const std::string keys = "measurements_table: a\nstat_covariance_table: b\n";
  // When both readers fail, the message carries both reasons, YAML first. The JSON half stops at
  // column 1 because the text starts with a bare word.
  EXPECT_EQ(parse_message("m.yaml", "schema_version: s\n" + keys + "schema_version: t\n"),
            "invalid measurement-combination manifest 'm.yaml': yaml=duplicate field `schema_version`; "
            "json=expected value at line 1 column 1");
  EXPECT_EQ(parse_message("m.yaml", "schema_version: s\nmeasurements_table: a\n"),
            "invalid measurement-combination manifest 'm.yaml': yaml=missing field `stat_covariance_table`; "
            "json=expected value at line 1 column 1");
  // An explicit null is not the same as leaving poi out: it is refused, whereas the optional
  // tables above accept null as absent.
  EXPECT_EQ(parse_message("m.yaml", "schema_version: s\npoi: null\n" + keys),
            "invalid measurement-combination manifest 'm.yaml': yaml=invalid type: unit value, expected a string; "
            "json=expected value at line 1 column 1");
  // The dot belongs to the directory, so the file itself has no extension and YAML is tried first.
  EXPECT_TRUE(parse_message("dir.v2/m", "").starts_with("invalid measurement-combination manifest 'dir.v2/m': yaml="));
  // Two documents are refused even when each is a whole manifest.
  const std::string one = "schema_version: s\n" + keys;
  EXPECT_TRUE(parse_message("m.txt", one + "---\n" + one).find("more than one document") != std::string::npos);
  // A leading ',' makes the YAML parser report empty documents without end: refused at two.
  EXPECT_TRUE(parse_message("m.yaml", ",").starts_with("invalid measurement-combination manifest 'm.yaml': yaml="));
  EXPECT_TRUE(parse_message("m.yaml", ",a: 1\n").find("more than one document") != std::string::npos);
  // The json extension in any letter case reads JSON only.
  EXPECT_TRUE(parse_message("d/M.JSON", one).starts_with("invalid measurement-combination manifest JSON 'd/M.JSON': "));
  // Column 47 is the closing brace: the missing field is noticed when the object ends, not at a
  // key.
  EXPECT_EQ(parse_message("d/M.JSON", R"({"schema_version":"s","measurements_table":"a"})"),
            "invalid measurement-combination manifest JSON 'd/M.JSON': missing field `stat_covariance_table` at line 1 "
            "column 47");
  // ".json" alone is a name without an extension, so YAML is tried first.
  EXPECT_EQ(parse_message(".json", one), "ok");
}

TEST(CombinationManifest, ValidationOrder) {
  // Several entries are bad at once and are repaired one by one, so each message shows which check
  // comes first. Text made of blanks or a tab counts as empty.
  MeasurementCombinationManifest m;
  m.schema_version = "talvoris_measurement_combination_manifest_v0";
  m.poi = " ";
  m.measurements_table = "";
  EXPECT_EQ(m.validate().error().message(), "poi must be non-empty");
  m.poi = "mu";
  EXPECT_EQ(m.validate().error().message(), "measurements_table must be non-empty");
  m.measurements_table = "a";
  m.stat_covariance_table = "\t";
  EXPECT_EQ(m.validate().error().message(), "stat_covariance_table must be non-empty");
  m.stat_covariance_table = "b";
  // An optional table may be absent, but one that is present must have a name.
  m.systematics_table = "";
  m.correlations_table = "";
  EXPECT_EQ(m.validate().error().message(), "systematics_table must be non-empty when provided");
  m.systematics_table = "c";
  EXPECT_EQ(m.validate().error().message(), "correlations_table must be non-empty when provided");
  // correlations_table is still empty here, so getting the version message shows that the version
  // is checked before it.
  m.schema_version = "other";
  EXPECT_EQ(m.validate().error().message(), "schema_version must be 'talvoris_measurement_combination_manifest_v0'");
}

TEST(CombinationManifest, PathResolution) {
  EXPECT_EQ(measurement_combination_manifest_base("m.yaml"), std::filesystem::path(""));
  EXPECT_EQ(measurement_combination_manifest_base("a/b/m.yaml"), std::filesystem::path("a/b"));
  EXPECT_EQ(measurement_combination_manifest_base("/m.yaml"), std::filesystem::path("/"));
  // The root names no file, so its base is the current directory, while "/m.yaml" keeps "/".
  EXPECT_EQ(measurement_combination_manifest_base("/"), std::filesystem::path("."));
  EXPECT_EQ(*resolve_measurement_combination_manifest_path("a/b", "  t.csv \n"), std::filesystem::path("a/b/t.csv"));
  EXPECT_EQ(*resolve_measurement_combination_manifest_path("", "t.csv"), std::filesystem::path("t.csv"));
  // Blanks are trimmed before the join; with the leading blank kept, the entry would not be
  // absolute and would land under "a".
  EXPECT_EQ(*resolve_measurement_combination_manifest_path("a", " /abs/t.csv"), std::filesystem::path("/abs/t.csv"));
  // Paths compare element by element, so this holds only while ".." is kept as written and not
  // folded away.
  EXPECT_EQ(*resolve_measurement_combination_manifest_path("a", "../t.csv"), std::filesystem::path("a/../t.csv"));
  EXPECT_EQ(resolve_measurement_combination_manifest_path("a", " ").error().message(),
            "measurement-combination manifest path entries must be non-empty");
}

TEST(CombinationManifest, UnreadableManifest) {
  const auto r = build_measurement_combination_spec_from_manifest_path("/nonexistent-dir/m.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to read measurement-combination manifest '/nonexistent-dir/m.yaml': No such file or directory "
            "(os error 2)");
}

}  // namespace
