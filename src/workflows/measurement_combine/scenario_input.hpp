// The scenario-study input document: named scenarios, each a list of error_on_error
// assignments to systematics of the combination input. The assignment record is also what the
// study, campaign and parity reports write under `assignments`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::measurement_combine {

inline constexpr std::string_view kScenarioInputSchemaVersion = "talvoris_measurement_combination_scenarios_v0";

struct ScenarioErrorOnErrorAssignment {
  std::string systematic;
  double value = 0.0;
  bool operator==(const ScenarioErrorOnErrorAssignment&) const = default;
};

struct MeasurementCombinationScenarioSpec {
  std::string name;  // used as written, never trimmed
  std::vector<ScenarioErrorOnErrorAssignment> error_on_error;
  bool operator==(const MeasurementCombinationScenarioSpec&) const = default;
};

struct MeasurementCombinationScenarioStudySpec {
  std::string schema_version;
  std::vector<MeasurementCombinationScenarioSpec> scenarios;
  bool operator==(const MeasurementCombinationScenarioStudySpec&) const = default;
};

// The schema identifier is not judged here; the study checks it.
tl_core::Result<MeasurementCombinationScenarioStudySpec> read_scenario_study_spec_json(std::string_view text);

constexpr auto json_record(tl_support::json_read::tag<ScenarioErrorOnErrorAssignment>) {
  using namespace tl_support::json_read;
  using R = ScenarioErrorOnErrorAssignment;
  return record("ScenarioErrorOnErrorAssignment", field("systematic", &R::systematic), field("value", &R::value));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioSpec>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioSpec;
  return record("MeasurementCombinationScenarioSpec", field("name", &R::name),
                field("error_on_error", &R::error_on_error, defaulted));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationScenarioStudySpec>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationScenarioStudySpec;
  return record("MeasurementCombinationScenarioStudySpec", field("schema_version", &R::schema_version),
                field("scenarios", &R::scenarios));
}

}  // namespace tl_inference::measurement_combine
