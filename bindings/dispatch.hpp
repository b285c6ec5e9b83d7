// How a Python model object reaches the generic algorithms: PosteriorModel, one supported
// model owned by value behind the handle of its type (ModelConcept), its recognition from
// a Python object, the batch kinds of fit_batch, and the method surface every model class
// shares.
//
// Every generic algorithm (fits, profile intervals, MAP, samplers, batch fits) is compiled
// for a model type once, in that type's own binding file, into its model handle
// (model_ops.hpp); this header and the files that dispatch through it see no algorithm.
//
// Adding a model class:
//   1. the model type lives in its family's own directory under src/ (a LogDensityModel);
//   2. its Python class lives in the family's own binding file, registered with
//      tl_py::class_ (which refuses instances whose __init__ never ran, helpers/init_guard.hpp);
//      that file defines the recognition hook and the registration row, usually with
//        TL_PY_BORROW_MODEL(PyClass, M)     // when the binding class holds the model in `model`
//        TL_PY_MODEL_OPS(Name, M)           // includes "model_ops.hpp"; Name is the Python class name
//   3. one registration line, X(Name), in TL_POSTERIOR_MODELS in dispatch.cpp, at the class's
//      place in the recognition order (and in TL_BATCH_MODELS when fit_batch accepts it).
// Every operation of PosteriorModel (fit, bounds, MAP, samplers) then covers the class, and
// the generic algorithms are compiled for it only in its own binding file
// (bindings/eight_schools.cpp is a short example).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/traits.hpp"
#include "core/types.hpp"
#include "helpers/convert.hpp"
#include "helpers/fit_result.hpp"
#include "helpers/init_guard.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/estimators/profile_likelihood.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/posterior.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "prob/transforms.hpp"

namespace tl_translate::pyhf::model {
struct HistFactoryModel;
}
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
}  // namespace tl_inference::posterior

namespace tl_py {

namespace py = pybind11;

// ---- recognition hooks -----------------------------------------------------------------

// The model held by obj when obj is an instance of M's Python class (subclasses included),
// else nullptr. Requires the interpreter lock; the pointer is valid while obj is alive. The
// instance owns its model outright, so the few entry points documented to change a model in
// place may cast the constness away while they hold the lock. Specialised next to the
// class (TL_PY_BORROW_MODEL); a hook used outside its own file is declared here.
template <class M>
const M* borrow_model(py::handle obj);

template <>
const ::tl_translate::pyhf::model::HistFactoryModel* borrow_model<::tl_translate::pyhf::model::HistFactoryModel>(
    py::handle obj);

// A new Python HistFactoryModel holding `model` (for entry points outside its own file
// that build a model).
py::object wrap_histfactory_model(::tl_translate::pyhf::model::HistFactoryModel&& model);

// Defines the hook for a binding class PyClass whose instances hold their model in `model`.
// An instance whose __init__ never ran raises TypeError.
#define TL_PY_BORROW_MODEL(PyClass, M)                         \
  template <>                                                  \
  const M* tl_py::borrow_model<M>(::pybind11::handle obj) {    \
    if (!::pybind11::isinstance<PyClass>(obj)) return nullptr; \
    return &::tl_py::cast_initialised<PyClass>(obj).model;     \
  }

// ---- the model handle --------------------------------------------------------------------

using Estimator = tl_inference::mle::MaximumLikelihoodEstimator;
using Priors = std::vector<tl_inference::posterior::Prior>;
using SamplerResult = tl_inference::chain::SamplerResult;
// Batch results are boxed on the pool, so that the list's conversion under the lock only
// wraps them.
using FitOutcomes = std::vector<tl_core::Result<BoxedFitResult>>;
// Takes outcome k of a data-set batch on the thread that made it.
using OutcomeSink = std::function<void(std::size_t, tl_core::Result<BoxedFitResult>)>;

// One multi-chain run (tl_inference::run_chains): the sampler is the one whose configuration
// is given; n_warmup and n_samples are those of NUTS and WALNUTS (MAMS takes its own).
struct SamplerRun {
  std::uint64_t n_chains = 0;
  std::uint64_t n_warmup = 0;
  std::uint64_t n_samples = 0;
  std::uint64_t seed = 0;
  std::variant<const tl_inference::nuts::NutsConfig*, const tl_inference::walnuts::AdaptiveWalnutsConfig*,
               const tl_inference::mams::MamsConfig*>
      config;
};

// A model of one type with every generic algorithm instantiated for that type: the interface
// of model_ops_detail::Model<M> (model_ops.hpp), compiled in the type's own binding file.
class ModelConcept {
 public:
  virtual ~ModelConcept() = default;
  virtual std::unique_ptr<ModelConcept> clone() const = 0;
  // The model when its type is the one `tag` identifies (&model_type_tag<M>), else nullptr.
  virtual const void* get_if(const void* tag) const noexcept = 0;

