// Records of an HS3 statistics-serialization document and its reader.
//
// Two reading regimes meet here. The document's own records (workspace, metadata, data,
// domains, parameter points, analyses, likelihoods) are read in one pass over the text by the
// JSON record layer: keys in document order, "duplicate field", "trailing characters" for an
// over-long array form. Each element of `distributions` is first parsed whole into a value tree
// (a repeated key keeps its last value) and its records are read from that tree: keys in
// ascending byte order, "fewer elements in array" for an over-long array form. Distribution and
// modifier kinds are chosen by their "type" member; unknown kinds are kept as raw JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"

namespace tl_translate::hs3::schema {

namespace jr = tl_support::json_read;

// ---- modifiers ------------------------------------------------------------------------------

struct Hs3NormSysData {
  // Two multipliers as plain numbers; a histosys uses the same two keys for templates.
  double hi = 0.0;
  double lo = 0.0;
};
// One value per bin. The length is not tested on reading; the resolver compares it with the
// channel's bin count.
struct Hs3HistoTemplate {
  std::vector<double> contents;
};
// The direct reader fills this by position, hi first. Swapping the members would exchange the
// templates without a compile error.
struct Hs3HistoSysData {
  Hs3HistoTemplate hi;
  Hs3HistoTemplate lo;
};
// The resolver drops the modifier when this list is empty or holds only zeros.
struct Hs3ShapeSysData {
  std::vector<double> vals;
};

namespace modifier_de {
// Both members are strings and are set by position on the direct path, so their order matters.
struct NormFactor {
  std::string name;
  std::string parameter;
};
struct NormSys {
  std::string name;
  std::string parameter;
  // May be absent here and in lumi, while histosys requires it. The resolver does not use it.
  std::optional<std::string> constraint_name;
  Hs3NormSysData data;
};
struct HistoSys {
  std::string name;
  std::string parameter;
  std::string constraint_name;
  Hs3HistoSysData data;
};
// Names one parameter per bin: a channel of 4 bins needs 4 names, or the resolver returns a length
// error.
struct StatError {
  std::string name;
  std::vector<std::string> parameters;
  std::string constraint_type;
};
struct ShapeSys {
  std::string name;
  std::vector<std::string> parameters;
  // Optional here, though staterror requires it.
  std::optional<std::string> constraint_type;
  // None is a valid reading result, but the resolver then skips the modifier with a warning.
  std::optional<Hs3ShapeSysData> data;
};
// Either form may be given. The resolver prefers the list and turns a single parameter into a list
// of one name.
struct ShapeFactor {
  std::string name;
  std::optional<std::vector<std::string>> parameters;
  std::optional<std::string> parameter;
};
// Carries no data of its own; the resolver keeps only the parameter name.
struct Lumi {
  std::string name;
  std::string parameter;
  std::optional<std::string> constraint_name;
};
// A modifier of a type this reader does not know: the whole object, "type" included.
struct Other {
  // An owned tree, independent of the text it was read from. The resolver leaves such modifiers
  // out of the result.
  nlohmann::json value;
};
}  // namespace modifier_de

struct Hs3Modifier {
  // The resolver switches on the index, from NormFactor at 0 to Lumi at 6, and treats Other as
  // unknown. A new kind needs a place here that keeps those numbers in step, a case in the
  // resolver, and entries in deserialize, is_modifier_kind and modifier_from_fields.
  std::variant<modifier_de::NormFactor, modifier_de::NormSys, modifier_de::HistoSys, modifier_de::StatError,
               modifier_de::ShapeSys, modifier_de::ShapeFactor, modifier_de::Lumi, modifier_de::Other>
      value;

