// The model handle of one model type: every generic algorithm instantiated for M behind the
// ModelConcept interface, and the registration row of its Python class. Include it only in the
// binding file of M's family, which defines the row with TL_PY_MODEL_OPS.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch.hpp"
#include "helpers/fit_result.hpp"
#include "inference/estimators/fit_batch.hpp"
#include "inference/estimators/map.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/estimators/profile_likelihood.hpp"
#include "inference/mcmc/posterior.hpp"
#include "inference/mcmc/priors.hpp"
#include "inference/mcmc/run_chains.hpp"

namespace tl_py::model_ops_detail {

namespace rc = tl_inference::run_chains;
using tl_core::Result;

// An error is forwarded as it is, with no text added; a value is moved into its box, so r is spent
// either way.
inline Result<BoxedFitResult> boxed(Result<tl_core::FitResult>&& r) {
  if (!r) return tl_core::fail(std::move(r).error());
  return box_fit_result(std::move(*r));
}

// The same boxing as a function object. Box{} is passed to fit_models and fit_datasets_each, which
// lets the generic batch code stay free of the Python-side result type.
struct Box {
  BoxedFitResult operator()(tl_core::FitResult r) const { return box_fit_result(std::move(r)); }
};

// The target that fit_map and sample build when priors are given: it takes over both the model and
// its priors.
template <class M>
using WithPriors = tl_inference::priors::WithPriors<M>;

// The maximum-likelihood fits of a model type: the generic estimator's. A type with fits of its
// own passes a struct with these four members to TL_PY_MODEL_KIND.
template <class M>
struct GenericFits {
  static Result<tl_core::FitResult> fit(const Estimator& mle, const M& m) { return mle.fit(m); }
  static Result<tl_core::FitResult> fit_from(const Estimator& mle, const M& m, std::span<const double> init) {
    return mle.fit_from(m, init);
  }
  static Result<tl_inference::optimizer::OptimizationResult> fit_minimum(
      const Estimator& mle, const M& m, const std::optional<std::vector<double>>& init) {
    // Only an absent init selects the default start. An empty vector is still a given start and
    // goes to fit_minimum_from, where its length has to answer for itself.
    return init ? mle.fit_minimum_from(m, *init) : mle.fit_minimum(m);
  }
  static FitOutcomes fit_batch(const Estimator& mle, std::span<const M> models) {
    return tl_inference::fit_batch::fit_models(mle, models, Box{});
  }
};

// The multi-chain run of `target` by the sampler whose configuration `run` holds.
template <class T>
Result<SamplerResult> run_sampler(const T& target, const SamplerRun& run) {
  // One overload per alternative of run.config, and all return the same type, as std::visit
  // requires. The alternatives are pointers that are dereferenced unchecked, so the one held must
  // not be null. A new sampler needs its pointer in the variant and an overload here, or the visit
  // does not compile.
  struct Visit {
    const T& target;
    const SamplerRun& run;
    Result<SamplerResult> operator()(const tl_inference::nuts::NutsConfig* c) const {
      return rc::run_nuts_chains(target, run.n_chains, run.n_warmup, run.n_samples, run.seed, *c);
    }
    Result<SamplerResult> operator()(const tl_inference::walnuts::AdaptiveWalnutsConfig* c) const {
      return rc::run_walnuts_chains(target, run.n_chains, run.n_warmup, run.n_samples, run.seed, *c);
    }
    // Only the chain count and the seed come from run here; n_warmup and n_samples are not passed
    // on, so lengths for this sampler have to be set in its config.
    Result<SamplerResult> operator()(const tl_inference::mams::MamsConfig* c) const {
      return rc::run_mams_chains(target, run.n_chains, run.seed, *c);
    }
  };
  return std::visit(Visit{target, run}, run.config);
}

// Owns its model by value. The const methods leave m_ intact, but fit_map, and sample with priors,
// move it out, so either of them must be the last use of a handle.
template <class M, class Fits>
class Model final : public ModelConcept {
 public:
  explicit Model(M m) : m_(std::move(m)) {}

  // Copies m_, so a clone taken before fit_map or sample remains usable after the original has
  // been spent.
  std::unique_ptr<ModelConcept> clone() const override { return std::make_unique<Model>(m_); }
  // Type check without RTTI: the tag is the address of model_type_tag<M>, which differs for each
  // M. The pointer returned points into this handle and is valid only as long as the handle lives.
  const void* get_if(const void* tag) const noexcept override { return tag == &model_type_tag<M> ? &m_ : nullptr; }

  std::size_t dim() const override { return m_.dim(); }
  std::vector<std::string> parameter_names() const override { return m_.parameter_names(); }
  std::vector<double> parameter_init() const override { return m_.parameter_init(); }
  tl_core::Bounds parameter_bounds() const override { return m_.parameter_bounds(); }
  Result<double> nll(std::span<const double> x) const override { return m_.nll(x); }
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> g) const override { return m_.grad_nll(x, g); }

