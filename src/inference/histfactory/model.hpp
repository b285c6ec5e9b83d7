// The compiled HistFactory binned likelihood: parameter records, channels of samples with
// modifiers resolved to parameter indices, observed counts and the Poisson auxiliary
// constraints of the shapesys modifiers. This header offers the model and what it computes;
// each concept has its file in this directory: interpolation, expected_data (with the
// per-sample path), model (the LogDensityModel face and the plain NLL), prepared and
// prepared_grad (the prepared path, its scratch in scratch), views, derived, compile (from a
// workspace) and tape_gradient, over the vectorised kernels of kernels.hpp. Their shared
// internals are in internal.hpp, interpolation.hpp, plan.hpp, sample_yields.hpp and fused.hpp.
//
// The model is a plain value: copying it copies every record. All evaluations only read it
// and may run concurrently; scratch buffers belong to one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ad/tape.hpp"
#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/histfactory/kernels.hpp"
#include "support/json_read.hpp"

namespace tl_translate::pyhf::schema {
struct Workspace;
}

namespace tl_translate::pyhf::model {

using tl_core::Result;
using tl_core::Status;

// Floor of every Poisson mean and of a Gamma-constrained parameter.
inline constexpr double kMeanFloor = 1e-10;
// 0.5 * ln(2 pi).
inline constexpr double kHalfLn2Pi = 0.9189385332046727;

// Interpolation code bytes.
inline constexpr std::uint8_t kNormsysCode1 = 0;
inline constexpr std::uint8_t kNormsysCode4 = 1;
inline constexpr std::uint8_t kHistosysCode0 = 0;
inline constexpr std::uint8_t kHistosysCode2 = 1;
inline constexpr std::uint8_t kHistosysCode4p = 2;

struct ConstraintTerm {
  enum class Kind : std::uint8_t { LogNormal, Gamma, Uniform, NoSys, Default };
  Kind kind = Kind::Default;
  double rel_uncertainty = 0.0;  // LogNormal and Gamma only

  static ConstraintTerm log_normal(double r) { return {Kind::LogNormal, r}; }
  static ConstraintTerm gamma(double r) { return {Kind::Gamma, r}; }
  static ConstraintTerm uniform() { return {Kind::Uniform, 0.0}; }
  static ConstraintTerm no_sys() { return {Kind::NoSys, 0.0}; }
  bool operator==(const ConstraintTerm&) const = default;
};

struct Parameter {
  std::string name;
  double init = 0.0;
  std::pair<double, double> bounds{0.0, 0.0};
  bool constrained = false;
  std::optional<double> constraint_center;
  std::optional<double> constraint_width;
  ConstraintTerm constraint_term;
};

struct NormFactor {
  std::size_t param_idx = 0;
};
struct ShapeSys {
  std::vector<std::size_t> gamma_indices;
  std::vector<double> uncertainties;
  std::vector<double> nominal;

  // Whether bin k has a yield and an uncertainty above 0 (a bin the record does not describe
  // counts as having them). A bin without keeps its gamma fixed at 1: its auxiliary term,
  // with tau 1 and datum 1, is a constant that gives the gamma no width.
  bool constrains(std::size_t k) const {
    return k >= nominal.size() || k >= uncertainties.size() || (nominal[k] > 0.0 && uncertainties[k] > 0.0);
  }
};
struct ShapeFactor {
  std::vector<std::size_t> gamma_indices;
};
struct NormSys {
  std::size_t param_idx = 0;
  double hi = 1.0;
  double lo = 1.0;
  std::uint8_t interp_code = kNormsysCode1;
};
struct HistoSys {
  std::vector<double> hi_data;
  std::vector<double> lo_data;
  std::size_t param_idx = 0;
  std::uint8_t interp_code = kHistosysCode0;
};
struct StatError {
  std::vector<std::size_t> gamma_indices;
  std::vector<double> uncertainties;
};
struct Lumi {
  std::size_t param_idx = 0;
};
struct TemplateMorphing {
  std::vector<std::vector<double>> coefficients;
  std::size_t param_idx = 0;
};

using ModelModifier =
    std::variant<NormFactor, ShapeSys, ShapeFactor, NormSys, HistoSys, StatError, Lumi, TemplateMorphing>;

struct ModelSample {
  std::string name;
  std::vector<double> nominal;
  std::vector<ModelModifier> modifiers;
};

struct AuxiliaryPoissonConstraint {
  std::vector<double> tau;
  std::vector<double> observed;
  std::size_t sample_idx = 0;
  std::size_t modifier_idx = 0;
};

struct ModelChannel {
  std::string name;
  std::vector<ModelSample> samples;
  std::vector<double> observed;
  std::vector<AuxiliaryPoissonConstraint> aux_constraints;
  bool included = true;

