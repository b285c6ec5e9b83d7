// Toy calibrations, calibration studies, scenario studies, calibration campaigns and the two
// solver-parity comparisons of measurement combinations. The work is spread over the pool by the
// engine itself. The entries that take a list of seeds run one study per seed, which a long list
// makes a long call: they stop on Ctrl-C, the engine running off the interpreter's thread. The
// others keep the interpreter lock.
#include <cstdint>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/registry.hpp"
#include "workflows/measurement_combine/calibration.hpp"
#include "workflows/measurement_combine/calibration_study.hpp"
#include "workflows/measurement_combine/campaign.hpp"
#include "workflows/measurement_combine/campaign_parity.hpp"
#include "workflows/measurement_combine/scenario_parity.hpp"
#include "workflows/measurement_combine/scenario_study.hpp"

namespace py = pybind11;
using tl_py::doc;
namespace mc = tl_inference::measurement_combine;

namespace {

// Default for the seeds argument of the three entries that take a seed list. It runs while those
// entries are registered, and the resulting object is kept as the default for later calls; a tuple
// cannot be altered in between, as a list could. The docstrings spell out (42, 43, 44) by hand, so
// a change here has to be repeated there.
py::tuple default_seeds() { return py::make_tuple(42, 43, 44); }

// Turns a failed parse into a Python ValueError made of the prefix and the reader's own message.
// The prefix comes from the caller because the wording differs: the two toy calibration entries
// take one JSON document and say "Invalid JSON: ", while entries that also take a scenario study
// name the measurement combination, so the user can tell which text was rejected.
mc::MeasurementCombinationSpec read_spec(const std::string& text, const char* prefix) {
  // Left non-const on purpose: the return below moves the spec out of the result, and a const
  // result would turn that move into a copy.
  auto spec = mc::read_spec_json(text);
  if (!spec) throw py::value_error(prefix + spec.error().message());
  // The explicit move is needed because *spec is an lvalue inside the result object; returning it
  // plainly would copy the whole spec.
  return std::move(*spec);
}

// Works like read_spec but with a fixed prefix, since a scenario study is read under the same
// wording wherever it is used.
mc::MeasurementCombinationScenarioStudySpec read_study(const std::string& text) {
  auto study = mc::read_scenario_study_spec_json(text);
  if (!study) throw py::value_error("Invalid scenario-study JSON: " + study.error().message());
  return std::move(*study);
}

// Maps a solver name to its mode and raises ValueError for a name the engine does not accept. The
// engine's message is passed on without a prefix. The parity entries call this once for the left
// side and once for the right.
mc::MeasurementCombinationSolverMode read_mode(const std::string& name) {
  auto mode = mc::measurement_combine_solver_mode(name);
  if (!mode) throw py::value_error(mode.error().message());
  return *mode;
}

// Shared by the two entries that compare finished reports. Report appears only in the return type,
// so callers must name it explicitly, while Reader is deduced from the function passed in. The
// prefix carries both the side and the kind of report, for example "Invalid lhs scenario-study
// JSON: ".
template <class Report, class Reader>
Report read_report(const std::string& text, Reader&& reader, const char* prefix) {
  auto r = reader(text);
  if (!r) throw py::value_error(prefix + r.error().message());
  return std::move(*r);
}

}  // namespace

