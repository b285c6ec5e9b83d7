// How a Python model object reaches the generic algorithms: the closed enumeration
// PosteriorModel of the supported model classes, its recognition from a Python object, the
// batch kinds of fit_batch, and the method surface every model class shares.
//
// Adding a model class:
//   1. include the model type's header below and add one row to TL_POSTERIOR_MODELS
//      (declaration order of the enumeration; the first column is the class's place in the
//      recognition order, 1 = tried first);
//   2. if fit_batch accepts the class, add one row to TL_BATCH_MODELS (batch-kind order);
//   3. in the class's bindings file, register the class with tl_py::class_ (which refuses
//      instances whose __init__ never ran, helpers/init_guard.hpp) and define the
//      recognition hook
//        template <> const M* tl_py::borrow_model<M>(py::handle obj)
//      (nullptr unless obj is an instance of the class, subclasses included), usually with
//      TL_PY_BORROW_MODEL(PyClass, M) when the binding class holds the model in `model`.
// Every operation of PosteriorModel (fit, bounds, MAP, samplers) then covers the class.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "core/types.hpp"
#include "helpers/convert.hpp"
#include "helpers/init_guard.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "inference/mcmc/posterior.hpp"
#include "inference/estimators/profile_likelihood.hpp"
#include "prob/transforms.hpp"

// Model types of the enumeration.
#include "inference/reference/eight_schools.hpp"
#include "inference/reference/reference.hpp"
#include "inference/histfactory/model.hpp"

namespace tl_inference::nuts {
struct NutsConfig;
}
namespace tl_inference::walnuts {
struct AdaptiveWalnutsConfig;
}
namespace tl_inference::mams {
struct MamsConfig;
}
namespace tl_inference::posterior {
struct MapConfig;
struct MapResult;
}

// The enumeration, in declaration order: X(recognition place, model type).
#define TL_POSTERIOR_MODELS(X)                         \
  X(1, ::tl_translate::pyhf::model::HistFactoryModel)  \
  X(4, ::tl_inference::reference::GaussianMeanModel)   \
  X(5, ::tl_inference::reference::FunnelModel)         \
  X(6, ::tl_inference::reference::FunnelNcpModel)      \
  X(7, ::tl_inference::reference::StdNormalModel)      \
  X(34, ::tl_inference::eight_schools::EightSchoolsModel)

// The batch kinds of fit_batch's list form, in the order the first item is classified:
// X(model type, Python class name).
#define TL_BATCH_MODELS(X)                                               \
  X(::tl_translate::pyhf::model::HistFactoryModel, "HistFactoryModel") \
  X(::tl_inference::reference::GaussianMeanModel, "GaussianMeanModel")

