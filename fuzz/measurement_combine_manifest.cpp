// Combination manifests: input "<manifest path>\n%%\n<manifest text>". Reading (YAML or JSON by
// the path's extension), validation and table path resolution must end in a value or a
// Validation error; the files named are never opened.
#include <string>

#include "common.hpp"
#include "workflows/measurement_combine/manifest.hpp"

namespace mc = tl_inference::measurement_combine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tl_fuzz::split(data, size, 2);
  const std::string_view path = parts.size() > 1 ? parts[0] : std::string_view("manifest.yaml");
  const std::string_view text = parts.back();
  const auto m = mc::parse_measurement_combination_manifest(path, text);
  if (!m) {
    tl_fuzz::check(m.error().kind() == tl_core::ErrorKind::Validation, "manifest error of another kind");
    return 0;
  }
  if (!m->validate()) return 0;
  const auto base = mc::measurement_combination_manifest_base(path);
  for (const std::optional<std::string>& entry :
       {std::optional<std::string>(m->measurements_table), std::optional<std::string>(m->stat_covariance_table),
        m->systematics_table, m->correlations_table}) {
    if (!entry) continue;
    const auto resolved = mc::resolve_measurement_combination_manifest_path(base, *entry);
    tl_fuzz::check(resolved.has_value(), "a validated entry does not resolve", *entry);
  }
  return 0;
}
