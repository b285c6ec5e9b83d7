// Unbinned model documents (YAML, or JSON read as YAML flow syntax) and their compilation into
// an UnbinnedModel. Errors carry the outermost message and the chain of causes beneath it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "inference/unbinned/model.hpp"

namespace tl_unbinned::spec {

inline constexpr const char* kSchemaVersion = "talvoris_unbinned_spec_v0";

struct SpecError {
  std::string message;
  std::vector<std::string> causes;  // innermost last
};
template <class T>
using SpecResult = std::expected<T, SpecError>;

struct ConstraintSpec {
  double mean = 0.0;
  double sigma = 1.0;
};
struct ParameterSpec {
  std::string name;
  double init = 0.0;
  std::pair<double, double> bounds{0.0, 0.0};
  std::optional<ConstraintSpec> constraint;
};
struct ModelSpec {
  std::optional<std::string> poi;
  std::vector<ParameterSpec> parameters;
};
enum class DataFormat : unsigned char { Root, Parquet };
struct DataSpec {
  std::string file;
  std::optional<std::string> tree;
  std::optional<std::string> channel;
  std::optional<std::string> selection;
  std::optional<std::string> weight;
  std::optional<DataFormat> format;
};
struct ObservableSpecV0 {
  std::string name;
  std::optional<std::string> expr;
  std::pair<double, double> bounds{0.0, 0.0};
};

enum class HistoSysInterpCodeSpec : unsigned char { Code0, Code4p };

struct WeightSystematicSpec {
  std::string param;
  std::string up;    // per-event weight factor expression
  std::string down;  // per-event weight factor expression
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
inline constexpr std::size_t kPdfKindCount = 16;
// The "type" value of a kind ("gaussian", ...) and its record name ("Gaussian", ...).
std::string_view pdf_type_name(PdfKind k);
std::string_view pdf_record_name(PdfKind k);

// One density record; only the fields of its kind are meaningful (the reader fills those).
struct PdfSpec {
  PdfKind kind = PdfKind::Gaussian;
  std::string observable;
  std::vector<std::string> params;  // parametric kinds
  std::vector<double> bin_edges;
  std::vector<double> bin_content;
  std::optional<double> pseudo_count;
  double bandwidth = 0.0;
  std::vector<double> centers;
  std::optional<std::vector<double>> weights;
  std::vector<double> knots_x;
  std::vector<double> knots_y;
  std::vector<PdfSpec> components;
  DataSpec source;  // the *_from_tree kinds
  std::optional<std::uint64_t> max_events;
  std::vector<WeightSystematicSpec> weight_systematics;
  std::vector<HorizontalSystematicSpec> horizontal_systematics;
  std::string manifest;
  std::vector<std::string> context_params;
  std::vector<std::string> systematics;
};

// The record rendered as `Kind { field: value, ... }` with its kind's fields in declaration order.
std::string pdf_debug(const PdfSpec& p);

struct RateModifierSpec {
  bool weight_sys = false;
  std::string param;
  double lo = 1.0;
  double hi = 1.0;
  std::optional<std::string> interp_code;
};
struct YieldSpec {
  enum class Kind : unsigned char { Fixed, Parameter, Scaled } kind = Kind::Fixed;
  double value = 0.0;  // fixed value or scaled base_yield
  std::string name;    // parameter name or scale name
  std::vector<RateModifierSpec> modifiers;
};
struct ProcessSpec {
  std::string name;
  PdfSpec pdf;
  YieldSpec yield;
};
struct ChannelSpec {
  std::string name;
  bool include_in_fit = true;
  DataSpec data;
  std::vector<ObservableSpecV0> observables;
  std::vector<ProcessSpec> processes;
};
struct UnbinnedSpecV0 {
  std::optional<std::string> schema;
  std::string schema_version;
  ModelSpec model;
  std::vector<ChannelSpec> channels;
};

SpecResult<UnbinnedSpecV0> read_unbinned_spec(const std::string& path);
SpecResult<UnbinnedSpecV0> parse_unbinned_spec_text(const std::string& text, const std::string& path);
SpecResult<model::UnbinnedModel> compile_unbinned_model(const UnbinnedSpecV0& spec, const std::string& path);

}  // namespace tl_unbinned::spec