  virtual std::size_t dim() const = 0;
  virtual std::vector<std::string> parameter_names() const = 0;
  virtual std::vector<double> parameter_init() const = 0;
  virtual tl_core::Bounds parameter_bounds() const = 0;
  virtual tl_core::Result<double> nll(std::span<const double> params) const = 0;
  virtual tl_core::Status grad_nll(std::span<const double> params, std::span<double> grad) const = 0;

  virtual tl_core::Result<tl_core::FitResult> fit_mle(const Estimator& mle) const = 0;
  virtual tl_core::Result<tl_core::FitResult> fit_mle_from(const Estimator& mle,
                                                           std::span<const double> init) const = 0;
  virtual tl_core::Result<tl_inference::optimizer::OptimizationResult> fit_minimum(
      const Estimator& mle, const std::optional<std::vector<double>>& init) const = 0;
  virtual tl_core::Result<tl_inference::profile_likelihood::ProfileCi> profile_ci_one(
      std::span<const double> theta_hat, std::size_t param_idx, const Estimator& mle, double nll_hat, double lo,
      double hi, double chi2_level, double tol) const = 0;
  virtual tl_core::Result<tl_inference::posterior::MapResult> run_map_estimate(
      Priors priors, const tl_inference::posterior::MapConfig& config) const = 0;
  // Moves the model out: the fit is of the model with the priors added.
  virtual tl_core::Result<tl_core::FitResult> fit_map(Priors priors, const Estimator& mle) = 0;
  // Without priors the run only reads the model; with them (taken from *priors) it moves the
  // model out and samples the model with the priors added.
  virtual tl_core::Result<SamplerResult> sample(const SamplerRun& run, Priors* priors) = 0;

  // The data-set batch, for types that take replacement observations (else refused): each
  // outcome goes to the sink as soon as it is made.
  virtual tl_core::Status fit_datasets(const Estimator& mle, std::span<const std::vector<double>> datasets,
                                       const OutcomeSink& sink) const = 0;
};

// Copies of the models of one batch kind.
class BatchConcept {
 public:
  virtual ~BatchConcept() = default;
  // Every model fitted on the worker pool; outcome k belongs to model k.
  virtual FitOutcomes fit(const Estimator& mle) const = 0;
};

// The registration row of one Python model class: what is done with a Python object before
// there is a model. model_ops_detail::Kind<M> in the class's binding file (TL_PY_MODEL_OPS).
class ModelKind {
 public:
  explicit constexpr ModelKind(const char* name) noexcept : name_(name) {}
  constexpr virtual ~ModelKind() = default;
  ModelKind(const ModelKind&) = delete;
  ModelKind& operator=(const ModelKind&) = delete;