  // Reads one element of a sample's "modifiers"; on failure err holds the message.
  static bool deserialize(const nlohmann::json& v, Hs3Modifier& out, std::string& err);
};

// ---- unbinned distribution (read and validated only) ----------------------------------------

struct Hs3UnbinnedObservable {
  std::string name;
  double min = 0.0;
  double max = 0.0;
  // None when the key is absent, which stays distinct from an expression that is present but
  // empty.
  std::optional<std::string> expr;
};
// Only the file has to be given; the other settings are optional.
struct Hs3UnbinnedDataSource {
  std::string file;
  std::optional<std::string> format;
  std::optional<std::string> tree;
  std::optional<std::string> selection;
  std::optional<std::string> weight;
};
// One record serves all pdf types. Beyond the type string, fields are optional, and the reader
// does not check that those present suit the type.
struct Hs3UnbinnedPdf {
  std::string type;
  std::optional<std::string> observable;
  // An absent key leaves an empty list, so absent and empty cannot be told apart afterwards.
  std::vector<std::string> params;
  // The pdf contains pdfs of its own type. A vector may be declared over the still incomplete
  // type, whereas a direct optional of it would not compile.
  std::optional<std::vector<Hs3UnbinnedPdf>> components;
  std::optional<std::vector<double>> bin_edges;
  std::optional<std::vector<double>> bin_content;
  std::optional<double> bandwidth;
  std::optional<std::vector<double>> centers;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<double>> knots_x;
  std::optional<std::vector<double>> knots_y;
  std::optional<std::string> manifest;
  std::optional<std::vector<std::string>> context_params;
  std::optional<std::vector<std::string>> systematics;

  static bool deserialize(const nlohmann::json& v, Hs3UnbinnedPdf& out, std::string& err);
};
// Here lo stands before hi, the reverse of the normsys and histosys records. Take care when
// filling either by position.
struct Hs3UnbinnedRateModifier {
  std::string type;
  std::string param;
  double lo = 0.0;
  double hi = 0.0;
};
// The type is the one required field. As with the pdf, no rule ties the optional fields to it on
// reading.
struct Hs3UnbinnedYield {
  std::string type;
  std::optional<double> value;
  std::optional<std::string> parameter;
  std::optional<double> base_yield;
  std::optional<std::string> scale;
  std::vector<Hs3UnbinnedRateModifier> modifiers;
};
// The pdf is read through its own hook, the yield through its field table.
struct Hs3UnbinnedProcess {
  std::string name;
  Hs3UnbinnedPdf pdf;
  Hs3UnbinnedYield yield;
};
// Comes only from the tree path, since the direct reader declines this kind. The resolver passes
// over pairs that name such a distribution.
struct Hs3UnbinnedDist {
  std::string name;
  std::string type;
  std::vector<Hs3UnbinnedObservable> observables;
  std::vector<Hs3UnbinnedProcess> processes;
  std::optional<Hs3UnbinnedDataSource> data_source;
};

// ---- distributions --------------------------------------------------------------------------

struct Hs3Axis {
  // Only the name is required. The reader does not compare nbins with edges, and the resolver
  // takes the number of bins from the observed contents, not from an axis.
  std::string name;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<jr::Usize> nbins;
  std::optional<std::vector<double>> edges;
};
struct Hs3SampleData {
  // Must have as many values as the channel's observed data: 5 observed bins against 4 values here
  // make the resolver return a bin count mismatch.
  std::vector<double> contents;
  std::optional<std::vector<double>> errors;
};
// The modifiers keep their document order, and the resolver preserves it for those it does not
// drop.
struct Hs3Sample {
  std::string name;
  Hs3SampleData data;
  std::vector<Hs3Modifier> modifiers;
};
// The type string is kept although the variant's index already tells the kind.
struct Hs3HistFactoryDist {
  std::string name;
  std::string type;
  std::vector<Hs3Axis> axes;
  std::vector<Hs3Sample> samples;
};
// "gaussian_dist" and "lognormal_dist".
struct Hs3GaussianDist {
  std::string name;
  std::string type;
  std::string x;
  // The name of a quantity, not a number. For a gaussian the resolver looks it up among the global
  // observables to find the centre; for a lognormal it does not read it.
  std::string mean;
  // Becomes the width of the constraint on x.
  double sigma = 0.0;
};
// The resolver reads only x and records a constraint with centre 1 and width 0; the mean is not
// used there.
struct Hs3PoissonDist {
  std::string name;
  std::string type;
  std::string x;
  std::string mean;
};

struct Hs3Distribution {
  // Each constant equals the position of its alternative in the variant below, so both must change
  // together. It is an unscoped enum, which lets a constant serve directly as the index in
  // std::get and emplace. Gaussian and LogNormal hold the same record type, so only the index
  // tells them apart.
  enum Alt : std::size_t { HistFactory = 0, Gaussian = 1, Poisson = 2, LogNormal = 3, Unbinned = 4, Raw = 5 };
  std::variant<Hs3HistFactoryDist, Hs3GaussianDist, Hs3PoissonDist, Hs3GaussianDist, Hs3UnbinnedDist, nlohmann::json>
      value;