  // Goes through Fits, so a type with fits of its own is served by them. fit_map bypasses Fits,
  // because its target is a WithPriors<M> and not an M.
  Result<tl_core::FitResult> fit_mle(const Estimator& mle) const override { return Fits::fit(mle, m_); }
  Result<tl_core::FitResult> fit_mle_from(const Estimator& mle, std::span<const double> init) const override {
    return Fits::fit_from(mle, m_, init);
  }
  Result<tl_inference::optimizer::OptimizationResult> fit_minimum(
      const Estimator& mle, const std::optional<std::vector<double>>& init) const override {
    return Fits::fit_minimum(mle, m_, init);
  }
  Result<tl_inference::profile_likelihood::ProfileCi> profile_ci_one(std::span<const double> theta_hat,
                                                                     std::size_t param_idx, const Estimator& mle,
                                                                     double nll_hat, double lo, double hi,
                                                                     double chi2_level, double tol) const override {
    return tl_inference::profile_likelihood::profile_ci(m_, mle, theta_hat, param_idx, nll_hat, lo, hi, chi2_level,
                                                        tol);
  }
  Result<tl_inference::posterior::MapResult> run_map_estimate(
      Priors priors, const tl_inference::posterior::MapConfig& config) const override {
    tl_inference::posterior::Posterior<M> post(m_);
    // The count is compared while priors still holds its entries, since set_priors takes them by
    // move. Three priors for a model of dimension 2 end in "3 != 2".
    if (priors.size() != m_.dim()) {
      return tl_core::validation_error("priors length must match model.dim(): " + std::to_string(priors.size()) +
                                       " != " + std::to_string(m_.dim()));
    }
    TL_TRY_VOID(post.set_priors(std::move(priors)));
    return tl_inference::posterior::map_estimate(post, config);
  }
  Result<tl_core::FitResult> fit_map(Priors priors, const Estimator& mle) override {
    // Moves the model instead of copying it, which is why this method is not const. Afterwards m_
    // is in a moved-from state; clone first if the model is needed again.
    const WithPriors<M> target(std::move(m_), std::move(priors));
    return mle.fit(target);
  }
  Result<SamplerResult> sample(const SamplerRun& run, Priors* priors) override {
    // Without priors the model is only read and the handle can be used again. With priors, both m_
    // and the caller's *priors are moved into the target.
    if (priors == nullptr) return run_sampler(std::as_const(m_), run);
    const WithPriors<M> target(std::move(m_), std::move(*priors));
    return run_sampler(target, run);
  }

  tl_core::Status fit_datasets(const Estimator& mle, std::span<const std::vector<double>> datasets,
                               const OutcomeSink& sink) const override {
    // Decided at compile time, so fit_datasets_each is not instantiated for a type that lacks an
    // observed main channel. Such a type gets the error and sink is not called.
    if constexpr (tl_inference::fit_batch::HasObservedMain<M>) {
      return tl_inference::fit_batch::fit_datasets_each(mle, m_, datasets, Box{}, sink);
    } else {
      return tl_core::validation_error("this model takes no data sets");
    }
  }

 private:
  M m_;
};

// Holds its own copies of the models, so a fit does not depend on the Python list they came from.
template <class M, class Fits>
class Batch final : public BatchConcept {
 public:
  explicit Batch(std::vector<M> models) : models_(std::move(models)) {}
  FitOutcomes fit(const Estimator& mle) const override { return Fits::fit_batch(mle, std::span<const M>(models_)); }

 private:
  std::vector<M> models_;
};

template <class M, class Fits>
class Kind final : public ModelKind {
 public:
  using ModelKind::ModelKind;

  std::unique_ptr<ModelConcept> copy_from(py::handle obj) const override {
    // A null result says that obj holds no M; otherwise the handle gets its own copy and no longer
    // depends on obj.
    const M* m = borrow_model<M>(obj);
    if (m == nullptr) return nullptr;
    return std::make_unique<Model<M, Fits>>(*m);
  }

  bool takes_datasets() const noexcept override { return tl_inference::fit_batch::HasObservedMain<M>; }

  // Three outcomes: nullopt when obj is not an M or M takes no data sets, an error when the model
  // refuses the data, and otherwise a new handle holding the data. The object behind obj is not
  // changed.
  std::optional<Result<std::unique_ptr<ModelConcept>>> copy_with_data(py::handle obj,
                                                                      std::span<const double> data) const override {
    if constexpr (tl_inference::fit_batch::HasObservedMain<M>) {
      const M* m = borrow_model<M>(obj);
      if (m == nullptr) return std::nullopt;
      auto copy = m->with_observed_main(data);
      if (!copy) return Result<std::unique_ptr<ModelConcept>>(tl_core::fail(std::move(copy).error()));
      return Result<std::unique_ptr<ModelConcept>>(std::make_unique<Model<M, Fits>>(std::move(*copy)));
    } else {
      return std::nullopt;
    }
  }

  // The first item decides: if it is no M the answer is null, while a different type further on
  // raises. The list must therefore have at least one item, as item 0 is read without a size
  // check.
  std::unique_ptr<BatchConcept> gather_batch(py::handle list) const override {
    PyObject* l = list.ptr();
    if (borrow_model<M>(PyList_GET_ITEM(l, 0)) == nullptr) return nullptr;
    const Py_ssize_t n0 = PyList_GET_SIZE(l);
    std::vector<M> out;
    out.reserve(static_cast<std::size_t>(n0));
    // Bounded by both the first size and the current one. A list of 5 that shrinks to 3 ends the
    // loop after index 2, and items appended meanwhile are ignored.
    for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(l); ++i) {
      const M* m = borrow_model<M>(PyList_GET_ITEM(l, i));
      if (m == nullptr) throw py::value_error(std::string("All items in the list must be ") + name());
      out.push_back(*m);
    }
    return std::make_unique<Batch<M, Fits>>(std::move(out));
  }
};

}  // namespace tl_py::model_ops_detail