  const char* name() const noexcept { return name_; }  // the Python class
  // A copy of obj's model when obj is an instance of the class (subclasses included), else
  // nullptr. Requires the interpreter lock.
  virtual std::unique_ptr<ModelConcept> copy_from(py::handle obj) const = 0;
  // True for classes whose models take replacement observations (with_observed_main).
  virtual bool takes_datasets() const noexcept = 0;
  // For such a class and an instance of it: a copy of obj's model with `data` as its
  // observations, or the model's refusal of `data`. nullopt otherwise.
  virtual std::optional<tl_core::Result<std::unique_ptr<ModelConcept>>> copy_with_data(
      py::handle obj, std::span<const double> data) const = 0;
  // Copies of every item of `list` (a non-empty list) when item 0 is an instance of the class,
  // else nullptr; ValueError "All items in the list must be <name>" for a later item of another
  // class.
  virtual std::unique_ptr<BatchConcept> gather_batch(py::handle list) const = 0;

 private:
  const char* name_;
};

// The address that identifies model type M.
template <class M>
inline constexpr char model_type_tag = 0;

// Defines the registration row kNameOps of model type M (Name: its Python class) in the
// binding file of M's family, which includes model_ops.hpp; dispatch.cpp registers it with one
// line. TL_PY_MODEL_KIND takes the struct of fits the type uses (model_ops_detail::GenericFits).
#define TL_PY_MODEL_KIND(Name, M, Fits)                                          \
  namespace tl_py {                                                              \
  constinit const ::tl_py::model_ops_detail::Kind<M, Fits> k##Name##Kind{#Name}; \
  extern const ModelKind& k##Name##Ops;                                          \
  constinit const ModelKind& k##Name##Ops = k##Name##Kind;                       \
  }
#define TL_PY_MODEL_OPS(Name, M) TL_PY_MODEL_KIND(Name, M, ::tl_py::model_ops_detail::GenericFits<M>)

// ---- the enumeration ---------------------------------------------------------------------

// One supported model, owned outright: a private copy of the Python object's model. It
// refers to no Python object, so it may be moved to worker threads once built; every
// operation only reads it and several may run at once.
class PosteriorModel {
 public:
  PosteriorModel(const ModelKind& kind, std::unique_ptr<ModelConcept> model) noexcept
      : kind_(&kind), m_(std::move(model)) {}
  PosteriorModel(const PosteriorModel& o) : kind_(o.kind_), m_(o.m_ != nullptr ? o.m_->clone() : nullptr) {}
  PosteriorModel(PosteriorModel&& o) noexcept = default;
  PosteriorModel& operator=(PosteriorModel o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(m_, o.m_);
    return *this;
  }
  ~PosteriorModel() = default;

  const ModelKind& kind() const noexcept { return *kind_; }
  template <class M>
  const M* get_if() const noexcept {
    return static_cast<const M*>(m_->get_if(&model_type_tag<M>));
  }

  // A deep copy (every model type is a value type).
  PosteriorModel clone() const { return *this; }

  std::size_t dim() const { return m_->dim(); }
  std::vector<std::string> parameter_names() const { return m_->parameter_names(); }
  std::vector<double> parameter_init() const { return m_->parameter_init(); }
  tl_core::Bounds parameter_bounds() const { return m_->parameter_bounds(); }
  tl_core::Result<double> nll(std::span<const double> params) const { return m_->nll(params); }
  tl_core::Result<std::vector<double>> grad_nll(std::span<const double> params) const;

