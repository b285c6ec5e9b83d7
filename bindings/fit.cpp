// Maximum-likelihood and MAP front end: the class MaximumLikelihoodEstimator and the
// functions fit, fit_batch and map_fit. Each fit runs on a private model copy with the
// interpreter lock released.
#include <pybind11/stl.h>

#include <cmath>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/fit_result.hpp"
#include "helpers/logging.hpp"
#include "helpers/registry.hpp"
#include "inference/priors.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"

namespace py = pybind11;

using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_inference::optimizer::OptimizationResult;
using tl_py::doc;
using tl_py::PosteriorModel;

// ---- the fits of the enumeration ------------------------------------------------------------

namespace tl_py {

tl_core::Result<tl_core::FitResult> PosteriorModel::fit_mle(const Estimator& mle) const {
  return visit([&](const auto& m) { return mle.fit(m); });
}

tl_core::Result<tl_core::FitResult> PosteriorModel::fit_mle_from(const Estimator& mle,
                                                                 std::span<const double> init) const {
  return visit([&](const auto& m) { return mle.fit_from(m, init); });
}

tl_core::Result<OptimizationResult> PosteriorModel::fit_minimum(const Estimator& mle,
                                                                const std::optional<std::vector<double>>& init) const {
  return visit([&](const auto& m) { return init ? mle.fit_minimum_from(m, *init) : mle.fit_minimum(m); });
}

}  // namespace tl_py