namespace tl_py {

namespace py = pybind11;

// ---- recognition hooks -----------------------------------------------------------------

// The model held by obj when obj is an instance of M's Python class (subclasses included),
// else nullptr. Requires the interpreter lock; the pointer is valid while obj is alive. The
// instance owns its model outright, so the few entry points documented to change a model in
// place may cast the constness away while they hold the lock.
template <class M>
const M* borrow_model(py::handle obj);

#define TL_PY_DECLARE_BORROW(rank, M) \
  template <>                         \
  const M* borrow_model<M>(py::handle obj);
TL_POSTERIOR_MODELS(TL_PY_DECLARE_BORROW)
#undef TL_PY_DECLARE_BORROW

// Defines the hook for a binding class PyClass whose instances hold their model in `model`.
// An instance whose __init__ never ran raises TypeError.
#define TL_PY_BORROW_MODEL(PyClass, M)                                                        \
  template <>                                                                                 \
  const M* tl_py::borrow_model<M>(::pybind11::handle obj) {                                   \
    if (!::pybind11::isinstance<PyClass>(obj)) return nullptr;                                \
    return &::tl_py::cast_initialised<PyClass>(obj).model;                                    \
  }

namespace detail {

template <class... Ts>
struct TypeList {};

// std::variant of the listed types, dropping `void` (the table's trailing sentinel).
template <class Acc, class... Ts>
struct VariantOf;
template <class... As>
struct VariantOf<TypeList<As...>> {
  using type = std::variant<As...>;
};
template <class... As, class T, class... Ts>
struct VariantOf<TypeList<As...>, T, Ts...> {
  using type = typename VariantOf<TypeList<As..., T>, Ts...>::type;
};
template <class... As, class... Ts>
struct VariantOf<TypeList<As...>, void, Ts...> {
  using type = typename VariantOf<TypeList<As...>, Ts...>::type;
};

#define TL_PY_ALT_TYPE(rank, M) M,
#define TL_PY_ALT_RANK(rank, M) rank,
using PosteriorVariant = typename VariantOf<TypeList<>, TL_POSTERIOR_MODELS(TL_PY_ALT_TYPE) void>::type;
inline constexpr int kRecognitionPlace[] = {TL_POSTERIOR_MODELS(TL_PY_ALT_RANK)};
#undef TL_PY_ALT_TYPE
#undef TL_PY_ALT_RANK

inline constexpr std::size_t kAlternatives = std::variant_size_v<PosteriorVariant>;
static_assert(std::size(kRecognitionPlace) == kAlternatives);

// Variant indices in recognition order.
constexpr std::array<std::size_t, kAlternatives> recognition_order() {
  std::array<std::size_t, kAlternatives> order{};
  for (std::size_t i = 0; i < kAlternatives; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [](std::size_t a, std::size_t b) { return kRecognitionPlace[a] < kRecognitionPlace[b]; });
  return order;
}

}  // namespace detail

// ---- the enumeration ---------------------------------------------------------------------

// One supported model, owned outright: a private copy of the Python object's model. It
// refers to no Python object, so it may be moved to worker threads once built; every
// operation only reads it and several may run at once.
//
// The per-algorithm operations are defined in the binding file of their algorithm (fit.cpp,
// sampling.cpp), so that each generic algorithm is instantiated for every model type in one
// translation unit.
class PosteriorModel {
 public:
  using Variant = detail::PosteriorVariant;

  explicit PosteriorModel(Variant v) : v_(std::move(v)) {}

  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }
  const Variant& variant() const noexcept { return v_; }
  Variant&& take() && noexcept { return std::move(v_); }
  template <class M>
  const M* get_if() const noexcept {
    return std::get_if<M>(&v_);
  }

  // A deep copy (every model type is a value type).
  PosteriorModel clone() const { return *this; }

  std::size_t dim() const;
  std::vector<std::string> parameter_names() const;
  std::vector<double> parameter_init() const;
  tl_core::Bounds parameter_bounds() const;
  tl_core::Result<double> nll(std::span<const double> params) const;
  tl_core::Result<std::vector<double>> grad_nll(std::span<const double> params) const;

  // Fits (fit.cpp). The model is borrowed for the whole fit; nothing is copied or changed.
  using Estimator = tl_inference::mle::MaximumLikelihoodEstimator;
  // Full fit from the model's own initial values.
  tl_core::Result<tl_core::FitResult> fit_mle(const Estimator& mle) const;
  // Full fit from a start point already checked against dim().
  tl_core::Result<tl_core::FitResult> fit_mle_from(const Estimator& mle, std::span<const double> init) const;
  // Minimum only, from init or the model's initial values, within the model's bounds.
  tl_core::Result<tl_inference::optimizer::OptimizationResult> fit_minimum(
      const Estimator& mle, const std::optional<std::vector<double>>& init) const;
  // Profile interval of parameter param_idx within [lo, hi].
  tl_core::Result<tl_inference::profile_likelihood::ProfileCi> profile_ci_one(
      std::span<const double> theta_hat, std::size_t param_idx, const Estimator& mle, double nll_hat, double lo,
      double hi, double chi2_level, double tol) const;
  // MAP estimate under one prior per parameter ("priors length must match model.dim()").
  tl_core::Result<tl_inference::posterior::MapResult> run_map_estimate(
      std::vector<tl_inference::posterior::Prior> priors, const tl_inference::posterior::MapConfig& config) const;

