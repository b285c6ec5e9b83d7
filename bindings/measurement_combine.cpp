// Measurement-combination inputs built from tables and from manifests.
#include <optional>
#include <string>
#include <string_view>

#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "workflows/measurement_combine/combine.hpp"
#include "workflows/measurement_combine/manifest.hpp"
#include "workflows/measurement_combine/tables.hpp"

namespace py = pybind11;
using tl_py::doc;
namespace mc = tl_inference::measurement_combine;

namespace {

// Only None means that the table was left out. An empty str still counts as a table that was given
// and is passed on, so the builder decides what to make of it.
std::optional<std::string> optional_table(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_str(obj, name);
}

// The view points into the caller's string and copies nothing. The optional passed in must be a
// named object that outlives every use of the view; a temporary would leave the view dangling.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

TL_PY_ENTRY(measurement_combine_build_spec_json, workspace_combine) {
  m.def(
      "measurement_combine_build_spec_json",
      [](py::object measurements_table, py::object stat_covariance_table, py::object poi, py::object systematics_table,
         py::object correlations_table) {
        const std::string measurements = tl_py::arg_str(measurements_table, "measurements_table");
        const std::string stat = tl_py::arg_str(stat_covariance_table, "stat_covariance_table");
        const std::string poi_text = tl_py::arg_str(poi, "poi");
        // Kept as named locals because the views made from them below must stay valid until the
        // builder returns.
        const std::optional<std::string> systematics = optional_table(systematics_table, "systematics_table");
        const std::optional<std::string> correlations = optional_table(correlations_table, "correlations_table");
        // The parameter of interest comes first here, although the Python function takes it after
        // the two required tables. Several arguments are plain strings, so the compiler would not
        // notice a swap.
        auto spec = mc::build_measurement_combination_spec_from_tables(poi_text, measurements, stat,
                                                                       view_of(systematics), view_of(correlations));
        // No prefix is given, so a builder error is raised without added context. The spec is
        // serialised only if the build succeeded.
        return tl_py::unwrap(std::move(spec)).to_json_pretty();
      },
      py::arg("measurements_table"), py::arg("stat_covariance_table"), py::kw_only(), py::arg("poi") = "mu",
      py::arg("systematics_table") = py::none(), py::arg("correlations_table") = py::none(),
      doc("measurement_combine_build_spec_json(measurements_table, stat_covariance_table, *, poi=\"mu\", "
          "systematics_table=None, correlations_table=None)",
          "Build a stable-first measurement-combination spec from tabular tables.")
          .c_str());
}

TL_PY_ENTRY(measurement_combine_build_spec_from_manifest_json, measurement_combine_build_spec_json) {
  m.def(
      "measurement_combine_build_spec_from_manifest_json",
      [](py::object manifest_path) {
        const std::string path = tl_py::arg_str(manifest_path, "manifest_path");
        // Takes a path rather than manifest text, and returns the same kind of JSON text as the
        // table-based builder.
        return tl_py::unwrap(mc::build_measurement_combination_spec_from_manifest_path(path)).to_json_pretty();
      },
      py::arg("manifest_path"),
      doc("measurement_combine_build_spec_from_manifest_json(manifest_path)",
          "Build a stable-first measurement-combination spec from a YAML/JSON manifest path.")
          .c_str());
}

TL_PY_ENTRY(measurement_combine_json, measurement_combine_build_spec_from_manifest_json) {
  m.def(
      "measurement_combine_json",
      [](py::object spec_json, py::object ci_level, py::object solver) {
        // Read in place from the str's own UTF-8 form, which spec_json keeps alive for the call.
        const std::string_view text = tl_py::arg_str_view(spec_json, "spec_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        // The result carries three stages, spec, mode and result, each behind its own dereference.
        // They are examined in that order because a later stage is meaningful only once the
        // earlier ones have succeeded.
        mc::MeasurementCombinationFromJson run = mc::combine_measurements_json(text, level, solver_name);
        // The first test is on the outcome of reading the spec, not on whether the member is set.
        // Only this stage gets the "Invalid JSON: " prefix; a mode error is raised with its bare
        // message.
        if (!*run.spec) throw py::value_error("Invalid JSON: " + run.spec->error().message());
        if (!*run.mode) throw py::value_error(run.mode->error().message());
        // Dereferenced only after both checks above have passed. A failure of the combination
        // itself is raised by unwrap.
        return tl_py::unwrap(std::move(*run.result)).to_json_pretty();
      },
      py::arg("spec_json"), py::kw_only(), py::arg("ci_level") = 0.68, py::arg("solver") = "auto",
      doc("measurement_combine_json(spec_json, *, ci_level=0.68, solver=\"auto\")",
          "Combine scalar measurements with correlated systematics (stable-first).")
          .c_str());
}