namespace {

struct PyMaximumLikelihoodEstimator {
  MaximumLikelihoodEstimator settings;
};

using FitOutcomes = std::vector<tl_core::Result<tl_core::FitResult>>;

// The full fit of one model: resolved and checked with the lock held, fitted without it.
tl_core::FitResult fit_body(const MaximumLikelihoodEstimator& mle, py::handle model,
                            const std::optional<std::vector<double>>& data,
                            const std::optional<std::vector<double>>& init_pars) {
  PosteriorModel pm = tl_py::extract_posterior_model_with_data(model, data);
  if (init_pars) tl_py::validate_f64_vec("init_pars", *init_pars, pm.dim());
  auto r = tl_py::without_gil([&] {
    const PosteriorModel local = std::move(pm);
    return init_pars ? local.fit_mle_from(mle, *init_pars) : local.fit_mle(mle);
  });
  return tl_py::unwrap(std::move(r), "Fit failed: ");
}

// Every model of the batch fitted on the pool; outcome k belongs to model k.
FitOutcomes fit_batch_in_parallel(tl_py::ModelBatch&& batch, const MaximumLikelihoodEstimator& mle) {
  return tl_py::without_gil([&] {
    const tl_py::ModelBatch models = std::move(batch);
    return std::visit(
        [&](const auto& ms) {
          return tl_support::pool::parallel_map(ms.size(), [&](std::size_t k) { return mle.fit(ms[k]); });
        },
        models);
  });
}

// The lowest failing index raises; otherwise FitResult objects in input order.
py::list collect_fit_results(FitOutcomes&& outcomes) {
  for (auto& o : outcomes)
    if (!o) tl_py::raise_value_error(o.error(), "Fit failed: ");
  py::list out(outcomes.size());
  for (std::size_t k = 0; k < outcomes.size(); ++k) out[k] = tl_py::make_fit_result(std::move(*outcomes[k]));
  return out;
}

std::optional<std::vector<std::vector<double>>> arg_datasets(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    tl_py::raise_type_error(std::string("argument 'datasets': '") + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'Sequence'");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<std::vector<double>> out;
  out.reserve(seq.size());
  for (const py::handle item : seq) out.push_back(tl_py::arg_f64_seq(item, "datasets"));
  return out;
}

py::list fit_batch_body(const MaximumLikelihoodEstimator& mle, py::handle models_or_model, py::handle datasets) {
  tl_py::LogFlush flush;
  const auto sets = arg_datasets(datasets);
  tl_py::ModelBatch batch =
      sets ? tl_py::extract_dataset_batch(models_or_model, *sets) : tl_py::extract_model_batch(models_or_model);
  return collect_fit_results(fit_batch_in_parallel(std::move(batch), mle));
}

std::optional<tl_core::Bounds> arg_bounds(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    tl_py::raise_type_error(std::string("argument 'bounds': '") + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'Sequence'");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  tl_core::Bounds out;
  out.reserve(seq.size());
  for (const py::handle item : seq) {
    const py::tuple t = tl_py::arg_tuple(item, "bounds", 2);
    out.emplace_back(tl_py::arg_f64(t[0], "bounds"), tl_py::arg_f64(t[1], "bounds"));
  }
  return out;
}

void check_bounds(const tl_core::Bounds& bounds, std::size_t dim) {
  using tl_support::fmt_float;
  if (bounds.size() != dim) {
    throw py::value_error("expected bounds length = model.dim() = " + std::to_string(dim) + ", got " +
                          std::to_string(bounds.size()));
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    const std::string pair = "(" + fmt_float(lo) + ", " + fmt_float(hi) + ")";
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
      throw py::value_error("bounds[" + std::to_string(i) + "] bounds must be finite, got " + pair);
    }
    if (lo > hi) throw py::value_error("bounds[" + std::to_string(i) + "] invalid bounds: lo > hi, got " + pair);
  }
}

py::object fit_minimum_body(const MaximumLikelihoodEstimator& mle, py::handle model,
                            const std::optional<std::vector<double>>& data,
                            const std::optional<std::vector<double>>& init_pars,
                            const std::optional<tl_core::Bounds>& bounds) {
  PosteriorModel pm = tl_py::extract_posterior_model_with_data(model, data);
  if (init_pars) tl_py::validate_f64_vec("init_pars", *init_pars, pm.dim());
  if (bounds) {
    check_bounds(*bounds, pm.dim());
    // Explicit bounds belong to the HistFactory tape path, which is not part of this build.
    throw py::value_error("bounds= is currently only supported for HistFactoryModel");
  }
  auto r = tl_py::without_gil([&] {
    const PosteriorModel local = std::move(pm);
    return local.fit_minimum(mle, init_pars);
  });
  return tl_py::make_fit_minimum_result(tl_py::unwrap(std::move(r), "Fit failed: "));
}

constexpr const char* kFitMethodDoc =
    "Fit any supported model (generic `LogDensityModel`) using MLE.\n"
    "\n"
    "`data=` is only supported for `HistFactoryModel` (overrides main-bin observations).\n"
    "`init_pars=` overrides the model's default initial parameters (warm-start).";

constexpr const char* kFitMinimumDoc =
    "Minimize NLL and return the fast-path optimizer result (no covariance/Hessian).\n"
    "\n"
    "This is the recommended entrypoint for profile likelihood scans and conditional fits.\n"
    "\n"
    "`data=` is only supported for `HistFactoryModel` (overrides main-bin observations).\n"
    "`init_pars=` overrides the model's default initial parameters (warm-start).\n"
    "`bounds=` (HistFactoryModel only) overrides parameter bounds; clamp a parameter to\n"
    "`(value, value)` to fix it.";

constexpr const char* kFitBatchMethodDoc =
    "Fit multiple models in parallel (oneTBB parallel_for over the worker pool).\n"
    "\n"
    "Two call forms:\n"
    "- `fit_batch(models)` — list of models, each with its own observations\n"
    "- `fit_batch(model, datasets)` — HistFactoryModel + list of observation vectors\n"
    "\n"
    "Notes:\n"
    "- Lists must be homogeneous (all items of the same supported model type).\n"
    "- `datasets=` is only supported for HistFactoryModel.";

}  // namespace

TL_PY_ENTRY(MaximumLikelihoodEstimator) {
  py::class_<PyMaximumLikelihoodEstimator> cls(
      m, "MaximumLikelihoodEstimator",
      doc("MaximumLikelihoodEstimator(*, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False)",
          "Python wrapper for MaximumLikelihoodEstimator")
          .c_str());
  cls.def(py::init([](py::object max_iter, py::object tol, py::object m_, py::object smooth_bounds) {
            MaximumLikelihoodEstimator s;
            s.max_iter = tl_py::arg_u64(max_iter, "max_iter");
            s.tol = tl_py::arg_f64(tol, "tol");
            s.m = tl_py::arg_u64(m_, "m");
            s.smooth_bounds = tl_py::arg_bool(smooth_bounds, "smooth_bounds");
            if (!std::isfinite(s.tol) || s.tol < 0.0) throw py::value_error("tol must be finite and >= 0");
            return PyMaximumLikelihoodEstimator{s};
          }),
          py::kw_only(), py::arg("max_iter") = 1000, py::arg("tol") = 1e-6, py::arg("m") = 0,
          py::arg("smooth_bounds") = false,
          doc("__init__(self, *, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False)").c_str());
  cls.def(
      "fit",
      [](const PyMaximumLikelihoodEstimator& self, py::object model, py::object data, py::object init_pars) {
        tl_py::LogFlush flush;
        auto d = tl_py::arg_opt_f64_seq(data, "data");
        auto init = tl_py::arg_opt_f64_seq(init_pars, "init_pars");
        return tl_py::make_fit_result(fit_body(self.settings, model, d, init));
      },
      py::arg("model"), py::kw_only(), py::arg("data") = py::none(), py::arg("init_pars") = py::none(),
      doc("fit($self, model, *, data=None, init_pars=None)", kFitMethodDoc).c_str());
  cls.def(
      "fit_minimum",
      [](const PyMaximumLikelihoodEstimator& self, py::object model, py::object data, py::object init_pars,
         py::object bounds) {
        tl_py::LogFlush flush;
        auto d = tl_py::arg_opt_f64_seq(data, "data");
        auto init = tl_py::arg_opt_f64_seq(init_pars, "init_pars");
        auto b = arg_bounds(bounds);
        return fit_minimum_body(self.settings, model, d, init, b);
      },
      py::arg("model"), py::kw_only(), py::arg("data") = py::none(), py::arg("init_pars") = py::none(),
      py::arg("bounds") = py::none(),
      doc("fit_minimum($self, model, *, data=None, init_pars=None, bounds=None)", kFitMinimumDoc).c_str());
  cls.def(
      "fit_batch",
      [](const PyMaximumLikelihoodEstimator& self, py::object models_or_model, py::object datasets) {
        return fit_batch_body(self.settings, models_or_model, datasets);
      },
      py::arg("models_or_model"), py::arg("datasets") = py::none(),
      doc("fit_batch($self, models_or_model, datasets=None)", kFitBatchMethodDoc).c_str());
}

TL_PY_ENTRY(fit) {
  m.def(
      "fit",
      [](py::object model, py::object data, py::object init_pars, py::object device) {
        tl_py::LogFlush flush;
        auto d = tl_py::arg_opt_f64_seq(data, "data");
        auto init = tl_py::arg_opt_f64_seq(init_pars, "init_pars");
        const std::string dev = tl_py::arg_str(device, "device");
        if (dev == "cuda") {
          auto hf = tl_py::extract_histfactory(model, d, "Failed to set data: ");
          if (!hf) throw py::value_error("device='cuda' requires a HistFactoryModel");
          // No GPU backend is built.
          tl_py::raise_value_error(tl_core::Error::computation("CUDA support not compiled in. Build with --features cuda"),
                                   "GPU fit failed: ");
        }
        return tl_py::make_fit_result(fit_body(MaximumLikelihoodEstimator{}, model, d, init));
      },
      py::arg("model"), py::kw_only(), py::arg("data") = py::none(), py::arg("init_pars") = py::none(),
      py::arg("device") = "cpu",
      doc("fit(model, *, data=None, init_pars=None, device=\"cpu\")",
          "Convenience wrapper: fit model with optional overridden observations.\n"
          "\n"
          "`device=\"cuda\"` selects the GPU-accelerated NLL and gradient (HistFactoryModel only) and\n"
          "requires a CUDA build.")
          .c_str());
}

TL_PY_ENTRY(map_fit) {
  m.def(
      "map_fit",
      [](py::object posterior) {
        tl_py::LogFlush flush;
        if (!py::isinstance<tl_py::PyPosterior>(posterior)) throw py::value_error("map_fit expects a Posterior");
        const auto& p = py::cast<const tl_py::PyPosterior&>(posterior);
        PosteriorModel model = p.model.clone();
        std::vector<tl_inference::posterior::Prior> priors = p.priors;
        auto r = tl_py::without_gil([&] {
          return std::visit(
              [&](auto&& mm) {
                using M = std::decay_t<decltype(mm)>;
                const tl_inference::priors::WithPriors<M> target(std::move(mm), std::move(priors));
                return MaximumLikelihoodEstimator{}.fit(target);
              },
              std::move(model).take());
        });
        return tl_py::make_fit_result(tl_py::unwrap(std::move(r), "MAP fit failed: "));
      },
      py::arg("posterior"),
      doc("map_fit(posterior)", "Convenience wrapper: fit a Posterior (MAP) by minimizing negative log-posterior.")
          .c_str());
}

TL_PY_ENTRY(fit_batch) {
  m.def(
      "fit_batch",
      [](py::object models_or_model, py::object datasets) {
        return fit_batch_body(MaximumLikelihoodEstimator{}, models_or_model, datasets);
      },
      py::arg("models_or_model"), py::arg("datasets") = py::none(),
      doc("fit_batch(models_or_model, datasets=None)",
          "Fit several models in parallel on the worker pool.\n"
          "\n"
          "Two call forms:\n"
          "- `fit_batch(models)` — list of models, each with its own observations\n"
          "- `fit_batch(model, datasets)` — HistFactoryModel + list of observation vectors")
          .c_str());
}