  // Fits. The model is borrowed for the whole fit; nothing is copied or changed.
  // Full fit from the model's own initial values.
  tl_core::Result<tl_core::FitResult> fit_mle(const Estimator& mle) const { return m_->fit_mle(mle); }
  // Full fit from a start point already checked against dim().
  tl_core::Result<tl_core::FitResult> fit_mle_from(const Estimator& mle, std::span<const double> init) const {
    return m_->fit_mle_from(mle, init);
  }
  // Minimum only, from init or the model's initial values, within the model's bounds.
  tl_core::Result<tl_inference::optimizer::OptimizationResult> fit_minimum(
      const Estimator& mle, const std::optional<std::vector<double>>& init) const {
    return m_->fit_minimum(mle, init);
  }
  // Profile interval of parameter param_idx within [lo, hi].
  tl_core::Result<tl_inference::profile_likelihood::ProfileCi> profile_ci_one(std::span<const double> theta_hat,
                                                                              std::size_t param_idx,
                                                                              const Estimator& mle, double nll_hat,
                                                                              double lo, double hi, double chi2_level,
                                                                              double tol) const {
    return m_->profile_ci_one(theta_hat, param_idx, mle, nll_hat, lo, hi, chi2_level, tol);
  }
  // MAP estimate under one prior per parameter ("priors length must match model.dim()").
  tl_core::Result<tl_inference::posterior::MapResult> run_map_estimate(
      Priors priors, const tl_inference::posterior::MapConfig& config) const;
  // Full fit of the model with the priors added; consumes this value.
  tl_core::Result<tl_core::FitResult> fit_map(const Estimator& mle, Priors priors) && {
    return m_->fit_map(std::move(priors), mle);
  }

  // Multi-chain runs (tl_inference::run_chains): chain i is seeded with seed + i (wrapping),
  // all chains share the model read-only on the worker pool, and the error of the lowest
  // failing chain is returned with no partial result. The _map forms sample the model with
  // the priors added and consume this value, which becomes the one copy the chains share.
  tl_core::Result<SamplerResult> sample_nuts_multichain(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                        std::uint64_t n_samples, std::uint64_t seed,
                                                        const tl_inference::nuts::NutsConfig& config) const {
    return m_->sample({n_chains, n_warmup, n_samples, seed, &config}, nullptr);
  }
  tl_core::Result<SamplerResult> sample_nuts_multichain_map(std::uint64_t n_chains, std::uint64_t n_warmup,
                                                            std::uint64_t n_samples, std::uint64_t seed,
                                                            const tl_inference::nuts::NutsConfig& config,
                                                            Priors priors) && {
    return m_->sample({n_chains, n_warmup, n_samples, seed, &config}, &priors);
  }
  tl_core::Result<SamplerResult> sample_walnuts_multichain(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const tl_inference::walnuts::AdaptiveWalnutsConfig& config) const {
    return m_->sample({n_chains, n_warmup, n_samples, seed, &config}, nullptr);
  }
  tl_core::Result<SamplerResult> sample_walnuts_multichain_map(
      std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples, std::uint64_t seed,
      const tl_inference::walnuts::AdaptiveWalnutsConfig& config, Priors priors) && {
    return m_->sample({n_chains, n_warmup, n_samples, seed, &config}, &priors);
  }
  // MAMS runs also keep MAMS_CHAIN_HINT at n_chains while their chains run.
  tl_core::Result<SamplerResult> sample_mams_mc(std::uint64_t n_chains, std::uint64_t seed,
                                                const tl_inference::mams::MamsConfig& config) const {
    return m_->sample({n_chains, 0, 0, seed, &config}, nullptr);
  }
  tl_core::Result<SamplerResult> sample_mams_mc_map(std::uint64_t n_chains, std::uint64_t seed,
                                                    const tl_inference::mams::MamsConfig& config, Priors priors) && {
    return m_->sample({n_chains, 0, 0, seed, &config}, &priors);
  }

  // Data-set batch fits (the caller checked kind().takes_datasets()).
  tl_core::Status fit_datasets(const Estimator& mle, std::span<const std::vector<double>> datasets,
                               const OutcomeSink& sink) const {
    return m_->fit_datasets(mle, datasets, sink);
  }

