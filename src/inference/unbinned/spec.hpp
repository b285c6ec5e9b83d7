// Unbinned model documents (YAML, or JSON read as YAML flow syntax) and their compilation into
// an UnbinnedModel. Errors carry the outermost message and the chain of causes beneath it.
// The records are read by their field tables below (support/json_read.hpp) from the YAML node
// tree (yaml_source.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "inference/unbinned/model.hpp"
#include "support/json_read.hpp"

namespace tl_unbinned::spec {

// The compiler does not compare UnbinnedSpecV0::schema_version with this tag, so a spec filled in
// by code compiles whatever that member holds.
inline constexpr const char* kSchemaVersion = "talvoris_unbinned_spec_v0";

// The reader's and compiler's own failure; it leaves the component as a tl_core::Error
// carrying `message` (to_error), the causes staying with the document reader's callers here.
struct SpecError {
  std::string message;
  // Nothing in to_error reads these. Code that wants to show the reasons has to do so while it
  // still holds the SpecError.
  std::vector<std::string> causes;  // innermost last
  tl_core::Error to_error(tl_core::ErrorKind kind = tl_core::ErrorKind::Validation) const { return {kind, message}; }
};
template <class T>
using SpecResult = std::expected<T, SpecError>;

// The compiler copies both values into a model::GaussianConstraint without checking them itself.
struct ConstraintSpec {
  double mean = 0.0;
  double sigma = 1.0;
};
// The position in ModelSpec::parameters becomes the index by which the compiled model knows the
// parameter. Names must be unique, and densities, yields and the parameter of interest refer to
// them.
struct ParameterSpec {
  std::string name;
  double init = 0.0;
  std::pair<double, double> bounds{0.0, 0.0};
  std::optional<ConstraintSpec> constraint;
};
struct ModelSpec {
  // Must match the name of a listed parameter when set; an empty value compiles to a model without
  // a parameter of interest.
  std::optional<std::string> poi;
  // An empty list is a compile error, even for a model whose yields and densities are all fixed.
  std::vector<ParameterSpec> parameters;
};
enum class DataFormat : unsigned char { Root, Parquet };
// Which members may be set depends on the format. For a channel's own data, ROOT needs `tree`, may
// use `selection` and `weight`, and refuses `channel`. Parquet may use `channel` and refuses
// `selection` and `weight`; a `tree` is not looked at.
struct DataSpec {
  // A relative path is resolved against the folder of the model document.
  std::filesystem::path file;
  std::optional<std::string> tree;
  std::optional<std::string> channel;
  std::optional<std::string> selection;
  std::optional<std::string> weight;
  // When empty, the extension of `file` decides: "parquet" or "pq" means Parquet, anything else
  // ROOT.
  std::optional<DataFormat> format;
};
// Bounds do more than limit the events: a kde receives them as its range, and a spline must have
// its end knots on them.
struct ObservableSpecV0 {
  std::string name;
  // When empty, the name itself serves as the expression.
  std::optional<std::string> expr;
  std::pair<double, double> bounds{0.0, 0.0};
};

// Used by the systematics of the tree-based densities. The yield modifiers do not use it; they
// keep their code as plain text in RateModifierSpec::interp_code.
enum class HistoSysInterpCodeSpec : unsigned char { Code0, Code4p };

struct WeightSystematicSpec {
  std::string param;
  std::string up;    // per-event weight factor expression
  std::string down;  // per-event weight factor expression
  // The reader marks this and the two flags below as optional, so these initializers are the
  // values a document gets by leaving them out: Code0, applied to both shape and yield.
  HistoSysInterpCodeSpec interp = HistoSysInterpCodeSpec::Code0;
  bool apply_to_shape = true;
  bool apply_to_yield = true;
};
struct HorizontalSystematicSpec {
  std::string param;
  std::string up;    // shifted observable expression
  std::string down;  // shifted observable expression
  HistoSysInterpCodeSpec interp = HistoSysInterpCodeSpec::Code0;
};

// The density kinds, in the order of the unknown-kind message.
enum class PdfKind : unsigned char {
  // The numeric values are part of the reading: the index of a "type" name is cast straight to
  // PdfKind. Chebyshev is 6 and "chebyshev" stands at index 6 of kPdfTypeNames. A new kind needs
  // the same position here, in that array and in the variant list of json_tagged.
  Gaussian,
  CrystalBall,
  DoubleCrystalBall,
  Exponential,
  Argus,
  Voigtian,
  Chebyshev,
  Histogram,
  HistogramFromTree,
  Kde,
  Spline,
  Product,
  KdeFromTree,
  Flow,
  ConditionalFlow,
  DcrSurrogate,
};
// Must be raised together with the enum. Too many names would not compile, but too few would,
// leaving empty names at the end of the array.
inline constexpr std::size_t kPdfKindCount = 16;
inline constexpr std::array<std::string_view, kPdfKindCount> kPdfTypeNames{
    "gaussian",      "crystal_ball", "double_crystal_ball", "exponential",  "argus",  "voigtian",
    "chebyshev",     "histogram",    "histogram_from_tree", "kde",          "spline", "product",
    "kde_from_tree", "flow",         "conditional_flow",    "dcr_surrogate"};
// The "type" value of a kind ("gaussian", ...) and its record name ("Gaussian", ...).
std::string_view pdf_type_name(PdfKind k);
std::string_view pdf_record_name(PdfKind k);

// One density record; only the fields of its kind are meaningful (the reader fills those).
struct PdfSpec {
  // Picks the branch in the compiler, so a spec filled in by code must set it along with the
  // matching fields. The other fields are simply not read.
  PdfKind kind = PdfKind::Gaussian;
  // Not read for a product, whose observable is taken from its first component, nor for the neural
  // kinds, whose records have no such field.
  std::string observable;
  // Names of model parameters, matched by position: a gaussian expects mu then sigma, a double
  // Crystal Ball six names. For chebyshev the length sets the order, so three names give order 3.
  std::vector<std::string> params;  // parametric kinds
  std::vector<double> bin_edges;
  std::vector<double> bin_content;
  // An inline histogram treats an absent value as 0.0.
  std::optional<double> pseudo_count;
  double bandwidth = 0.0;
  std::vector<double> centers;
  std::optional<std::vector<double>> weights;
  // The first and last entries must agree with the bounds of the observable to within 1e-12.
  std::vector<double> knots_x;
  std::vector<double> knots_y;
  // A vector of the enclosing, still incomplete type is allowed since C++17. The type permits any
  // depth, but the compiler refuses a product inside a product, as well as tree-based and neural
  // components.
  std::vector<PdfSpec> components;
  DataSpec source;  // the *_from_tree kinds
  std::optional<tl_support::json_read::Usize> max_events;
  std::vector<WeightSystematicSpec> weight_systematics;
  std::vector<HorizontalSystematicSpec> horizontal_systematics;
  // This and the two lists below belong to the neural kinds. Such a document can be read, but
  // compiling it ends in the message about the missing 'neural' feature.
  std::filesystem::path manifest;
  std::vector<std::string> context_params;
  std::vector<std::string> systematics;
};

// The record rendered as `Kind { field: value, ... }` with its kind's fields in declaration order.
std::string pdf_debug(const PdfSpec& p);

struct RateModifierSpec {
  // Chosen by the "type" tag. It selects the modifier kind in the compiled yield and the wording
  // used when `param` is unknown.
  bool weight_sys = false;
  std::string param;
  double lo = 1.0;
  double hi = 1.0;
  // Appears only in the weight_sys record, and the compiler looks at it only for that kind.
  std::optional<std::string> interp_code;
};
struct YieldSpec {
  // The order has to match the tags "fixed", "parameter", "scaled" in json_tagged, because the tag
  // index is cast to this enum.
  enum class Kind : unsigned char { Fixed, Parameter, Scaled } kind = Kind::Fixed;
  double value = 0.0;  // fixed value or scaled base_yield
  std::string name;    // parameter name or scale name
  // Keeps document order in the compiled yield; modifiers that come from a template are appended
  // after these.
  std::vector<RateModifierSpec> modifiers;
};
// The name serves the messages and the compiled process. The compiler does not require it to be
// unique within a channel.
struct ProcessSpec {
  std::string name;
  PdfSpec pdf;
  YieldSpec yield;
};
struct ChannelSpec {
  std::string name;
  // Passed on to the compiled channel as it is. A channel set to false is still loaded and checked
  // in full, so its data file must exist and its processes must be valid.
  bool include_in_fit = true;
  DataSpec data;
  // Must not be empty, and the same holds for `processes`; the compiler reports either case before
  // it opens any data.
  std::vector<ObservableSpecV0> observables;
  std::vector<ProcessSpec> processes;
};
struct UnbinnedSpecV0 {
  std::optional<std::string> schema;
  std::string schema_version;
  ModelSpec model;
  std::vector<ChannelSpec> channels;
};

// ---- field tables ---------------------------------------------------------------------------
//
// Fields in declaration order. The tagged records (ConstraintSpec, PdfSpec, YieldSpec,
// RateModifierSpec) are told apart by "type"; DataFormat and HistoSysInterpCodeSpec are read by
// name (spec_read.cpp).

constexpr auto json_record(tl_support::json_read::tag<DataSpec>) {
  using namespace tl_support::json_read;
  // This table serves both the data of a channel and the `source` of a tree-based density. Rules
  // that depend on the format are left to the compiler.
  return record("DataSpec", field("file", &DataSpec::file), field("tree", &DataSpec::tree),
                field("channel", &DataSpec::channel), field("selection", &DataSpec::selection),
                field("weight", &DataSpec::weight), field("format", &DataSpec::format));
}
constexpr auto json_record(tl_support::json_read::tag<ObservableSpecV0>) {
  using namespace tl_support::json_read;
  return record("ObservableSpecV0", field("name", &ObservableSpecV0::name), field("expr", &ObservableSpecV0::expr),
                field("bounds", &ObservableSpecV0::bounds));
}
constexpr auto json_record(tl_support::json_read::tag<WeightSystematicSpec>) {
  using namespace tl_support::json_read;
  using W = WeightSystematicSpec;
  // The marker on the last three fields pairs with the initializers in the struct, while param, up
  // and down have no meaningful default.
  return record("WeightSystematicSpec", field("param", &W::param), field("up", &W::up), field("down", &W::down),
                field("interp", &W::interp, optional), field("apply_to_shape", &W::apply_to_shape, optional),
                field("apply_to_yield", &W::apply_to_yield, optional));
}
constexpr auto json_record(tl_support::json_read::tag<HorizontalSystematicSpec>) {
  using namespace tl_support::json_read;
  using H = HorizontalSystematicSpec;
  return record("HorizontalSystematicSpec", field("param", &H::param), field("up", &H::up), field("down", &H::down),
                field("interp", &H::interp, optional));
}
constexpr auto json_tagged(tl_support::json_read::tag<ConstraintSpec>) {
  using namespace tl_support::json_read;
  // With a single tag there is nothing to record, so the callback is empty. The unary plus turns
  // the captureless lambda into a plain function pointer, as in the other tagged tables.
  return tagged(
      "ConstraintSpec", "type", std::array<std::string_view, 1>{"gaussian"}, +[](ConstraintSpec&, std::size_t) {},
      variant_record("ConstraintSpec::Gaussian", field("mean", &ConstraintSpec::mean),
                     field("sigma", &ConstraintSpec::sigma)));
}
constexpr auto json_tagged(tl_support::json_read::tag<PdfSpec>) {
  using namespace tl_support::json_read;
  using P = PdfSpec;
  // The seven parametric kinds share one layout and differ only in their record name. The number
  // of parameters is not checked here but in the compiler, which knows the arity of each kind.
  constexpr auto parametric = [](std::string_view name) {
    return variant_record(name, field("observable", &P::observable), field("params", &P::params));
  };
  // Field descriptions used by several variants are named once, so a key is spelled and bound the
  // same way in each of them.
  const auto observable = field("observable", &P::observable);
  const auto bin_edges = field("bin_edges", &P::bin_edges);
  const auto source = field("source", &P::source);
  const auto weight_systematics = field("weight_systematics", &P::weight_systematics, optional);
  const auto horizontal_systematics = field("horizontal_systematics", &P::horizontal_systematics, optional);
  const auto manifest = field("manifest", &P::manifest);
  // The variants must stand in the order of kPdfTypeNames: the tag index both sets `kind` and
  // picks the record. Swapping two entries would still compile, but would read one kind with the
  // fields of another.
  return tagged(
      "PdfSpec", "type", kPdfTypeNames, +[](P& p, std::size_t k) { p.kind = static_cast<PdfKind>(k); },
      parametric("PdfSpec::Gaussian"), parametric("PdfSpec::CrystalBall"), parametric("PdfSpec::DoubleCrystalBall"),
      parametric("PdfSpec::Exponential"), parametric("PdfSpec::Argus"), parametric("PdfSpec::Voigtian"),
      parametric("PdfSpec::Chebyshev"),
      variant_record("PdfSpec::Histogram", observable, bin_edges, field("bin_content", &P::bin_content),
                     field("pseudo_count", &P::pseudo_count)),
      variant_record("PdfSpec::HistogramFromTree", observable, bin_edges, field("pseudo_count", &P::pseudo_count),
                     source, field("max_events", &P::max_events), weight_systematics, horizontal_systematics),
      variant_record("PdfSpec::Kde", observable, field("bandwidth", &P::bandwidth), field("centers", &P::centers),
                     field("weights", &P::weights)),
      variant_record("PdfSpec::Spline", observable, field("knots_x", &P::knots_x), field("knots_y", &P::knots_y)),
      variant_record("PdfSpec::Product", field("components", &P::components)),
      variant_record("PdfSpec::KdeFromTree", observable, field("bandwidth", &P::bandwidth), source,
                     field("max_events", &P::max_events), weight_systematics, horizontal_systematics),
      variant_record("PdfSpec::Flow", manifest),
      variant_record("PdfSpec::ConditionalFlow", manifest, field("context_params", &P::context_params)),
      variant_record("PdfSpec::DcrSurrogate", manifest, field("systematics", &P::systematics)));
}
constexpr auto json_tagged(tl_support::json_read::tag<RateModifierSpec>) {
  using namespace tl_support::json_read;
  using R = RateModifierSpec;
  const auto param = field("param", &R::param);
  const auto lo = field("lo", &R::lo);
  const auto hi = field("hi", &R::hi);
  // Four spellings lead to two variants through the second array: "norm_sys" and "normsys" map to
  // 0, "weight_sys" and "weightsys" to 1. The callback tests this mapped number, so "weightsys",
  // fourth in the list, arrives as 1 and sets weight_sys.
  return tagged(
      "RateModifierSpec", "type", std::array<std::string_view, 4>{"norm_sys", "normsys", "weight_sys", "weightsys"},
      std::array<unsigned char, 4>{0, 0, 1, 1}, +[](R& m, std::size_t k) { m.weight_sys = k == 1; },
      variant_record("RateModifierSpec::NormSys", param, lo, hi),
      variant_record("RateModifierSpec::WeightSys", param, lo, hi, field("interp_code", &R::interp_code)));
}
constexpr auto json_tagged(tl_support::json_read::tag<YieldSpec>) {
  using namespace tl_support::json_read;
  using Y = YieldSpec;
  const auto modifiers = field("modifiers", &Y::modifiers, optional);
  // The scaled form stores base_yield in `value` and scale in `name`, members that the other two
  // kinds fill from keys of the same name. Code that reads a YieldSpec therefore has to look at
  // `kind` first.
  return tagged(
      "YieldSpec", "type", std::array<std::string_view, 3>{"fixed", "parameter", "scaled"},
      +[](Y& y, std::size_t k) { y.kind = static_cast<Y::Kind>(k); },
      variant_record("YieldSpec::Fixed", field("value", &Y::value), modifiers),
      variant_record("YieldSpec::Parameter", field("name", &Y::name), modifiers),
      variant_record("YieldSpec::Scaled", field("base_yield", &Y::value), field("scale", &Y::name), modifiers));
}
constexpr auto json_record(tl_support::json_read::tag<ProcessSpec>) {
  using namespace tl_support::json_read;
  return record("ProcessSpec", field("name", &ProcessSpec::name), field("pdf", &ProcessSpec::pdf),
                field("yield", &ProcessSpec::yield));
}
constexpr auto json_record(tl_support::json_read::tag<ChannelSpec>) {
  using namespace tl_support::json_read;
  using C = ChannelSpec;
  // Only include_in_fit carries the optional marker, in line with its initializer of true.
  return record("ChannelSpec", field("name", &C::name), field("include_in_fit", &C::include_in_fit, optional),
                field("data", &C::data), field("observables", &C::observables), field("processes", &C::processes));
}
constexpr auto json_record(tl_support::json_read::tag<ParameterSpec>) {
  using namespace tl_support::json_read;
  using P = ParameterSpec;
  return record("ParameterSpec", field("name", &P::name), field("init", &P::init), field("bounds", &P::bounds),
                field("constraint", &P::constraint));
}
constexpr auto json_record(tl_support::json_read::tag<ModelSpec>) {
  using namespace tl_support::json_read;
  return record("ModelSpec", field("poi", &ModelSpec::poi), field("parameters", &ModelSpec::parameters));
}
constexpr auto json_record(tl_support::json_read::tag<UnbinnedSpecV0>) {
  using namespace tl_support::json_read;
  using U = UnbinnedSpecV0;
  // The key "$schema" is not a valid C++ identifier in standard code, so the member is called
  // `schema`. The compiler reads neither it nor schema_version; only `model` and `channels` shape
  // the result.
  return record("UnbinnedSpecV0", field("$schema", &U::schema), field("schema_version", &U::schema_version),
                field("model", &U::model), field("channels", &U::channels));
}

// The document at `path`: an unreadable file is an Io error, a document the reader refuses a
// Validation error, each with the outermost message.
tl_core::Result<UnbinnedSpecV0> read_unbinned_spec(const std::string& path);
// The reader of one document's text, with the chain of causes beneath its message.
SpecResult<UnbinnedSpecV0> parse_unbinned_spec_text(const std::string& text, const std::string& path);
// Validation errors with the outermost message.
tl_core::Result<model::UnbinnedModel> compile_unbinned_model(const UnbinnedSpecV0& spec, const std::string& path);

}  // namespace tl_unbinned::spec
