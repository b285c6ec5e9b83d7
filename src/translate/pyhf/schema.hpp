// The HistFactory JSON workspace as plain records, its reader and its writer.
//
// Records own everything below them; copies are deep. Text enters only through
// Workspace::from_json_str and leaves through Workspace::to_json / Channel::to_json.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"

namespace tl_translate::pyhf::schema {

using tl_support::json_write::JsonStyle;

// ---- modifiers ------------------------------------------------------------------------

struct NormSysData {
  double hi = 0.0;
  double lo = 0.0;
};

struct HistoSysData {
  std::vector<double> hi_data;
  std::vector<double> lo_data;
};

struct TemplateMorphingData {
  std::vector<std::vector<double>> coefficients;
};

struct NormFactor {
  std::string name;
  std::optional<nlohmann::json> data;  // absent or null: unset
};
struct NormSys {
  std::string name;
  NormSysData data;
};
struct HistoSys {
  std::string name;
  HistoSysData data;
};
struct ShapeSys {
  std::string name;
  std::vector<double> data;
};
struct ShapeFactor {
  std::string name;
  std::optional<nlohmann::json> data;
};
struct StatError {
  std::string name;
  std::vector<double> data;
};
struct Lumi {
  std::string name;
  std::optional<nlohmann::json> data;
};
struct TemplateMorphing {
  std::string name;
  TemplateMorphingData data;
};
// Any modifier element that is none of the eight known forms, held as read.
struct Unknown {
  nlohmann::json value;
};

// The alternative's index is also the numeric form of the "type" tag (0 to 7).
using Modifier =
    std::variant<NormFactor, NormSys, HistoSys, ShapeSys, ShapeFactor, StatError, Lumi, TemplateMorphing, Unknown>;

// "normfactor", "normsys", ..., "template_morphing"; "unknown" for Unknown.
std::string_view modifier_type_name(const Modifier& m);
// The modifier's name; for Unknown the string member "name" of an object, else "unknown".
std::string_view modifier_name(const Modifier& m);

// ---- document -------------------------------------------------------------------------

struct Sample {
  std::string name;
  std::vector<double> data;
  std::vector<Modifier> modifiers;
};

struct Channel {
  std::string name;
  std::vector<Sample> samples;

  std::string to_json(JsonStyle style = JsonStyle::compact) const;
};

struct Observation {
  std::string name;
  std::vector<double> data;
};

struct ConstraintSpec {
  std::string type;
  std::optional<double> rel_uncertainty;
};

struct ParameterConfig {
  std::string name;
  std::vector<double> inits;
  std::vector<std::array<double, 2>> bounds;  // (lower, upper) per component
  bool fixed = false;
  std::vector<double> auxdata;
  std::vector<double> sigmas;
  std::optional<ConstraintSpec> constraint;
};

struct MeasurementConfig {
  std::string poi;
  std::vector<ParameterConfig> parameters;
};

struct Measurement {
  std::string name;
  MeasurementConfig config;
};

struct Workspace {
  std::vector<Channel> channels;
  std::vector<Observation> observations;
  std::vector<Measurement> measurements;
  std::optional<std::string> version;

  // Reads one workspace; the error (kind Json) carries the reader's positioned message.
  static tl_core::Result<Workspace> from_json_str(std::string_view text);
  // Pretty (two-space indentation) or compact text, no line feed at the end.
  std::string to_json(JsonStyle style) const;
};

// ---- field tables ----------------------------------------------------------------------

namespace jr = tl_support::json_read;

constexpr auto json_record(jr::tag<NormSysData>) {
  return jr::record("NormSysData", jr::field("hi", &NormSysData::hi), jr::field("lo", &NormSysData::lo));
}
constexpr auto json_record(jr::tag<HistoSysData>) {
  return jr::record("HistoSysData", jr::field("hi_data", &HistoSysData::hi_data),
                    jr::field("lo_data", &HistoSysData::lo_data));
}
constexpr auto json_record(jr::tag<TemplateMorphingData>) {
  return jr::record("TemplateMorphingData", jr::field("coefficients", &TemplateMorphingData::coefficients));
}
constexpr auto json_record(jr::tag<Sample>) {
  return jr::record("Sample", jr::field("name", &Sample::name), jr::field("data", &Sample::data),
                    jr::field("modifiers", &Sample::modifiers));
}
constexpr auto json_record(jr::tag<Channel>) {
  return jr::record("Channel", jr::field("name", &Channel::name), jr::field("samples", &Channel::samples));
}
constexpr auto json_record(jr::tag<Observation>) {
  return jr::record("Observation", jr::field("name", &Observation::name), jr::field("data", &Observation::data));
}
constexpr auto json_record(jr::tag<ConstraintSpec>) {
  return jr::record("ConstraintSpec", jr::field("type", &ConstraintSpec::type),
                    jr::field("rel_uncertainty", &ConstraintSpec::rel_uncertainty, jr::omit_empty));
}
constexpr auto json_record(jr::tag<ParameterConfig>) {
  using P = ParameterConfig;
  return jr::record(
      "ParameterConfig", jr::field("name", &P::name), jr::field("inits", &P::inits, jr::optional | jr::omit_empty),
      jr::field("bounds", &P::bounds, jr::optional | jr::omit_empty), jr::field("fixed", &P::fixed, jr::optional),
      jr::field("auxdata", &P::auxdata, jr::optional | jr::omit_empty),
      jr::field("sigmas", &P::sigmas, jr::optional | jr::omit_empty),
      jr::field("constraint", &P::constraint, jr::omit_empty));
}
constexpr auto json_record(jr::tag<MeasurementConfig>) {
  return jr::record("MeasurementConfig", jr::field("poi", &MeasurementConfig::poi),
                    jr::field("parameters", &MeasurementConfig::parameters, jr::optional));
}
constexpr auto json_record(jr::tag<Measurement>) {
  return jr::record("Measurement", jr::field("name", &Measurement::name), jr::field("config", &Measurement::config));
}
constexpr auto json_record(jr::tag<Workspace>) {
  return jr::record("Workspace", jr::field("channels", &Workspace::channels),
                    jr::field("observations", &Workspace::observations),
                    jr::field("measurements", &Workspace::measurements), jr::field("version", &Workspace::version));
}

// A modifier element never fails the read unless it is malformed JSON: whatever is not
// one of the eight known forms becomes Unknown.
bool json_read_value(jr::Parser& p, Modifier& m);
void json_write_value(tl_support::json_write::Writer& w, const Modifier& m);

}  // namespace tl_translate::pyhf::schema
