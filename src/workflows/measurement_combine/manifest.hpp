// The combination manifest: a small YAML or JSON document naming the table files and the
// parameter of interest. Table entries resolve against the manifest's own directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kManifestSchemaVersion = "talvoris_measurement_combination_manifest_v0";

struct MeasurementCombinationManifest {
  std::string schema_version;
  std::string poi = "mu";
  std::string measurements_table;
  std::string stat_covariance_table;
  std::optional<std::string> systematics_table;
  std::optional<std::string> correlations_table;

  tl_core::Status validate() const;
};

// The manifest in `text`, read as JSON only when the extension of `path` is "json" (any
// letter case), else as exactly one YAML document with JSON as the fallback. `path` is only
// looked at, never opened.
tl_core::Result<MeasurementCombinationManifest> parse_measurement_combination_manifest(std::string_view path,
                                                                                       std::string_view text);

// The manifest's directory as written: the path minus its final component ("" for a bare file
// name, "." when there is no parent).
std::filesystem::path measurement_combination_manifest_base(std::string_view manifest_path);

// A trimmed table entry: used as it is when it begins with "/", else joined to `base`.
tl_core::Result<std::filesystem::path> resolve_measurement_combination_manifest_path(const std::filesystem::path& base,
                                                                                     std::string_view entry);

// Reads the manifest, resolves and reads its tables in order, and builds the combination input.
tl_core::Result<MeasurementCombinationSpec> build_measurement_combination_spec_from_manifest_path(
    std::string_view manifest_path);

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationManifest>) {
  using namespace tl_support::json_read;
  using M = MeasurementCombinationManifest;
  return record("MeasurementCombinationManifest", field("schema_version", &M::schema_version),
                field("poi", &M::poi, defaulted), field("measurements_table", &M::measurements_table),
                field("stat_covariance_table", &M::stat_covariance_table),
                field("systematics_table", &M::systematics_table), field("correlations_table", &M::correlations_table));
}

}  // namespace tl_inference::measurement_combine