  // Main bins: the length of the first sample's nominal yields (0 without samples).
  std::size_t bin_count() const { return samples.empty() ? 0 : samples.front().nominal.size(); }
};

struct ObservedChannelData {
  std::string channel_name;
  std::vector<double> y;
};

struct ExpectedSampleYields {
  std::string sample_name;
  std::vector<double> y;
};

struct ExpectedChannelSampleYields {
  std::string channel_name;
  std::vector<ExpectedSampleYields> samples;
  std::vector<double> total;
};

constexpr auto json_record(tl_support::json_read::tag<ObservedChannelData>) {
  namespace jr = tl_support::json_read;
  return jr::record("ObservedChannelData", jr::field("channel_name", &ObservedChannelData::channel_name),
                    jr::field("y", &ObservedChannelData::y));
}
constexpr auto json_record(tl_support::json_read::tag<ExpectedSampleYields>) {
  namespace jr = tl_support::json_read;
  return jr::record("ExpectedSampleYields", jr::field("sample_name", &ExpectedSampleYields::sample_name),
                    jr::field("y", &ExpectedSampleYields::y));
}
constexpr auto json_record(tl_support::json_read::tag<ExpectedChannelSampleYields>) {
  namespace jr = tl_support::json_read;
  using R = ExpectedChannelSampleYields;
  return jr::record("ExpectedChannelSampleYields", jr::field("channel_name", &R::channel_name),
                    jr::field("samples", &R::samples), jr::field("total", &R::total));
}

// ---- interpolation (the one definition every evaluation path uses) ---------------------

// Code4 normsys factor: polynomial on |alpha| < 1 matching hi^alpha / lo^-alpha in value,
// first and second derivative at +-1; exponential outside; linear when hi or lo <= 0.
double normsys_code4(double alpha, double hi, double lo);
// Factor for an interp_code byte (0 = code1, 1 = code4).
double normsys_factor(double alpha, double hi, double lo, std::uint8_t interp_code);
// Histosys delta of one bin (any code byte other than 1 and 2 is code0).
double histosys_delta(double alpha, double lo, double nominal, double hi, std::uint8_t interp_code);
// The normsys interpolation coordinate of a parameter value under its constraint term.
double normsys_alpha(double theta, const ConstraintTerm& term);

class PreparedModel;
struct NllScratch;

// The prepared path's plans, defined in plan.hpp (internal to the model's files).
namespace detail {
struct ModifierPlan;
struct ScalarFactor;
struct HistoPlan;
struct SamplePlan;
}  // namespace detail

struct HistFactoryModel {
  std::optional<std::size_t> poi_index;
  std::vector<Parameter> parameters;
  std::vector<ModelChannel> channels;
  // Counts the in-place changes (set_sample_nominal), so that tables kept for the model
  // (PlainNllEvaluator) can tell they are out of date.
  std::uint64_t revision = 0;

  // Compiles a workspace. normsys_code: 0 = code1, 1 = code4; histosys_code: 0 = code0,
  // 1 = code2, 2 = code4p.
  static Result<HistFactoryModel> from_workspace_impl(const schema::Workspace& ws, std::uint8_t normsys_code,
                                                      std::uint8_t histosys_code);
  // Every builder's last check: a parameter of interest that no modifier of any sample uses
  // has no effect on any yield, and every fit, scan and limit would run along a flat direction.
  Status require_poi_modifier() const;

  // ---- LogDensityModel ----
  static constexpr bool prefers_fused_nll_grad = true;
  std::size_t dim() const { return parameters.size(); }
  std::vector<std::string> parameter_names() const;
  tl_core::Bounds parameter_bounds() const;
  std::vector<double> parameter_init() const;
  // Plain likelihood: main bins, auxiliary terms and constraint terms with all constants.
  Result<double> nll(std::span<const double> x) const;
  // Reverse-mode gradient (one forward and one adjoint pass); grad.size() must equal dim().
  Status grad_nll(std::span<const double> x, std::span<double> grad) const;
  // Prepared form with its own scratch: evaluations through it allocate nothing.
  PreparedModel prepared() const;
  Result<double> nll_grad_prepared(PreparedModel& p, std::span<const double> x, std::span<double> grad) const;