  // The name a likelihood refers to it by: the `name` of a known kind, the string member
  // "name" of a raw one (none when it has no such member).
  std::optional<std::string_view> name() const;
};

// ---- the document -----------------------------------------------------------------------------

struct Hs3Package {
  std::string name;
  // Kept as text; no version comparison is made on reading.
  std::string version;
};
struct Hs3Metadata {
  std::string hs3_version;
  std::optional<std::vector<Hs3Package>> packages;
};
// Two parallel lists: entry i of distributions is fitted to entry i of data. The reader accepts
// different lengths, and the resolver then uses only the shorter length.
struct Hs3Likelihood {
  std::string name;
  std::vector<std::string> distributions;
  std::vector<std::string> data;
};
// The number of contents sets the bin count of every channel that uses this record.
struct Hs3Data {
  std::string name;
  std::string type;
  std::vector<Hs3Axis> axes;
  std::vector<double> contents;
};
struct Hs3DomainAxis {
  std::string name;
  double min = 0.0;
  // Stands when the key is absent. An axis with min 20 and no max is thus held as (20, 10), and
  // the resolver turns it into (20, 30) because max does not exceed min.
  double max = 10.0;
};
// The name carries meaning for the resolver: when it contains global_observables, the axes name
// global observables as well as giving bounds.
struct Hs3Domain {
  std::string name;
  std::string type;
  std::vector<Hs3DomainAxis> axes;
};
struct Hs3ParameterValue {
  std::string name;
  double value = 0.0;
};
// If a name occurs twice in the list, the resolver keeps the later value.
struct Hs3ParameterPointSet {
  std::string name;
  std::vector<Hs3ParameterValue> parameters;
};
// Refers to its likelihood and domains by name. An unknown likelihood stops the resolver, an
// unknown domain does not.
struct Hs3Analysis {
  std::string name;
  std::string likelihood;
  std::vector<std::string> parameters_of_interest;
  std::vector<std::string> domains;
};
// Owns all records by value. The reader does not reject repeated names within a list; the
// resolver's lookups then use the last such record. List order also matters, because the first
// analysis and the first point set serve as defaults.
struct Hs3Workspace {
  std::vector<Hs3Distribution> distributions;
  std::vector<Hs3Data> data;
  std::vector<Hs3Domain> domains;
  std::vector<Hs3ParameterPointSet> parameter_points;
  std::vector<Hs3Analysis> analyses;
  std::vector<Hs3Likelihood> likelihoods;
  Hs3Metadata metadata;
  // Kept as raw JSON and not used in resolving.
  std::optional<nlohmann::json> misc;
};

// Nesting allowed in a document, its own object or array counting as the first level.
inline constexpr int kMaxDocumentDepth = 127;

// Reads a whole document; the error carries the reader's message and position.
jr::Result<Hs3Workspace> read_document(std::string_view text);

// ---- field tables -------------------------------------------------------------------------------

// Reading hooks of the two variant records (found by argument-dependent lookup). The
// streamed modifier reader serves only the distribution reader's direct path: it fails on
// anything unusual, and the distribution is then read again from its value tree.
bool json_read_value(jr::Parser& p, Hs3Distribution& out);
// Takes the parser, while the json_value_read hooks take a finished tree. The two names differ
// only in word order, and a type read in both ways needs both.
bool json_read_value(jr::Parser& p, Hs3Modifier& out);
bool json_value_read(const nlohmann::json& v, Hs3Modifier& out, std::string& err);
bool json_value_read(const nlohmann::json& v, Hs3UnbinnedPdf& out, std::string& err);

// Ties each JSON key to a member. The order of the fields is also their order in the array form,
// so moving an entry changes how arrays are read.
constexpr auto json_record(jr::tag<Hs3NormSysData>) {
  return jr::record("Hs3NormSysData", jr::field("hi", &Hs3NormSysData::hi), jr::field("lo", &Hs3NormSysData::lo));
}
constexpr auto json_record(jr::tag<Hs3HistoTemplate>) {
  return jr::record("Hs3HistoTemplate", jr::field("contents", &Hs3HistoTemplate::contents));
}
// The same keys as the normsys table, but each value is a nested template record instead of a
// number.
constexpr auto json_record(jr::tag<Hs3HistoSysData>) {
  return jr::record("Hs3HistoSysData", jr::field("hi", &Hs3HistoSysData::hi), jr::field("lo", &Hs3HistoSysData::lo));
}
constexpr auto json_record(jr::tag<Hs3ShapeSysData>) {
  return jr::record("Hs3ShapeSysData", jr::field("vals", &Hs3ShapeSysData::vals));
}

namespace modifier_de {
// This and the following modifier tables must stay in this namespace: the lookup goes through the
// record's own namespace, and a table elsewhere would not be found.
constexpr auto json_record(jr::tag<NormFactor>) {
  return jr::record("NormFactor", jr::field("name", &NormFactor::name), jr::field("parameter", &NormFactor::parameter));
}
constexpr auto json_record(jr::tag<NormSys>) {
  return jr::record("NormSys", jr::field("name", &NormSys::name), jr::field("parameter", &NormSys::parameter),
                    jr::field("constraint_name", &NormSys::constraint_name), jr::field("data", &NormSys::data));
}
// The table has the same keys as normsys; the member types make constraint_name required and the
// data values templates.
constexpr auto json_record(jr::tag<HistoSys>) {
  return jr::record("HistoSys", jr::field("name", &HistoSys::name), jr::field("parameter", &HistoSys::parameter),
                    jr::field("constraint_name", &HistoSys::constraint_name), jr::field("data", &HistoSys::data));
}
constexpr auto json_record(jr::tag<StatError>) {
  return jr::record("StatError", jr::field("name", &StatError::name), jr::field("parameters", &StatError::parameters),
                    jr::field("constraint_type", &StatError::constraint_type));
}
// The optional member types of constraint_type and data let both keys be absent.
constexpr auto json_record(jr::tag<ShapeSys>) {
  return jr::record("ShapeSys", jr::field("name", &ShapeSys::name), jr::field("parameters", &ShapeSys::parameters),
                    jr::field("constraint_type", &ShapeSys::constraint_type), jr::field("data", &ShapeSys::data));
}
constexpr auto json_record(jr::tag<ShapeFactor>) {
  return jr::record("ShapeFactor", jr::field("name", &ShapeFactor::name),
                    jr::field("parameters", &ShapeFactor::parameters), jr::field("parameter", &ShapeFactor::parameter));
}
constexpr auto json_record(jr::tag<Lumi>) {
  return jr::record("Lumi", jr::field("name", &Lumi::name), jr::field("parameter", &Lumi::parameter),
                    jr::field("constraint_name", &Lumi::constraint_name));
}
}  // namespace modifier_de

constexpr auto json_record(jr::tag<Hs3UnbinnedObservable>) {
  using R = Hs3UnbinnedObservable;
  return jr::record("Hs3UnbinnedObservable", jr::field("name", &R::name), jr::field("min", &R::min),
                    jr::field("max", &R::max), jr::field("expr", &R::expr));
}
constexpr auto json_record(jr::tag<Hs3UnbinnedDataSource>) {
  using R = Hs3UnbinnedDataSource;
  return jr::record("Hs3UnbinnedDataSource", jr::field("file", &R::file), jr::field("format", &R::format),
                    jr::field("tree", &R::tree), jr::field("selection", &R::selection),
                    jr::field("weight", &R::weight));
}
// Named apart from the json_record overloads and called directly by Hs3UnbinnedPdf::deserialize.
// Other records reach it through the json_value_read hook.
constexpr auto unbinned_pdf_record() {
  using R = Hs3UnbinnedPdf;
  return jr::record("Hs3UnbinnedPdf", jr::field("type", &R::type), jr::field("observable", &R::observable),
                    jr::field("params", &R::params, jr::optional), jr::field("components", &R::components),
                    jr::field("bin_edges", &R::bin_edges), jr::field("bin_content", &R::bin_content),
                    jr::field("bandwidth", &R::bandwidth), jr::field("centers", &R::centers),
                    jr::field("weights", &R::weights), jr::field("knots_x", &R::knots_x),
                    jr::field("knots_y", &R::knots_y), jr::field("manifest", &R::manifest),
                    jr::field("context_params", &R::context_params), jr::field("systematics", &R::systematics));
}
constexpr auto json_record(jr::tag<Hs3UnbinnedRateModifier>) {
  using R = Hs3UnbinnedRateModifier;
  return jr::record("Hs3UnbinnedRateModifier", jr::field("type", &R::type), jr::field("param", &R::param),
                    jr::field("lo", &R::lo), jr::field("hi", &R::hi));
}
// The modifiers list is a plain vector too and needs the same mark; without the key it stays
// empty.
constexpr auto json_record(jr::tag<Hs3UnbinnedYield>) {
  using R = Hs3UnbinnedYield;
  return jr::record("Hs3UnbinnedYield", jr::field("type", &R::type), jr::field("value", &R::value),
                    jr::field("parameter", &R::parameter), jr::field("base_yield", &R::base_yield),
                    jr::field("scale", &R::scale), jr::field("modifiers", &R::modifiers, jr::optional));
}
constexpr auto json_record(jr::tag<Hs3UnbinnedProcess>) {
  using R = Hs3UnbinnedProcess;
  return jr::record("Hs3UnbinnedProcess", jr::field("name", &R::name), jr::field("pdf", &R::pdf),
                    jr::field("yield", &R::yield));
}
constexpr auto json_record(jr::tag<Hs3UnbinnedDist>) {
  using R = Hs3UnbinnedDist;
  return jr::record("Hs3UnbinnedDist", jr::field("name", &R::name), jr::field("type", &R::type),
                    jr::field("observables", &R::observables), jr::field("processes", &R::processes),
                    jr::field("data_source", &R::data_source));
}

constexpr auto json_record(jr::tag<Hs3Axis>) {
  return jr::record("Hs3Axis", jr::field("name", &Hs3Axis::name), jr::field("min", &Hs3Axis::min),
                    jr::field("max", &Hs3Axis::max), jr::field("nbins", &Hs3Axis::nbins),
                    jr::field("edges", &Hs3Axis::edges));
}
constexpr auto json_record(jr::tag<Hs3SampleData>) {
  return jr::record("Hs3SampleData", jr::field("contents", &Hs3SampleData::contents),
                    jr::field("errors", &Hs3SampleData::errors));
}
// The modifiers key carries no optional mark, so a sample without modifiers still has to give an
// empty list.
constexpr auto json_record(jr::tag<Hs3Sample>) {
  return jr::record("Hs3Sample", jr::field("name", &Hs3Sample::name), jr::field("data", &Hs3Sample::data),
                    jr::field("modifiers", &Hs3Sample::modifiers));
}
constexpr auto json_record(jr::tag<Hs3HistFactoryDist>) {
  using R = Hs3HistFactoryDist;
  return jr::record("Hs3HistFactoryDist", jr::field("name", &R::name), jr::field("type", &R::type),
                    jr::field("axes", &R::axes), jr::field("samples", &R::samples));
}
// Serves both the gaussian and the lognormal kind. The type is read again as an ordinary field,
// since choosing the kind only looked at it.
constexpr auto json_record(jr::tag<Hs3GaussianDist>) {
  using R = Hs3GaussianDist;
  return jr::record("Hs3GaussianDist", jr::field("name", &R::name), jr::field("type", &R::type), jr::field("x", &R::x),
                    jr::field("mean", &R::mean), jr::field("sigma", &R::sigma));
}
constexpr auto json_record(jr::tag<Hs3PoissonDist>) {
  using R = Hs3PoissonDist;
  return jr::record("Hs3PoissonDist", jr::field("name", &R::name), jr::field("type", &R::type), jr::field("x", &R::x),
                    jr::field("mean", &R::mean));
}

constexpr auto json_record(jr::tag<Hs3Package>) {
  return jr::record("Hs3Package", jr::field("name", &Hs3Package::name), jr::field("version", &Hs3Package::version));
}
constexpr auto json_record(jr::tag<Hs3Metadata>) {
  return jr::record("Hs3Metadata", jr::field("hs3_version", &Hs3Metadata::hs3_version),
                    jr::field("packages", &Hs3Metadata::packages));
}
constexpr auto json_record(jr::tag<Hs3Likelihood>) {
  using R = Hs3Likelihood;
  return jr::record("Hs3Likelihood", jr::field("name", &R::name), jr::field("distributions", &R::distributions),
                    jr::field("data", &R::data));
}
// Axes may be left out, and contents may not, as the resolver takes the bin count from them.
constexpr auto json_record(jr::tag<Hs3Data>) {
  using R = Hs3Data;
  return jr::record("Hs3Data", jr::field("name", &R::name), jr::field("type", &R::type),
                    jr::field("axes", &R::axes, jr::optional), jr::field("contents", &R::contents));
}
// Only max has a fallback, the member's initial value of 10; min must be given.
constexpr auto json_record(jr::tag<Hs3DomainAxis>) {
  using R = Hs3DomainAxis;
  return jr::record("Hs3DomainAxis", jr::field("name", &R::name), jr::field("min", &R::min),
                    jr::field("max", &R::max, jr::optional));
}
constexpr auto json_record(jr::tag<Hs3Domain>) {
  using R = Hs3Domain;
  return jr::record("Hs3Domain", jr::field("name", &R::name), jr::field("type", &R::type), jr::field("axes", &R::axes));
}
constexpr auto json_record(jr::tag<Hs3ParameterValue>) {
  return jr::record("Hs3ParameterValue", jr::field("name", &Hs3ParameterValue::name),
                    jr::field("value", &Hs3ParameterValue::value));
}
constexpr auto json_record(jr::tag<Hs3ParameterPointSet>) {
  return jr::record("Hs3ParameterPointSet", jr::field("name", &Hs3ParameterPointSet::name),
                    jr::field("parameters", &Hs3ParameterPointSet::parameters));
}
constexpr auto json_record(jr::tag<Hs3Analysis>) {
  using R = Hs3Analysis;
  return jr::record("Hs3Analysis", jr::field("name", &R::name), jr::field("likelihood", &R::likelihood),
                    jr::field("parameters_of_interest", &R::parameters_of_interest), jr::field("domains", &R::domains));
}
// All lists and the metadata are expected even when a list is empty; misc alone may be absent.
// Each distribution goes through its own hook, which chooses between the direct and the tree
// reading.
constexpr auto json_record(jr::tag<Hs3Workspace>) {
  using R = Hs3Workspace;
  return jr::record("Hs3Workspace", jr::field("distributions", &R::distributions, jr::chunked),
                    jr::field("data", &R::data), jr::field("domains", &R::domains),
                    jr::field("parameter_points", &R::parameter_points), jr::field("analyses", &R::analyses),
                    jr::field("likelihoods", &R::likelihoods), jr::field("metadata", &R::metadata),
                    jr::field("misc", &R::misc));
}

}  // namespace tl_translate::hs3::schema
