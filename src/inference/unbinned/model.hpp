// The extended unbinned likelihood model: parameters with optional Gaussian constraints and
// channels of events, each channel a mixture of processes (a normalised density times an
// expected yield). `make` is the one gate every model passes; afterwards a model never
// changes, and copies share the immutable event stores and densities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/unbinned/event_store.hpp"
#include "inference/unbinned/interp.hpp"
#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::model {

using event_store::EventStore;
using interp::HistoSysInterpCode;
using pdf::UnbinnedPdf;
using tl_core::Result;
using tl_core::Status;

// (parameter index, d nu / d theta[index]) pairs; indices may repeat and are summed by the reader.
using SparseGrad = std::vector<std::pair<std::size_t, double>>;

struct GaussianConstraint {
  double mean = 0.0;
  double sigma = 1.0;
};

struct Parameter {
  std::string name;
  double init = 0.0;
  std::pair<double, double> bounds{0.0, 0.0};
  std::optional<GaussianConstraint> constraint;
};

enum class RateModifierKind : unsigned char { NormSys, WeightSys };

// One multiplicative yield factor driven by a nuisance parameter alpha: lo at alpha = -1,
// hi at alpha = +1.
struct RateModifier {
  RateModifierKind kind = RateModifierKind::NormSys;
  HistoSysInterpCode interp_code = HistoSysInterpCode::Code0;  // WeightSys only
  std::size_t alpha_index = 0;
  double lo = 1.0;
  double hi = 1.0;
};

struct YieldExpr {
  struct Fixed {
    double value = 0.0;
  };
  struct Parameter {
    std::size_t index = 0;
  };
  struct Scaled {
    double base_yield = 0.0;
    std::size_t scale_index = 0;
  };
  struct Modified {
    std::unique_ptr<YieldExpr> base;
    std::vector<RateModifier> modifiers;

    Modified(YieldExpr b, std::vector<RateModifier> m);
    Modified(const Modified& o);
    Modified& operator=(const Modified& o);
    Modified(Modified&&) noexcept = default;
    Modified& operator=(Modified&&) noexcept = default;
    ~Modified();
  };

  std::variant<Fixed, Parameter, Scaled, Modified> node;

  static YieldExpr fixed(double value) { return {Fixed{value}}; }
  static YieldExpr parameter(std::size_t index) { return {Parameter{index}}; }
  static YieldExpr scaled(double base_yield, std::size_t scale_index) { return {Scaled{base_yield, scale_index}}; }
  static YieldExpr modified(YieldExpr base, std::vector<RateModifier> modifiers);

  // nu at params; appends its sparse gradient to grad (entries may remain after a failure).
  Result<double> value_and_sparse_grad(std::span<const double> params, SparseGrad& grad) const;
  Status validate_param_indices(std::size_t n_params) const;
};

struct Process {
  std::string name;
  std::vector<std::size_t> shape_param_indices;  // one model index per density parameter
  YieldExpr yield_expr;
  std::shared_ptr<const UnbinnedPdf> pdf;
};

// The events of a channel cut into consecutive stores of at most `piece` events, so that the
// generic path evaluates the densities piece by piece with their per-event arrays in cache
// (and on the pool). Built from `source`; used only while the channel still holds that store.
struct EventPieces {
  const EventStore* source = nullptr;
  std::size_t piece = 0;
  std::vector<EventStore> stores;
};

struct UnbinnedChannel {
  std::string name;
  std::vector<Process> processes;
  std::shared_ptr<const EventStore> events;
  bool include_in_fit = true;
  // Filled by UnbinnedModel::make and the toys; a channel without it takes the store whole.
  std::shared_ptr<const EventPieces> pieces;
};

// The pieces of a store with more than one piece's worth of events, else null.
std::shared_ptr<const EventPieces> make_event_pieces(const std::shared_ptr<const EventStore>& events);

// (nll, gradient when requested).
struct NllAndGrad {
  double nll = 0.0;
  std::optional<std::vector<double>> grad;
};

class UnbinnedModel {
 public:
  // Checks the invariants (counts, finite inits inside ordered bounds, constraint widths,
  // every index below the parameter count, index lists as long as the densities' n_params).
  static Result<UnbinnedModel> make(std::vector<Parameter> parameters, std::vector<UnbinnedChannel> channels,
                                    std::optional<std::size_t> poi_index);

  const std::vector<Parameter>& parameters() const noexcept { return parameters_; }
  const std::vector<UnbinnedChannel>& channels() const noexcept { return channels_; }
  std::optional<std::size_t> poi_index() const noexcept { return poi_index_; }

  // ---- LogDensityModel ----
  static constexpr bool prefers_fused_nll_grad = true;
  std::size_t dim() const noexcept { return parameters_.size(); }
  std::vector<std::string> parameter_names() const;
  std::vector<double> parameter_init() const;
  tl_core::Bounds parameter_bounds() const;
  Result<double> nll(std::span<const double> params) const;
  Status grad_nll(std::span<const double> params, std::span<double> grad) const;
  // One evaluation for both; grad.size() must equal dim(). The prepared form is the model.
  Result<double> nll_grad_prepared(tl_core::DefaultPrepared<UnbinnedModel>& prepared, std::span<const double> params,
                                   std::span<double> grad) const;

  // The one evaluation routine: mode = false keeps every channel on the generic path.
  Result<NllAndGrad> nll_and_grad_internal_with_mode(std::span<const double> params, bool want_grad, bool mode) const;
  // As above, writing the gradient into grad (length dim()) when it is non-empty.
  Result<double> evaluate_into(std::span<const double> params, std::span<double> grad, bool mode) const;

  // A copy whose channels hold one Poisson pseudo-experiment drawn at params.
  Result<UnbinnedModel> sample_poisson_toy(std::span<const double> params, std::uint64_t seed) const;

 private:
  UnbinnedModel() = default;
  std::optional<std::size_t> poi_index_;
  std::vector<Parameter> parameters_;
  std::vector<UnbinnedChannel> channels_;
};

// What the frequentist procedures need of the model, found by argument-dependent lookup: the
// parameter of interest ("No POI defined" without one), and a copy with parameter `index`
// held at `value` (its init and both bounds), which fails as make() does on a value it refuses.
tl_core::Result<std::size_t> tl_poi_index(const UnbinnedModel& model);
Result<UnbinnedModel> tl_with_parameter_pinned(const UnbinnedModel& model, std::size_t index, double value);

// One float in the debug form of the messages: at least one fractional digit, exponent
// notation below 1e-4 and from 1e16 in magnitude.
void append_float_debug(std::string& out, double x);
// Bounds in the debug pair form of the messages: (0.0, 10.0), (-inf, inf), (1e-5, 1.0).
std::string bounds_debug(std::pair<double, double> b);

}  // namespace tl_unbinned::model