  // ---- expected data ----
  // Main-bin yields of every channel in model order (auxiliary data not included).
  Result<std::vector<double>> expected_data(std::span<const double> x) const;
  Status fill_sample_multiplicative_factors_main(std::span<const double> x, std::size_t channel_idx,
                                                 std::size_t sample_idx, std::span<double> out) const;
  // Effective width 1/sqrt(tau) of every Poisson-constrained gamma (the smallest when a
  // gamma appears in several constraints).
  std::map<std::size_t, double> poisson_constraint_sigmas() const;
  // The width of each parameter's constraint (1/sqrt(tau) for a Poisson-constrained gamma,
  // the relative width of a Gamma constraint, sigma of a Gaussian one; the smallest when it
  // has several), 1 for a parameter without one: the coordinates the fits search in.
  std::vector<double> parameter_scales() const;

  // ---- reverse-mode gradient ----
  // One forward and one reverse pass over the model records (the prepared path's general
  // evaluation, prepared for this call only), with nothing lent: the derivatives the tape
  // records, at a fraction of its cost.
  Result<std::vector<double>> gradient_reverse(std::span<const double> x) const;
  // On a lent tape: the likelihood recorded node by node, then one backward sweep.
  Result<std::vector<double>> gradient_reverse_reuse(std::span<const double> x, tl_ad::tape::Tape& tape) const;
  // As gradient_reverse_reuse, writing into grad (length dim()).
  Status gradient_reverse_reuse_into(std::span<const double> x, tl_ad::tape::Tape& tape, std::span<double> grad) const;
  Result<std::size_t> nll_on_tape(tl_ad::tape::Tape& tape, std::span<const std::size_t> handles) const;
  Result<std::vector<std::size_t>> expected_data_on_tape(tl_ad::tape::Tape& tape,
                                                         std::span<const std::size_t> handles) const;

  // ---- views (pyhf order and per channel) ----
  Result<std::vector<double>> expected_data_pyhf_main(std::span<const double> x) const;
  // Main bins in pyhf order followed by the auxiliary data (histosys, lumi, normsys
  // parameters by name; shapesys gamma*tau and staterror gammas by modifier stem).
  Result<std::vector<double>> expected_data_pyhf(std::span<const double> x) const;
  Result<std::vector<ExpectedChannelSampleYields>> expected_main_by_channel_sample(std::span<const double> x) const;
  std::vector<ObservedChannelData> observed_main_by_channel() const;
  std::vector<std::string> channel_names() const;
  Result<std::size_t> channel_bin_count(std::size_t channel_idx) const;
  // Total number of main bins.
  std::size_t n_main_bins() const;

  // ---- derived models ----
  Result<HistFactoryModel> with_observed_main(std::span<const double> observed) const;
  // The checks of with_observed_main (length, finite, non-negative) without the copy.
  Status check_observed_main(std::span<const double> observed) const;
  // The main-bin counts replaced in place (model order, as with_observed_main), after its
  // length check only: for a copy its owner refits with one data set after another.
  Status set_observed_main(std::span<const double> observed);
  Result<HistFactoryModel> with_constraint_centers(std::span<const double> centers) const;
  Result<HistFactoryModel> with_shapesys_aux_observed_from_params(std::span<const double> x) const;
  // The same two changes made in place, for a model just copied by its owner; after an error
  // the model may be partly changed and is to be discarded.
  Status set_constraint_centers(std::span<const double> centers);
  Status set_shapesys_aux_observed_from_params(std::span<const double> x);
  Status set_sample_nominal(std::size_t channel_idx, std::size_t sample_idx, std::span<const double> nominal);
  Result<std::pair<std::size_t, std::size_t>> set_sample_nominal_by_name(std::string_view channel,
                                                                         std::string_view sample,
                                                                         std::span<const double> nominal);
  Status validate_sample_nominal_override_linear_safe(std::size_t channel_idx, std::size_t sample_idx) const;
};

// Buffers of the reuse path, sized for one model by for_model: `expected` has one entry per
// main bin, the others one per bin of the largest channel.
struct NllScratch {
  std::vector<double> expected;
  std::vector<double> channel_sum;
  std::vector<double> delta;
  std::vector<double> factor;
  std::vector<double> base;  // template-morphing base yields
  // Per evaluation, for the samples the prepared path evaluates with the fused kernels: the
  // value of every uniform factor (normfactor, lumi, normsys) and every histosys as a delta
  // term; one entry per such modifier of the model.
  std::vector<double> uniform;
  std::vector<double> uniform_alpha;  // their parameter values
  std::vector<kernels::DeltaTerm> terms;
  // The samples of one channel for a channel kernel call (kChannelBlock entries).
  std::vector<kernels::SampleTerms> sample_terms;
  static constexpr std::size_t kChannelBlock = 32;