  // Multi-chain runs (sampling.cpp): chain i is seeded with seed + i (wrapping), all chains
  // share the model read-only on the worker pool, and the error of the lowest failing chain
  // is returned with no partial result. The _map forms sample the model with the priors
  // added and consume this value, which becomes the one copy the chains share.
  using SamplerResult = tl_inference::chain::SamplerResult;
  using Priors = std::vector<tl_inference::posterior::Prior>;
  tl_core::Result<SamplerResult> sample_nuts_multichain(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                        std::uint64_t n_samples, std::uint64_t seed,
                                                        const tl_inference::nuts::NutsConfig& config) const;
  tl_core::Result<SamplerResult> sample_nuts_multichain_map(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                            std::uint64_t n_samples, std::uint64_t seed,
                                                            const tl_inference::nuts::NutsConfig& config,
                                                            Priors priors) &&;
  tl_core::Result<SamplerResult> sample_walnuts_multichain(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                           std::uint64_t n_samples, std::uint64_t seed,
                                                           const tl_inference::walnuts::AdaptiveWalnutsConfig& config) const;
  tl_core::Result<SamplerResult> sample_walnuts_multichain_map(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const tl_inference::walnuts::AdaptiveWalnutsConfig& config, Priors priors) &&;
  // MAMS runs also keep MAMS_CHAIN_HINT at n_chains while their chains run.
  tl_core::Result<SamplerResult> sample_mams_mc(std::uint64_t n_chains, std::uint64_t seed,
                                                const tl_inference::mams::MamsConfig& config) const;
  tl_core::Result<SamplerResult> sample_mams_mc_map(std::uint64_t n_chains, std::uint64_t seed,
                                                    const tl_inference::mams::MamsConfig& config, Priors priors) &&;

 private:
  Variant v_;
};

// Copies obj's model into the enumeration, trying the classes in recognition order.
// ValueError "Unsupported model type. Expected ..." when no class matches.
PosteriorModel extract_posterior_model(py::handle obj);

// As extract_posterior_model; `data` replaces the observed main-bin counts of a
// HistFactoryModel copy and is refused for every other object.
PosteriorModel extract_posterior_model_with_data(py::handle obj, const std::optional<std::vector<double>>& data);

// The HistFactory alternative when obj is a HistFactoryModel (nullopt otherwise), its
// observations replaced by `data` when given; a rejected override raises ValueError with
// `data_error_prefix` before the error's display text.
std::optional<PosteriorModel> extract_histfactory(py::handle obj, const std::optional<std::vector<double>>& data,
                                                  const char* data_error_prefix);

extern const char* const kUnsupportedModelMessage;

// Model types that accept replacement observations (the HistFactory model), and check them
// without a copy.
template <class M>
concept HasObservedMain = requires(const M& m, std::span<const double> data) {
  { m.with_observed_main(data) } -> std::same_as<tl_core::Result<M>>;
  { m.check_observed_main(data) } -> std::same_as<tl_core::Status>;
};

// ---- batch kinds -------------------------------------------------------------------------

// A homogeneous batch of model copies, one vector per batch kind.
#define TL_PY_BATCH_TYPE(M, name) std::vector<M>,
using ModelBatch = typename detail::VariantOf<detail::TypeList<>, TL_BATCH_MODELS(TL_PY_BATCH_TYPE) void>::type;
#undef TL_PY_BATCH_TYPE

// The list form of fit_batch: copies every item of a non-empty list of one batch kind (the
// kind of item 0). Raises the list-form ValueErrors.
ModelBatch extract_model_batch(py::handle models);
// The datasets form: one copy of the model and the observation vectors. The copies carrying
// the data sets are made from it without the interpreter lock, on the worker threads.
template <class M>
struct ObservedBatch {
  M model;
  std::vector<std::vector<double>> datasets;
};
#define TL_PY_OBSERVED_BATCH_TYPE(M, name) ObservedBatch<M>,
using DatasetBatch =
    typename detail::VariantOf<detail::TypeList<>, TL_BATCH_MODELS(TL_PY_OBSERVED_BATCH_TYPE) void>::type;
