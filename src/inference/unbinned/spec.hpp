// Unbinned model documents (YAML, or JSON read as YAML flow syntax) and their compilation into
// an UnbinnedModel. Errors carry the outermost message and the chain of causes beneath it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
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

struct PdfSpec {
  // kind name as written under "type"; the parametric kinds use observable/params.
  std::string kind;
  std::string observable;
  std::vector<std::string> params;
  std::vector<double> bin_edges;
  std::vector<double> bin_content;
  std::optional<double> pseudo_count;
};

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
