// The top-level file of a HistFactory XML export: the channel files it lists and its
// measurements.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tl_translate::histfactory::combination {

struct ParamSetting {
  std::vector<std::string> names;
  bool is_const = false;
  std::optional<double> val;
};

struct ConstraintTermXml {
  std::optional<double> rel_uncertainty;
  std::string type = "Gaussian";
  std::vector<std::string> names;
};

struct MeasurementXml {
  std::string name = "default";
  std::string poi = "mu";
  std::vector<ParamSetting> param_settings;
  std::vector<ConstraintTermXml> constraint_terms;
  double lumi = 1.0;
  double lumi_rel_err = 0.0;
};

struct CombinationXml {
  std::vector<std::string> inputs;           // at least one
  std::vector<MeasurementXml> measurements;  // at least one
};

tl_core::Result<CombinationXml> parse_combination(const std::string& path);

}  // namespace tl_translate::histfactory::combination