  static NllScratch for_model(const HistFactoryModel& m);
};

// Scratch of the fused value-and-gradient path: per sample and bin, the additive part
// (base + delta) and the multiplicative factor of the last forward pass, and the derivative
// of the likelihood with respect to every main-bin mean.
struct GradScratch {
  NllScratch nll;
  std::vector<double> sample_bd;
  std::vector<double> sample_factor;
  std::vector<double> d_expected;
  std::vector<double> scalars;  // per-sample values and slopes of the uniform modifiers
  std::vector<std::size_t> scalar_idx;
  // The per-bin terms of the slopes of a channel's histosys (a row of the channel's bins
  // each) and their sums, one per modifier of the channel.
  std::vector<double> histo_rows;
  std::vector<double> histo_slopes;

  static GradScratch for_model(const HistFactoryModel& m);
};

// The parameter-independent part of the likelihood, precomputed once: observed counts with
// their lnGamma(k + 1) and masks over the main bins in model order. It refers to the model
// it was prepared from, which must outlive it and stay unchanged. The value-and-gradient
// and convenience `nll` entry points use buffers owned by the object: one PreparedModel
// serves one thread at a time; the `_reuse` forms take the caller's scratch and are const.
class PreparedModel {
 public:
  explicit PreparedModel(const HistFactoryModel& model);
  ~PreparedModel();
  PreparedModel(const PreparedModel&);
  PreparedModel(PreparedModel&&) noexcept;
  PreparedModel& operator=(const PreparedModel&);
  PreparedModel& operator=(PreparedModel&&) noexcept;

  const HistFactoryModel& model() const { return *model_; }
  // The model's parameter_scales(), computed once.
  const std::vector<double>& parameter_scales() const { return scales_; }
  std::span<const double> observed() const { return observed_; }
  std::span<const double> ln_factorial() const { return ln_factorial_; }
  std::span<const double> obs_mask() const { return obs_mask_; }
  const std::optional<std::vector<double>>& channel_mask() const { return channel_mask_; }
  std::size_t n_zero() const { return n_zero_; }
  std::size_t n_main() const { return n_main_; }
  bool has_zero() const { return has_zero_; }
  double constant() const { return constant_; }

  // Re-reads the data of the model it refers to after the caller replaced them in place:
  // main-bin counts, auxiliary counts and Gaussian constraint centres (the pseudo-data of a
  // toy). Everything else must be as it was when prepared; a different channel, bin,
  // auxiliary or constraint layout is an error and leaves this object unchanged. The
  // result evaluates exactly as a model prepared afresh.
  Status refresh_data();

  // NLL with a parameter-length check, using this object's scratch.
  Result<double> nll(std::span<const double> x);
  // NLL from the caller's scratch; after a finite result scratch.expected holds the
  // clamped, masked main-bin means.
  Result<double> nll_reuse(std::span<const double> x, NllScratch& scratch) const;
  // NLL and its gradient (length dim()) in one forward and one reverse pass.
  Result<double> nll_grad(std::span<const double> x, std::span<double> grad);
  Result<double> nll_grad_reuse(std::span<const double> x, std::span<double> grad, GradScratch& scratch) const;
  // Scratch for nll_grad_reuse, sized for the model.
  GradScratch grad_scratch() const { return GradScratch::for_model(*model_); }
  // NLL and its derivative with respect to each nominal yield of one linear-safe sample.
  Result<double> grad_nll_wrt_sample_nominal_main_reuse(std::span<const double> x, NllScratch& scratch,
                                                        std::size_t channel_idx, std::size_t sample_idx,
                                                        std::span<double> out) const;

 private:
  friend struct HistFactoryModel;
  friend class PlainNllEvaluator;
  // fuse = false leaves every sample on the general path and builds none of the fused plans
  // and template combinations, which for one evaluation cost more than they save; shifts then
  // builds the general path's histosys template differences, for repeated evaluations.
  PreparedModel(const HistFactoryModel& model, bool fuse, bool shifts = false);