 private:
  const ModelKind* kind_;
  std::unique_ptr<ModelConcept> m_;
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

// "Unsupported model type. Expected ..." naming every class of the recognition order, in
// that order.
const std::string& unsupported_model_message();

// ---- batch kinds -------------------------------------------------------------------------

// A homogeneous batch of model copies of one batch kind.
class ModelBatch {
 public:
  explicit ModelBatch(std::unique_ptr<BatchConcept> models) noexcept : models_(std::move(models)) {}
  // Every model fitted on the worker pool; outcome k belongs to model k.
  FitOutcomes fit(const Estimator& mle) const { return models_->fit(mle); }

 private:
  std::unique_ptr<BatchConcept> models_;
};

// The list form of fit_batch: copies every item of a non-empty list of one batch kind (the
// kind of item 0). Raises the list-form ValueErrors.
ModelBatch extract_model_batch(py::handle models);
// The datasets form: one copy of the model and the observation vectors. The copies carrying
// the data sets are made from it without the interpreter lock, on the worker threads.
struct DatasetBatch {
  PosteriorModel model;
  std::vector<std::vector<double>> datasets;
};

// Raises "When datasets is given, first argument must be a HistFactoryModel".
DatasetBatch extract_dataset_batch(py::handle model, std::vector<std::vector<double>>&& datasets);

// "Unsupported model type. Expected ..." naming every batch kind, in the order they are tried.
const std::string& unsupported_batch_message();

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
// A model's parameter vector: a float64 buffer by the rules of extract_f64_vec (a 0-d array is
// one value, 2-D and higher are refused), anything else as arg_f64_seq(obj, "params").
std::vector<double> arg_params(py::handle obj);
// A sequence of rows, each a sequence of numbers (a design matrix); TypeError naming the argument.
std::vector<std::vector<double>> arg_rows(py::handle obj, const char* name);
// A design matrix. A C-contiguous 2-D float64 buffer is viewed where it lies, held until the
// argument is destroyed; another 2-D buffer of native numbers is copied once to float64; any
// other object is read as arg_rows reads it, straight into one row-major block. The view is
// valid while the argument lives and must be used with the interpreter lock held (the
// buffer's owner may change it otherwise).
class MatrixArg {
 public:
  tl_core::RowMajorView view() const noexcept { return view_; }

 private:
  friend MatrixArg arg_matrix(py::handle obj, const char* name);
  struct Release {
    void operator()(Py_buffer* b) const noexcept;
  };
  std::unique_ptr<Py_buffer, Release> buffer_;
  tl_core::RowMajorMatrix owned_;
  tl_core::RowMajorView view_;
};
MatrixArg arg_matrix(py::handle obj, const char* name);
// The object as a fast sequence; str, bytes and non-sequences raise TypeError naming the argument.
py::object arg_fast_seq(py::handle obj, const char* name);
// Non-negative integers; OverflowError below 0 or above 2^64 - 1, TypeError for non-integers.
std::vector<std::uint64_t> arg_u64_seq(py::handle obj, const char* name);
// None, or non-negative integers.
std::optional<std::vector<std::uint64_t>> arg_opt_u64_seq(py::handle obj, const char* name);
// Bytes or bytearray as they are, or a sequence of integers from 0 to 255.
std::vector<std::uint8_t> arg_u8_seq(py::handle obj, const char* name);

// The items of a 1-D buffer of numbers of T's size whose format is one of `formats`, written
// over out (its memory reused); false, out untouched, for any other object (and for str, bytes
// and bytearray, which the callers read otherwise).
template <class T>
bool buffer_items_into(py::handle obj, const char* formats, std::vector<T>& out) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) ||
      !PyObject_CheckBuffer(obj.ptr())) {
    return false;
  }
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return false;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const char* f = view.format != nullptr ? view.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  constexpr auto size = static_cast<Py_ssize_t>(sizeof(T));
  if (view.ndim != 1 || view.itemsize != size || f[0] == '\0' || f[1] != '\0' ||
      std::strchr(formats, f[0]) == nullptr) {
    return false;
  }
  const auto n = static_cast<std::size_t>(view.shape[0]);
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : size;
  out.resize(n);
  const auto* base = static_cast<const char*>(view.buf);
  if (stride == size) {
    if (n != 0) std::memcpy(out.data(), base, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&out[i], base + static_cast<Py_ssize_t>(i) * stride, sizeof(T));
  }
  return true;
}

