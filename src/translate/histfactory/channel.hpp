// One channel file of a HistFactory XML export: the observed-data histogram, the samples and
// each sample's systematic modifiers.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace tl_translate::histfactory::channel {

// The defaults cover attributes missing from a StatErrorConfig element; when the element itself is
// missing, ChannelXml holds no config.
struct StatErrorConfigXml {
  std::string constraint_type = "Poisson";
  // Left empty rather than defaulted, so an unset threshold can be told from a written 0.
  std::optional<double> rel_error_threshold;
};

struct DataRef {
  std::string histo_name;
  std::optional<std::string> input_file;
  std::optional<std::string> histo_path;
};

// read_modifier repeats these numbers as its fallbacks, so a changed default has to be changed
// there too.
struct NormFactorXml {
  std::string name;
  double val = 1.0;
  double low = 0.0;
  double high = 10.0;
};
// Scale factors for the down and up variations; 1.0 on both sides has no effect.
struct OverallSysXml {
  std::string name;
  double low = 1.0;
  double high = 1.0;
};
// Each variation carries its own file and path, so the two histograms may come from different
// places.
struct HistoSysXml {
  std::string name;
  std::string histo_name_high;
  std::string histo_name_low;
  std::optional<std::string> histo_path_high;
  std::optional<std::string> histo_path_low;
  std::optional<std::string> input_file_high;
  std::optional<std::string> input_file_low;
};
// Unlike in HistoSysXml, the histogram name is optional here; only the modifier's name is
// required.
struct ShapeSysXml {
  std::string name;
  std::string constraint_type = "Poisson";
  std::optional<std::string> histo_name;
  std::optional<std::string> histo_path;
  std::optional<std::string> input_file;
};
struct ShapeFactorXml {
  std::string name;
};
// Only an active StatError element yields one.
struct StatErrorXml {
  std::optional<std::string> histo_name;
  std::optional<std::string> histo_path;
  std::optional<std::string> input_file;
};

using ModifierXml = std::variant<NormFactorXml, OverallSysXml, HistoSysXml, ShapeSysXml, ShapeFactorXml, StatErrorXml>;

// Modifiers keep the order of the elements and are not checked for duplicates.
struct SampleXml {
  std::string name;
  std::string histo_name;
  std::optional<std::string> input_file;
  std::optional<std::string> histo_path;
  bool normalize_by_theory = false;
  std::vector<ModifierXml> modifiers;
};

// The channel's own file and path stay separate from those of its data and samples, and the parser
// does not copy them down.
struct ChannelXml {
  std::string name;
  std::optional<std::string> input_file;
  std::optional<std::string> histo_path;
  std::optional<StatErrorConfigXml> stat_error_config;
  DataRef data;
  std::vector<SampleXml> samples;
};

tl_core::Result<ChannelXml> parse_channel(const std::string& path);

}  // namespace tl_translate::histfactory::channel