  // How far forward() took the means: not floored, floored and finite, or some non-finite.
  enum class Means : std::uint8_t { Raw, Floored, NonFinite };
  // The NLL from the means forward() left in scratch.expected. Where some mean is infinite
  // or NaN it is infinite for non-finite parameters, else the plain path's value
  // (exact_nll), and *exact is set.
  Result<double> finish(std::span<const double> x, NllScratch& scratch, Means means, bool* exact = nullptr) const;
  // Cold path: the means recomputed with the plain path's per-bin arithmetic, floored as it
  // floors them (NaN and -inf become the floor), and summed in its order; an infinite mean
  // gives an infinite NLL. scratch.expected then holds the floored, masked means.
  Result<double> exact_nll(std::span<const double> x, NllScratch& scratch) const;
  // The auxiliary and constraint terms added to the main-bin sum.
  Result<double> add_constraints(std::span<const double> x, double total) const;
  // Main-bin means into expected; with a gradient scratch, every sample's base + delta and,
  // on the general path, its factors are kept per bin. Without one, channels whose last
  // sample is fused are floored (and masked) in that sample's pass.
  Result<Means> forward(std::span<const double> x, std::span<double> expected, NllScratch& scratch,
                        GradScratch* grad_scratch) const;
  // The slope sums of channel c's histosys with template differences (general path) into
  // grad_scratch.histo_slopes, one per modifier of the channel, from the bin adjoints dy;
  // first_sample is the channel's first sample in model order.
  Status shifted_slopes(std::size_t c, std::size_t first_sample, std::span<const double> x, const double* dy,
                        GradScratch& grad_scratch) const;

  const HistFactoryModel* model_;
  std::vector<double> observed_;
  std::vector<double> ln_factorial_;
  std::vector<double> obs_mask_;
  std::optional<std::vector<double>> channel_mask_;
  std::size_t n_zero_ = 0;
  double constant_ = 0.0;
  std::size_t n_main_ = 0;
  bool has_zero_ = false;
  std::vector<double> scales_;
  // poisson_constant(a) of every auxiliary count a, per channel and constraint.
  std::vector<std::vector<std::vector<double>>> aux_constant_;
  // Constraint terms in parameter order: Gaussian (centre, width) or Gamma (kappa =
  // 1/r^2 as scale, with its constant term).
  struct ConstraintEntry {
    std::size_t index;
    bool gamma;
    double center;
    double scale;
    double constant;
  };
  std::vector<ConstraintEntry> constraint_terms_;
  // The same terms split for the fast-mode sum: the Gamma ones, and the Gaussian ones as
  // columns; constraint_end_ is one past the largest constrained index.
  std::vector<ConstraintEntry> gamma_constraints_;
  std::vector<std::size_t> gauss_index_;
  std::vector<double> gauss_center_;
  std::vector<double> gauss_inv_width_;
  // Per block of eight Gaussian terms: 1 when their parameter indices are consecutive.
  std::vector<std::uint8_t> gauss_block_run_;
  std::size_t constraint_end_ = 0;
  // Offsets of every sample's bins into the gradient scratch, per channel.
  std::vector<std::vector<std::size_t>> sample_offsets_;
  std::vector<std::size_t> channel_offsets_;
  std::size_t n_sample_bins_ = 0;
  // One plan entry per modifier in model order, each sample's first entry, and the
  // histosys template combinations the entries point into.
  std::vector<detail::ModifierPlan> plan_;
  std::vector<std::vector<std::size_t>> plan_offsets_;
  std::vector<double> histo_data_;
  // One entry per sample in model order, with the uniform factors and histosys they use,
  // and the data of the fused samples: per sample its base yields then its histosys slices,
  // laid out in evaluation order so that one evaluation reads one stream.
  std::vector<detail::SamplePlan> sample_plans_;
  std::vector<double> fused_data_;
  // Per channel: 1 when its last sample is fused and covers every bin, 2 when every sample
  // is (the whole channel then goes through one kernel call).
  std::vector<std::uint8_t> channel_floor_;
  std::vector<detail::ScalarFactor> scalar_factors_;
  // The same factors as compact columns for the per-evaluation pass: parameter index, poly
  // flag, and per block of four factors (4b .. 4b + 3) their code4 coefficients interleaved
  // (a1 of the four, a2 of the four, ...), as kernels::normsys_polys reads them.
  std::vector<std::size_t> uniform_param_;
  std::vector<std::uint8_t> uniform_poly_;
  std::vector<double> uniform_coeffs_;
  std::vector<detail::HistoPlan> histo_plans_;
  // observed_ where positive, else 0 (the count in d NLL / d mean = 1 - k / mean).
  std::vector<double> observed_pos_;
  std::optional<GradScratch> own_scratch_;

  friend struct GradScratch;
};

static_assert(tl_core::LogDensityModel<HistFactoryModel>);

}  // namespace tl_translate::pyhf::model