#undef TL_PY_OBSERVED_BATCH_TYPE

// Raises "When datasets is given, first argument must be a HistFactoryModel".
DatasetBatch extract_dataset_batch(py::handle model, std::vector<std::vector<double>>&& datasets);

extern const char* const kUnsupportedBatchMessage;

// ---- Posterior ---------------------------------------------------------------------------

// The Python class Posterior: a model, one prior per parameter and the transform of every
// parameter to an unbounded scale. Only the prior list changes after construction.
struct PyPosterior {
  PosteriorModel model;
  std::size_t dim = 0;
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> index;  // a repeated name keeps its last position
  tl_core::Bounds bounds;
  tl_prob::transforms::ParameterTransform transform;
  std::vector<tl_inference::posterior::Prior> priors;

  explicit PyPosterior(PosteriorModel m);
};

// ---- shared conversions ------------------------------------------------------------------

// A sequence of numbers (str and non-sequences refused), TypeError naming the argument.
std::vector<double> arg_f64_seq(py::handle obj, const char* name);
// None, or a sequence of numbers.
std::optional<std::vector<double>> arg_opt_f64_seq(py::handle obj, const char* name);

// Runs f with the interpreter lock released and returns its result; f must not touch any
// Python object.
template <class F>
auto without_gil(F&& f) -> std::invoke_result_t<F&> {
  py::gil_scoped_release release;
  return f();
}

// The nuisance-parameter ranking of a private copy of `model`, computed without the lock:
// one dict a parameter (name, delta_mu_up, delta_mu_down, pull, constraint).
py::list ranking_rows(const tl_inference::mle::MaximumLikelihoodEstimator& mle,
                      const ::tl_translate::pyhf::model::HistFactoryModel& model);

// ---- the method surface of every model class ----------------------------------------------

enum class EvalErrorText {
  Prefixed,  // "NLL computation failed: {}" / "Gradient computation failed: {}"
  Bare,      // the error's display text alone
};

py::list bounds_to_py(const tl_core::Bounds& bounds);

// Registers n_params, dim, nll, grad_nll, parameter_names, suggested_init and
// suggested_bounds, in that order, on a binding class whose instances hold their model in
// `model`. Every method keeps the interpreter lock.
template <class Cls>
void def_model_methods(Cls& cls, EvalErrorText errors = EvalErrorText::Prefixed) {
  using PyClass = typename Cls::type;
  const bool prefixed = errors == EvalErrorText::Prefixed;
  auto n_params = [](const PyClass& s) { return s.model.dim(); };
  cls.def("n_params", n_params, doc("n_params($self)").c_str());
  cls.def("dim", n_params, doc("dim($self)").c_str());
  cls.def(
      "nll",
      [prefixed](const PyClass& s, py::object params) {
        const std::vector<double> x = arg_f64_seq(params, "params");
        auto r = s.model.nll(x);
        if (!r) raise_value_error(r.error(), prefixed ? "NLL computation failed: " : "");
        return *r;
      },
      py::arg("params"), doc("nll($self, params)").c_str());
  cls.def(
      "grad_nll",
      [prefixed](const PyClass& s, py::object params) {
        const std::vector<double> x = arg_f64_seq(params, "params");
        std::vector<double> g(s.model.dim(), 0.0);
        auto r = s.model.grad_nll(x, g);
        if (!r) raise_value_error(r.error(), prefixed ? "Gradient computation failed: " : "");
        return py::cast(g);
      },
      py::arg("params"), doc("grad_nll($self, params)").c_str());
  cls.def(
      "parameter_names", [](const PyClass& s) { return py::cast(s.model.parameter_names()); },
      doc("parameter_names($self)").c_str());
  cls.def(
      "suggested_init", [](const PyClass& s) { return py::cast(s.model.parameter_init()); },
      doc("suggested_init($self)").c_str());
  cls.def(
      "suggested_bounds", [](const PyClass& s) { return bounds_to_py(s.model.parameter_bounds()); },
      doc("suggested_bounds($self)").c_str());
}

}  // namespace tl_py
