// The operations table of one model type: every generic algorithm instantiated for M. Include
// it only in the binding file of M's family, which defines the table with TL_PY_MODEL_OPS.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <string>
#include <utility>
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

template <class M>
const M& as(const void* m) {
  return *static_cast<const M*>(m);
}
template <class M>
M&& take(void* m) {
  return std::move(*static_cast<M*>(m));
}

inline Result<BoxedFitResult> boxed(Result<tl_core::FitResult>&& r) {
  if (!r) return tl_core::fail(std::move(r).error());
  return box_fit_result(std::move(*r));
}

struct Box {
  BoxedFitResult operator()(tl_core::FitResult r) const { return box_fit_result(std::move(r)); }
};

template <class M>
void* gather_batch(py::handle list, const char* name) {
  PyObject* l = list.ptr();
  if (borrow_model<M>(PyList_GET_ITEM(l, 0)) == nullptr) return nullptr;
  const Py_ssize_t n0 = PyList_GET_SIZE(l);
  auto out = std::make_unique<std::vector<M>>();
  out->reserve(static_cast<std::size_t>(n0));
  for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(l); ++i) {
    const M* m = borrow_model<M>(PyList_GET_ITEM(l, i));
    if (m == nullptr) throw py::value_error(std::string("All items in the list must be ") + name);
    out->push_back(*m);
  }
  return out.release();
}

template <class M>
Result<tl_inference::posterior::MapResult> run_map_estimate(const void* p, Priors priors,
                                                            const tl_inference::posterior::MapConfig& config) {
  const M& m = as<M>(p);
  tl_inference::posterior::Posterior<M> post(m);
  if (priors.size() != m.dim()) {
    return tl_core::validation_error("priors length must match model.dim(): " + std::to_string(priors.size()) +
                                     " != " + std::to_string(m.dim()));
  }
  TL_TRY_VOID(post.set_priors(std::move(priors)));
  return tl_inference::posterior::map_estimate(post, config);
}

template <class M>
using WithPriors = tl_inference::priors::WithPriors<M>;

template <class M>
constexpr ModelOps make_model_ops(const char* name) {
  ModelOps ops{};
  ops.name = name;
  ops.type_tag = &model_type_tag<M>;
  ops.copy = [](const void* m) -> void* { return new M(as<M>(m)); };
  ops.destroy = [](void* m) noexcept { delete static_cast<M*>(m); };
  ops.borrow = [](py::handle obj) -> const void* { return borrow_model<M>(obj); };

  ops.dim = [](const void* m) -> std::size_t { return as<M>(m).dim(); };
  ops.parameter_names = [](const void* m) -> std::vector<std::string> { return as<M>(m).parameter_names(); };
  ops.parameter_init = [](const void* m) -> std::vector<double> { return as<M>(m).parameter_init(); };
  ops.parameter_bounds = [](const void* m) -> tl_core::Bounds { return as<M>(m).parameter_bounds(); };
  ops.nll = [](const void* m, std::span<const double> x) -> Result<double> { return as<M>(m).nll(x); };
  ops.grad_nll = [](const void* m, std::span<const double> x, std::span<double> g) -> tl_core::Status {
    return as<M>(m).grad_nll(x, g);
  };

  ops.fit_mle = [](const void* m, const Estimator& mle) { return mle.fit(as<M>(m)); };
  ops.fit_mle_from = [](const void* m, const Estimator& mle, std::span<const double> init) {
    return mle.fit_from(as<M>(m), init);
  };
  ops.fit_minimum = [](const void* m, const Estimator& mle, const std::optional<std::vector<double>>& init) {
    return init ? mle.fit_minimum_from(as<M>(m), *init) : mle.fit_minimum(as<M>(m));
  };
  ops.profile_ci_one = [](const void* m, std::span<const double> theta_hat, std::size_t param_idx, const Estimator& mle,
                          double nll_hat, double lo, double hi, double chi2_level, double tol) {
    return tl_inference::profile_likelihood::profile_ci(as<M>(m), mle, theta_hat, param_idx, nll_hat, lo, hi,
                                                        chi2_level, tol);
  };
  ops.run_map_estimate = &run_map_estimate<M>;
  ops.fit_map = [](void* m, Priors priors, const Estimator& mle) {
    const WithPriors<M> target(take<M>(m), std::move(priors));
    return mle.fit(target);
  };

  ops.sample_nuts = [](const void* m, std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples,
                       std::uint64_t seed, const tl_inference::nuts::NutsConfig& config) {
    return rc::run_nuts_chains(as<M>(m), n_chains, n_warmup, n_samples, seed, config);
  };
  ops.sample_nuts_map = [](void* m, std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples,
                           std::uint64_t seed, const tl_inference::nuts::NutsConfig& config, Priors priors) {
    const WithPriors<M> target(take<M>(m), std::move(priors));
    return rc::run_nuts_chains(target, n_chains, n_warmup, n_samples, seed, config);
  };
  ops.sample_walnuts = [](const void* m, std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples,
                          std::uint64_t seed, const tl_inference::walnuts::AdaptiveWalnutsConfig& config) {
    return rc::run_walnuts_chains(as<M>(m), n_chains, n_warmup, n_samples, seed, config);
  };
  ops.sample_walnuts_map = [](void* m, std::uint64_t n_chains, std::uint64_t n_warmup, std::uint64_t n_samples,
                              std::uint64_t seed, const tl_inference::walnuts::AdaptiveWalnutsConfig& config,
                              Priors priors) {
    const WithPriors<M> target(take<M>(m), std::move(priors));
    return rc::run_walnuts_chains(target, n_chains, n_warmup, n_samples, seed, config);
  };
  ops.sample_mams = [](const void* m, std::uint64_t n_chains, std::uint64_t seed,
                       const tl_inference::mams::MamsConfig& config) {
    return rc::run_mams_chains(as<M>(m), n_chains, seed, config);
  };
  ops.sample_mams_map = [](void* m, std::uint64_t n_chains, std::uint64_t seed,
                           const tl_inference::mams::MamsConfig& config, Priors priors) {
    const WithPriors<M> target(take<M>(m), std::move(priors));
    return rc::run_mams_chains(target, n_chains, seed, config);
  };

  ops.gather_batch = &gather_batch<M>;
  ops.destroy_batch = [](void* ms) noexcept { delete static_cast<std::vector<M>*>(ms); };
  ops.fit_batch = [](const void* ms, const Estimator& mle) -> FitOutcomes {
    return tl_inference::fit_batch::fit_models(mle, std::span<const M>(as<std::vector<M>>(ms)), Box{});
  };

  if constexpr (tl_inference::fit_batch::HasObservedMain<M>) {
    ops.with_observed_main = [](const void* m, std::span<const double> data) -> Result<void*> {
      M copy = TL_TRY(as<M>(m).with_observed_main(data));
      return new M(std::move(copy));
    };
    ops.fit_datasets = [](const void* m, const Estimator& mle,
                          std::span<const std::vector<double>> datasets) -> Result<FitOutcomes> {
      return tl_inference::fit_batch::fit_datasets(mle, as<M>(m), datasets, Box{});
    };
  }
  return ops;
}

}  // namespace tl_py::model_ops_detail