// buffer_items_into into a new vector; nullopt for any other object.
template <class T>
std::optional<std::vector<T>> buffer_items(py::handle obj, const char* formats) {
  std::vector<T> out;
  if (!buffer_items_into(obj, formats, out)) return std::nullopt;
  return out;
}

// The contents of a bytes or bytearray object; nullopt for any other object.
std::optional<std::vector<std::uint8_t>> bytes_contents(py::handle obj);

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

// The docstrings of the methods every model class shares. "Talvoris order" is the model's own
// parameter order, the order of parameter_names().
namespace model_doc {
inline constexpr const char* n_params = "Number of parameters.";
inline constexpr const char* dim = "Alias: `dim()` matches the universal `LogDensityModel` naming.";
inline constexpr const char* nll = "Compute negative log-likelihood.";
inline constexpr const char* grad_nll = "Gradient of negative log-likelihood.";
inline constexpr const char* parameter_names = "Get parameter names in Talvoris order.";
inline constexpr const char* suggested_init = "Get suggested initial values in Talvoris order.";
inline constexpr const char* suggested_bounds = "Get suggested bounds in Talvoris order.";
}  // namespace model_doc

// Registers n_params, dim, nll, grad_nll, parameter_names, suggested_init and
// suggested_bounds, in that order, on a binding class whose instances hold their model in
// `model`. Every method keeps the interpreter lock.
// after_dim(cls) registers a class's own methods between dim and nll.
template <class Cls, class AfterDim = void (*)(Cls&)>
void def_model_methods(Cls& cls, EvalErrorText errors = EvalErrorText::Prefixed, AfterDim after_dim = [](Cls&) {}) {
  using PyClass = typename Cls::type;
  const bool prefixed = errors == EvalErrorText::Prefixed;
  auto n_params = [](const PyClass& s) { return s.model.dim(); };
  cls.def("n_params", n_params, doc("n_params($self)", model_doc::n_params).c_str());
  cls.def("dim", n_params, doc("dim($self)", model_doc::dim).c_str());
  after_dim(cls);
  cls.def(
      "nll",
      [prefixed](const PyClass& s, py::object params) {
        const std::vector<double> x = arg_params(params);
        auto r = s.model.nll(x);
        if (!r) raise_value_error(r.error(), prefixed ? "NLL computation failed: " : "");
        return *r;
      },
      py::arg("params"), doc("nll($self, params)", model_doc::nll).c_str());
  cls.def(
      "grad_nll",
      [prefixed](const PyClass& s, py::object params) {
        const std::vector<double> x = arg_params(params);
        std::vector<double> g(s.model.dim(), 0.0);
        auto r = s.model.grad_nll(x, g);
        if (!r) raise_value_error(r.error(), prefixed ? "Gradient computation failed: " : "");
        return py::cast(g);
      },
      py::arg("params"), doc("grad_nll($self, params)", model_doc::grad_nll).c_str());
  cls.def(
      "parameter_names", [](const PyClass& s) { return py::cast(s.model.parameter_names()); },
      doc("parameter_names($self)", model_doc::parameter_names).c_str());
  cls.def(
      "suggested_init", [](const PyClass& s) { return py::cast(s.model.parameter_init()); },
      doc("suggested_init($self)", model_doc::suggested_init).c_str());
  cls.def(
      "suggested_bounds", [](const PyClass& s) { return bounds_to_py(s.model.parameter_bounds()); },
      doc("suggested_bounds($self)", model_doc::suggested_bounds).c_str());
}

}  // namespace tl_py
