// Name resolution of an HS3 document: one analysis followed to its likelihood, binned
// channels, constraints, parameter bounds and initial values, as a self-contained record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "translate/hs3/schema.hpp"

namespace tl_translate::hs3::resolve {

struct AnalysisNotFound {
  std::string name;
};
struct LikelihoodNotFound {
  std::string name;
};
struct DistributionNotFound {
  std::string name;
};
struct DataNotFound {
  std::string name;
};
struct ParameterPointSetNotFound {
  std::string name;
};
struct BinCountMismatch {
  std::string channel;
  std::string sample;
  std::size_t observed_bins = 0;
  std::size_t sample_bins = 0;
};
// A modifier whose per-bin list does not match its channel's bins (the model would read a
// short list out of bounds).
struct ModifierLengthMismatch {
  std::string modifier;
  std::string sample;
  std::string channel;
  std::size_t entries = 0;
  std::size_t expected = 0;
};

struct Hs3ResolveError {
  std::variant<AnalysisNotFound, LikelihoodNotFound, DistributionNotFound, DataNotFound, ParameterPointSetNotFound,
               BinCountMismatch, ModifierLengthMismatch>
      value;
  std::string display() const;
};

template <class T>
using ResolveResult = std::expected<T, Hs3ResolveError>;

struct ConstraintInfo {
  double center = 0.0;
  double width = 0.0;
};

namespace resolved {
struct NormFactor {
  std::string parameter;
};
struct NormSys {
  std::string parameter;
  double hi = 1.0;
  double lo = 1.0;
};
struct HistoSys {
  std::string parameter;
  std::vector<double> hi;
  std::vector<double> lo;
};
struct StatError {
  std::vector<std::string> parameters;
};
struct ShapeSys {
  std::vector<std::string> parameters;
  std::vector<double> vals;
};
struct ShapeFactor {
  std::vector<std::string> parameters;
};
struct Lumi {
  std::string parameter;
};
}  // namespace resolved

using ResolvedModifier = std::variant<resolved::NormFactor, resolved::NormSys, resolved::HistoSys, resolved::StatError,
                                      resolved::ShapeSys, resolved::ShapeFactor, resolved::Lumi>;

struct ResolvedSample {
  std::string name;
  std::vector<double> contents;
  std::vector<ResolvedModifier> modifiers;
  std::optional<std::vector<double>> errors;
};

struct ResolvedChannel {
  std::string name;
  std::vector<double> observed;
  std::vector<ResolvedSample> samples;
  std::size_t n_bins = 0;
};

struct ResolvedWorkspace {
  std::vector<std::string> parameters_of_interest;
  std::vector<ResolvedChannel> channels;
  std::unordered_map<std::string, ConstraintInfo> constraints;
  std::unordered_map<std::string, std::pair<double, double>> bounds;
  std::unordered_map<std::string, double> inits;
};

inline constexpr const char* kShapeSysWarning =
    "WARNING: skipping shapesys modifier with all-zero uncertainties (likely a template morphing formula lost "
    "during HS3 export)\n";

// Resolves one analysis (the first without a name) with one parameter point set
// ("default_values" without a name, else the first set). Writes the warning above to standard
// error for each shapesys modifier it drops.
ResolveResult<ResolvedWorkspace> resolve(const schema::Hs3Workspace& ws, const std::optional<std::string>& analysis,
                                         const std::optional<std::string>& param_points);
// The same, moving what it keeps out of a document the caller no longer needs.
ResolveResult<ResolvedWorkspace> resolve(schema::Hs3Workspace&& ws, const std::optional<std::string>& analysis,
                                         const std::optional<std::string>& param_points);

}  // namespace tl_translate::hs3::resolve