// The second macro argument names another entry, and these names form a chain: each entry below in
// this file names the one above it. Adding, removing or renaming an entry therefore also means
// editing the entry that refers to it.
TL_PY_ENTRY(measurement_combine_calibrate_json, measurement_combine_json) {
  // The parameters are plain py::object, so pybind11 does no type conversion of its own. The
  // tl_py::arg_ helpers convert instead, and they are given the argument name for use in their
  // errors.
  m.def(
      "measurement_combine_calibrate_json",
      [](py::object spec_json, py::object ci_level, py::object solver, py::object n_toys, py::object seed) {
        // Arguments are converted in signature order before the JSON is parsed, so a wrongly typed
        // seed is reported ahead of a malformed spec.
        const std::string text = tl_py::arg_str(spec_json, "spec_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        const std::uint64_t toys = tl_py::arg_u64(n_toys, "n_toys");
        // The seed is the first of a consecutive block: with the defaults, toys 0 to 127 use 42 to
        // 169, so the next run that shares no toy seed starts at 170.
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        // The spec is read before the solver name, so when both are bad the caller sees the JSON
        // error.
        const mc::MeasurementCombinationSpec spec = read_spec(text, "Invalid JSON: ");
        const mc::MeasurementCombinationSolverMode mode = read_mode(solver_name);
        // toys and s have the same integer type, so swapping them would compile and quietly run 42
        // toys from seed 128 under the defaults. Keep the order of count, then seed, then level.
        return tl_py::unwrap(mc::calibrate_measurements_toys_with_solver(spec, mode, toys, s, level)).to_json_pretty();
      },
      py::arg("spec_json"), py::kw_only(), py::arg("ci_level") = 0.68, py::arg("solver") = "auto",
      py::arg("n_toys") = 128, py::arg("seed") = 42,
      doc("measurement_combine_calibrate_json(spec_json, *, ci_level=0.68, solver=\"auto\", n_toys=128, seed=42)",
          "Run stable-first toy calibration for scalar measurement combinations.\n"
          "\n"
          "Toy i uses seed + i, so runs meant to be independent need seeds at least n_toys apart.")
          .c_str());
}

// Differs from the entry above in taking a list of seeds in place of one. The defaults come to 3
// seeds times 128 toys, or 384 toys in one call, which is why the run goes through interruptible.
TL_PY_ENTRY(measurement_combine_calibrate_study_json, measurement_combine_calibrate_json) {
  m.def(
      "measurement_combine_calibrate_study_json",
      [](py::object spec_json, py::object ci_level, py::object solver, py::object n_toys, py::object seeds) {
        const std::string text = tl_py::arg_str(spec_json, "spec_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        const std::uint64_t toys = tl_py::arg_u64(n_toys, "n_toys");
        // The Python sequence is copied into a C++ vector here, while the interpreter is still at
        // hand, because the engine must not reach into Python objects from another thread.
        const std::vector<std::uint64_t> seed_list = tl_py::arg_u64_seq(seeds, "seeds");
        const mc::MeasurementCombinationSpec spec = read_spec(text, "Invalid JSON: ");
        const mc::MeasurementCombinationSolverMode mode = read_mode(solver_name);
        // The lambda captures by reference, so the locals above have to stay alive until the run
        // ends. It uses C++ values only; touching one of the py::object parameters inside it would
        // mean using Python away from the interpreter's thread. The JSON text is produced after
        // interruptible has returned.
        return tl_py::unwrap(tl_py::interruptible([&] {
                 return mc::calibrate_measurements_toys_study_with_solver(spec, mode, toys, seed_list, level);
               }))
            .to_json_pretty();
      },
      py::arg("spec_json"), py::kw_only(), py::arg("ci_level") = 0.68, py::arg("solver") = "auto",
      py::arg("n_toys") = 128, py::arg("seeds") = default_seeds(),
      doc("measurement_combine_calibrate_study_json(spec_json, *, ci_level=0.68, solver=\"auto\", n_toys=128, "
          "seeds=(42, 43, 44))",
          "Run a repeated-seed stable-first toy calibration study for scalar measurement combinations.\n"
          "\n"
          "Toy i of the run for seed s uses s + i, so seeds meant to give independent runs need to be at least n_toys "
          "apart.")
          .c_str());
}

// Takes two JSON documents by position and the options by keyword. It has no toys and no seeds, so
// the engine is called directly on the calling thread without interruptible.
TL_PY_ENTRY(measurement_combine_scenario_study_json, measurement_combine_calibrate_study_json) {
  m.def(
      "measurement_combine_scenario_study_json",
      [](py::object spec_json, py::object scenario_study_json, py::object ci_level, py::object solver) {
        const std::string text = tl_py::arg_str(spec_json, "spec_json");
        const std::string study_text = tl_py::arg_str(scenario_study_json, "scenario_study_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        // The spec is parsed before the study. If both texts are broken, the error is about the
        // measurement combination, and the study error shows up once the spec is repaired.
        const mc::MeasurementCombinationSpec spec = read_spec(text, "Invalid measurement-combination JSON: ");
        const mc::MeasurementCombinationScenarioStudySpec study = read_study(study_text);
        const mc::MeasurementCombinationSolverMode mode = read_mode(solver_name);
        // The engine takes the spec first and the study second, the same order as the Python
        // arguments. The two have distinct types, so a swap here would not compile unnoticed.
        return tl_py::unwrap(mc::study_measurement_combination_scenarios_with_solver(spec, study, mode, level))
            .to_json_pretty();
      },
      py::arg("spec_json"), py::arg("scenario_study_json"), py::kw_only(), py::arg("ci_level") = 0.68,
      py::arg("solver") = "auto",
      doc("measurement_combine_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, "
          "solver=\"auto\")",
          "Re-solve a measurement combination under named error-on-error scenarios and compare each with the "
          "baseline.")
          .c_str());
}

// Joins the two kinds of study above: the inputs of the scenario study plus the toy count and seed
// list of the calibration study. Work grows with scenarios, seeds and toys together; with the
// defaults each scenario costs 384 toys, so four scenarios come to 1536.
TL_PY_ENTRY(measurement_combine_calibration_campaign_json, measurement_combine_scenario_study_json) {
  m.def(
      "measurement_combine_calibration_campaign_json",
      [](py::object spec_json, py::object scenario_study_json, py::object ci_level, py::object solver,
         py::object n_toys, py::object seeds) {
        const std::string text = tl_py::arg_str(spec_json, "spec_json");
        const std::string study_text = tl_py::arg_str(scenario_study_json, "scenario_study_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        const std::uint64_t toys = tl_py::arg_u64(n_toys, "n_toys");
        // As in the calibration study, the seeds become a plain vector before the engine leaves
        // the interpreter's thread.
        const std::vector<std::uint64_t> seed_list = tl_py::arg_u64_seq(seeds, "seeds");
        const mc::MeasurementCombinationSpec spec = read_spec(text, "Invalid measurement-combination JSON: ");
        const mc::MeasurementCombinationScenarioStudySpec study = read_study(study_text);
        const mc::MeasurementCombinationSolverMode mode = read_mode(solver_name);
        // Spec, study and seed list are captured by reference and merely read by the run, so
        // nothing is copied for it. Keep Python objects out of this lambda.
        return tl_py::unwrap(tl_py::interruptible([&] {
                 return mc::run_measurement_combination_calibration_campaign_with_solver(spec, study, mode, toys,
                                                                                         seed_list, level);
               }))
            .to_json_pretty();
      },
      py::arg("spec_json"), py::arg("scenario_study_json"), py::kw_only(), py::arg("ci_level") = 0.68,
      py::arg("solver") = "auto", py::arg("n_toys") = 128, py::arg("seeds") = default_seeds(),
      doc("measurement_combine_calibration_campaign_json(spec_json, scenario_study_json, *, ci_level=0.68, "
          "solver=\"auto\", n_toys=128, seeds=(42, 43, 44))",
          "Run a scenario study with a repeated-seed toy calibration study of every scenario.\n"
          "\n"
          "Toy i of the run for seed s uses s + i, so seeds meant to give independent runs need to be at least n_toys "
          "apart.")
          .c_str());
}

// Runs one scenario-study input under two solver modes and returns the comparison. The defaults
// name two specific modes rather than "auto", so the two sides differ unless the caller asks for
// the same mode twice.
TL_PY_ENTRY(measurement_combine_solver_parity_scenario_study_json, measurement_combine_calibration_campaign_json) {
  m.def(
      "measurement_combine_solver_parity_scenario_study_json",
      [](py::object spec_json, py::object scenario_study_json, py::object ci_level, py::object lhs_solver,
         py::object rhs_solver) {
        const std::string text = tl_py::arg_str(spec_json, "spec_json");
        const std::string study_text = tl_py::arg_str(scenario_study_json, "scenario_study_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string lhs_name = tl_py::arg_str(lhs_solver, "lhs_solver");
        const std::string rhs_name = tl_py::arg_str(rhs_solver, "rhs_solver");
        const mc::MeasurementCombinationSpec spec = read_spec(text, "Invalid measurement-combination JSON: ");
        const mc::MeasurementCombinationScenarioStudySpec study = read_study(study_text);
        // The left name is checked first, so if both names are unknown the error concerns
        // lhs_solver.
        const mc::MeasurementCombinationSolverMode lhs = read_mode(lhs_name);
        const mc::MeasurementCombinationSolverMode rhs = read_mode(rhs_name);
        // lhs and rhs share one type, so exchanging them would compile and silently flip the sides
        // of the comparison.
        return tl_py::unwrap(mc::compare_measurement_combination_scenario_study_solvers(spec, study, lhs, rhs, level))
            .to_json_pretty();
      },
      py::arg("spec_json"), py::arg("scenario_study_json"), py::kw_only(), py::arg("ci_level") = 0.68,
      py::arg("lhs_solver") = "numerical-paper", py::arg("rhs_solver") = "analytic-perturbative",
      doc("measurement_combine_solver_parity_scenario_study_json(spec_json, scenario_study_json, *, ci_level=0.68, "
          "lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\")",
          "Compare two solver modes on the same scenario-study input.")
          .c_str());
}

// The campaign counterpart of the entry above. It adds toys and seeds, and with them the long
// running time that calls for interruptible.
TL_PY_ENTRY(measurement_combine_solver_parity_calibration_campaign_json,
            measurement_combine_solver_parity_scenario_study_json) {
  m.def(
      "measurement_combine_solver_parity_calibration_campaign_json",
      [](py::object spec_json, py::object scenario_study_json, py::object ci_level, py::object lhs_solver,
         py::object rhs_solver, py::object n_toys, py::object seeds) {
        const std::string text = tl_py::arg_str(spec_json, "spec_json");
        const std::string study_text = tl_py::arg_str(scenario_study_json, "scenario_study_json");
        const double level = tl_py::arg_f64(ci_level, "ci_level");
        const std::string lhs_name = tl_py::arg_str(lhs_solver, "lhs_solver");
        const std::string rhs_name = tl_py::arg_str(rhs_solver, "rhs_solver");
        const std::uint64_t toys = tl_py::arg_u64(n_toys, "n_toys");
        const std::vector<std::uint64_t> seed_list = tl_py::arg_u64_seq(seeds, "seeds");
        const mc::MeasurementCombinationSpec spec = read_spec(text, "Invalid measurement-combination JSON: ");
        const mc::MeasurementCombinationScenarioStudySpec study = read_study(study_text);
        const mc::MeasurementCombinationSolverMode lhs = read_mode(lhs_name);
        const mc::MeasurementCombinationSolverMode rhs = read_mode(rhs_name);
        // Here the level comes before the toy count and seeds, whereas the campaign call above
        // passes toys, seeds, level. Numbers convert implicitly in C++, so copying the other order
        // is risky: 0.68 handed to an integer count would be cut to 0.
        return tl_py::unwrap(tl_py::interruptible([&] {
                 return mc::compare_measurement_combination_calibration_campaign_solvers(spec, study, lhs, rhs, level,
                                                                                         toys, seed_list);
               }))
            .to_json_pretty();
      },
      py::arg("spec_json"), py::arg("scenario_study_json"), py::kw_only(), py::arg("ci_level") = 0.68,
      py::arg("lhs_solver") = "numerical-paper", py::arg("rhs_solver") = "analytic-perturbative",
      py::arg("n_toys") = 128, py::arg("seeds") = default_seeds(),
      doc("measurement_combine_solver_parity_calibration_campaign_json(spec_json, scenario_study_json, *, "
          "ci_level=0.68, lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\", n_toys=128, "
          "seeds=(42, 43, 44))",
          "Compare two solver modes on the same calibration-campaign input.\n"
          "\n"
          "Toy i of the run for seed s uses s + i, so seeds meant to give independent runs need to be at least n_toys "
          "apart.")
          .c_str());
}

// Compares reports that have already been computed, so no solver runs here and no spec is needed.
// That makes it the cheap route when both sides are stored as JSON.
TL_PY_ENTRY(measurement_combine_solver_parity_scenario_study_reports_json,
            measurement_combine_solver_parity_calibration_campaign_json) {
  m.def(
      "measurement_combine_solver_parity_scenario_study_reports_json",
      [](py::object lhs_report_json, py::object rhs_report_json, py::object lhs_solver, py::object rhs_solver) {
        const std::string lhs_text = tl_py::arg_str(lhs_report_json, "lhs_report_json");
        const std::string rhs_text = tl_py::arg_str(rhs_report_json, "rhs_report_json");
        // Despite the argument names, these strings are labels: they are not passed through
        // read_mode and select no solver. The defaults are filled in without looking at the
        // reports, so a caller whose reports came from other modes should pass the matching names.
        const std::string lhs_label = tl_py::arg_str(lhs_solver, "lhs_solver");
        const std::string rhs_label = tl_py::arg_str(rhs_solver, "rhs_solver");
        // Both sides use the same reader and report type; only the prefix differs, which tells the
        // caller which of the two texts failed. The left one is read first.
        const auto lhs = read_report<mc::MeasurementCombinationScenarioStudyReport>(
            lhs_text, mc::read_scenario_study_report_json, "Invalid lhs scenario-study JSON: ");
        const auto rhs = read_report<mc::MeasurementCombinationScenarioStudyReport>(
            rhs_text, mc::read_scenario_study_report_json, "Invalid rhs scenario-study JSON: ");
        // Reports come first and labels second, left before right in each pair. Within a pair the
        // types are equal, so a mix-up would attach a label to the wrong report without a compile
        // error.
        return tl_py::unwrap(mc::compare_measurement_combination_scenario_study_reports(lhs, rhs, lhs_label, rhs_label))
            .to_json_pretty();
      },
      py::arg("lhs_report_json"), py::arg("rhs_report_json"), py::kw_only(), py::arg("lhs_solver") = "numerical-paper",
      py::arg("rhs_solver") = "analytic-perturbative",
      doc("measurement_combine_solver_parity_scenario_study_reports_json(lhs_report_json, rhs_report_json, *, "
          "lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\")",
          "Compare two precomputed scenario-study reports.")
          .c_str());
}

// Same shape as the scenario-study version above, with the campaign report type and reader. Type
// and reader have to be changed together, since the reader's result is returned as that type.
TL_PY_ENTRY(measurement_combine_solver_parity_calibration_campaign_reports_json,
            measurement_combine_solver_parity_scenario_study_reports_json) {
  m.def(
      "measurement_combine_solver_parity_calibration_campaign_reports_json",
      [](py::object lhs_report_json, py::object rhs_report_json, py::object lhs_solver, py::object rhs_solver) {
        const std::string lhs_text = tl_py::arg_str(lhs_report_json, "lhs_report_json");
        const std::string rhs_text = tl_py::arg_str(rhs_report_json, "rhs_report_json");
        const std::string lhs_label = tl_py::arg_str(lhs_solver, "lhs_solver");
        const std::string rhs_label = tl_py::arg_str(rhs_solver, "rhs_solver");
        // Expects a full campaign report as JSON, not the digest made from one by the summary
        // entry of the report bindings.
        const auto lhs = read_report<mc::MeasurementCombinationCalibrationCampaignReport>(
            lhs_text, mc::read_calibration_campaign_report_json, "Invalid lhs calibration-campaign JSON: ");
        const auto rhs = read_report<mc::MeasurementCombinationCalibrationCampaignReport>(
            rhs_text, mc::read_calibration_campaign_report_json, "Invalid rhs calibration-campaign JSON: ");
        // The labels are again handed over as plain text, and the comparison works on the two
        // parsed reports alone, without toys or seeds.
        return tl_py::unwrap(
                   mc::compare_measurement_combination_calibration_campaign_reports(lhs, rhs, lhs_label, rhs_label))
            .to_json_pretty();
      },
      py::arg("lhs_report_json"), py::arg("rhs_report_json"), py::kw_only(), py::arg("lhs_solver") = "numerical-paper",
      py::arg("rhs_solver") = "analytic-perturbative",
      doc("measurement_combine_solver_parity_calibration_campaign_reports_json(lhs_report_json, rhs_report_json, *, "
          "lhs_solver=\"numerical-paper\", rhs_solver=\"analytic-perturbative\")",
          "Compare two precomputed calibration-campaign reports.")
          .c_str());
}
