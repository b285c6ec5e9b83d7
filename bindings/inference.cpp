// Frequentist inference from Python: asymptotic and toy-based CLs tests, upper limits,
// Poisson toys, toy fits and the nuisance-parameter ranking. The asymptotic tests, limits
// and toy generators keep the interpreter lock; toy fits and the ranking release it and
// work on a private copy of the model taken while it is held.
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/fit_result.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/logging.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "inference/frequentist/batch.hpp"
#include "inference/frequentist/hypotest.hpp"
#include "inference/frequentist/ranking.hpp"
#include "inference/frequentist/toybased.hpp"
#include "inference/frequentist/toys.hpp"
#include "inference/histfactory/model.hpp"
#include "unbinned_model.hpp"

namespace py = pybind11;

using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_py::doc;
using tl_translate::pyhf::model::HistFactoryModel;

// The hook defined next to the Python class HistFactoryModel.
template <>
const HistFactoryModel* tl_py::borrow_model<HistFactoryModel>(py::handle obj);

py::list tl_py::ranking_rows(const MaximumLikelihoodEstimator& mle, const HistFactoryModel& model) {
  // Copied before the lock is released, since another Python thread could change the caller's
  // model while the ranking runs.
  HistFactoryModel copy = model;
  auto rows = tl_py::without_gil([&] {
    // Moving into a local of the callable avoids a second copy and lets the model be destroyed
    // there, when the work is done.
    const HistFactoryModel local = std::move(copy);
    return tl_inference::ranking::ranking(mle, local);
  });
  // An error travels back as a plain value and becomes a Python exception only here, after the
  // lock has been taken again; raising inside the callable would touch the interpreter without it.
  const auto entries = tl_py::unwrap(std::move(rows), "Ranking failed: ");
  return tl_py::record_dicts(entries);
}

namespace {

constexpr const char* kWrongModelClass = "Expected HistFactoryModel or UnbinnedModel";

// Entry points of the high-energy-physics tests: a HistFactoryModel, or TypeError.
const HistFactoryModel& hep_model(py::handle obj) {
  // The callers have already tried the unbinned class, so null here means that neither class
  // matched, which is why the message names both.
  const HistFactoryModel* m = tl_py::borrow_model<HistFactoryModel>(obj);
  if (m == nullptr) throw py::type_error(kWrongModelClass);
  return *m;
}

// Entry points that take only a HistFactoryModel: the argument conversion error.
const HistFactoryModel& histfactory_arg(py::handle obj, const char* name) {
  const HistFactoryModel* m = tl_py::borrow_model<HistFactoryModel>(obj);
  if (m == nullptr) {
    tl_py::raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'HistFactoryModel'");
  }
  // The reference is borrowed from the Python object and holds only while that object lives; the
  // entry points ensure this through their own py::object parameters.
  return *m;
}

// The model a call works on: a copy, carrying `data` as main-bin observations when given.
// Observed counts must be numbers: a NaN or infinite count would give meaningless fits.
HistFactoryModel working_model(const HistFactoryModel& model, const std::optional<std::vector<double>>& data) {
  // Only an absent optional keeps the model's own observations. An empty list still counts as
  // data: it passes the loop below and goes on to with_observed_main.
  if (!data) return model;
  for (double v : *data) {
    if (!std::isfinite(v)) {
      tl_py::raise_value_error(tl_core::Error::validation("data must contain only finite values"),
                               "Failed to set observed data: ");
    }
  }
  return tl_py::unwrap(model.with_observed_main(*data), "Failed to set observed data: ");
}

using AsymptoticContext = tl_inference::hypotest::AsymptoticCLsContext<HistFactoryModel>;

// The working model made for the call is kept by the context rather than copied again.
AsymptoticContext asymptotic_context(const MaximumLikelihoodEstimator& mle, HistFactoryModel&& model) {
  return tl_py::unwrap(AsymptoticContext::build(mle, std::move(model)), "Failed to build asymptotic context: ");
}

// Creates the list at its final length and then fills every slot, so no unset slot is left when it
// is returned. An empty span gives an empty list. It creates Python objects, so the interpreter
// lock must be held.
py::list to_list(std::span<const double> v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
  return out;
}

constexpr const char* kHypotestDoc =
    "Frequentist hypotest (asymptotics, qtilde) returning CLs.\n"
    "Dispatches on model type: HistFactoryModel or UnbinnedModel.";

constexpr const char* kUpperLimitDoc =
    "Observed upper limit via asymptotic CLs (qtilde).\n"
    "method=\"bisect\" (default): bracketing and bisection of the observed CLs; returns the observed limit (float).\n"
    "method=\"root\": the same search on the observed and the five expected curves; returns (observed, [5 expected "
    "limits, lowest (-2 sigma) first]).";

// With seed 42 and 1000 toys, the background-only toys use seeds 42 to 1041 and the
// signal-plus-background toys 1000000042 to 1000001041. The offset keeps the two sets apart for up
// to 1000000000 toys.
constexpr const char* kHypotestToysDoc =
    "Frequentist hypotest (toy-based CLs, qtilde) returning CLs.\n"
    "\n"
    "Dispatches on model type: HistFactoryModel or UnbinnedModel.\n"
    "\n"
    "Background-only toy i uses seed + i and signal-plus-background toy i seed + 1000000000 + i, so runs meant to be "
    "independent need seeds at least n_toys apart.";

// Consecutive seeds make runs overlap: with 1000 toys, seed 42 covers 42 to 1041 and seed 43
// covers 43 to 1042, so 999 toys share their seeds. The next separate run would start at 1042.
constexpr const char* kFitToysDoc =
    "Unified toy fitting: generate Poisson toys and fit each.\n"
    "\n"
    "Dispatches on model type: HistFactoryModel (CPU/CUDA/Metal), UnbinnedModel (CPU only).\n"
    "- `batch=True` (default) is the fast mode: minimum-only fits, no Hessian or covariance.\n"
    "- `batch=False` is the full mode with Hessian and uncertainties (HistFactory only, CPU only).\n"
    "- `device=\"cuda\"` or `device=\"metal\"` selects a GPU batch (HistFactory only).\n"
    "\n"
    "Toy i uses seed + i, so runs meant to be independent need seeds at least n_toys apart.";

constexpr const char* kRankingDoc =
    "Unified nuisance-parameter ranking (impact on POI).\n"
    "\n"
    "Dispatches on model type: HistFactoryModel (CPU/CUDA), UnbinnedModel (CPU only).";

constexpr const char* kPoissonToysDoc =
    "Generate Poisson-fluctuated **main** toy datasets for a HistFactory model.\n"
    "\n"
    "Returns `n_toys` flat vectors of main-bin observations (no auxdata).\n"
    "\n"
    "Toy i uses seed + i, so runs meant to be independent need seeds at least n_toys apart.";

}  // namespace

TL_PY_ENTRY(hypotest, ols_fit) {
  m.def(
      "hypotest",
      [](py::object poi_test, py::object model, py::object data, py::object return_tail_probs) -> py::object {
        // Declared first, so it is destroyed after the other locals of the call, on a return and
        // on a throw alike.
        tl_py::LogFlush flush;
        const double mu = tl_py::arg_f64(poi_test, "poi_test");
        const auto d = tl_py::arg_opt_f64_seq(data, "data");
        const bool tails = tl_py::arg_bool(return_tail_probs, "return_tail_probs");
        // The binned class is tried first, then the unbinned one. An object of neither class falls
        // through to hep_model, which raises the TypeError.
        if (tl_py::borrow_model<HistFactoryModel>(model) == nullptr) {
          if (const PyUnbinnedModel* ub = tl_py::borrow_py_unbinned(model)) {
            // The unbinned route learns only whether data was given, not its values.
            return tl_py::unbinned_hypotest(mu, *ub, d.has_value());
          }
        }
        const HistFactoryModel& hf = hep_model(model);
        const MaximumLikelihoodEstimator mle;
        // The working model is a temporary that moves into the context, so hf itself is never
        // altered by the data argument.
        const auto ctx = asymptotic_context(mle, working_model(hf, d));
        const auto r = tl_py::unwrap(ctx.hypotest_qtilde(mle, mu), "Hypotest failed: ");
        if (!tails) return py::float_(r.cls);
        py::list probs;
        // The order is part of the Python result: CLsb first, then CLb. CLs is their ratio by
        // definition, so 0.03 and 0.6 belong to a CLs of 0.05.
        probs.append(r.clsb);
        probs.append(r.clb);
        return py::make_tuple(r.cls, probs);
      },
      py::arg("poi_test"), py::arg("model"), py::kw_only(), py::arg("data") = py::none(),
      py::arg("return_tail_probs") = false,
      doc("hypotest(poi_test, model, *, data=None, return_tail_probs=False)", kHypotestDoc).c_str());
}

TL_PY_ENTRY(upper_limit, profile_scan) {
  m.def(
      "upper_limit",
      [](py::object model, py::object method, py::object alpha, py::object lo, py::object hi, py::object rtol,
         py::object max_iter, py::object data) -> py::object {
        tl_py::LogFlush flush;
        const HistFactoryModel& hf = histfactory_arg(model, "model");
        const std::string how = tl_py::arg_str(method, "method");
        const double a = tl_py::arg_f64(alpha, "alpha");
        const double lo_v = tl_py::arg_f64(lo, "lo");
        // None has to stay distinct from a number here, because the default upper end depends on
        // the model and is chosen only once the context exists.
        const std::optional<double> hi_v = hi.is_none() ? std::nullopt : std::optional(tl_py::arg_f64(hi, "hi"));
        const double rtol_v = tl_py::arg_f64(rtol, "rtol");
        const std::uint64_t steps = tl_py::arg_u64(max_iter, "max_iter");
        const auto d = tl_py::arg_opt_f64_seq(data, "data");
        const MaximumLikelihoodEstimator mle;
        const auto ctx = asymptotic_context(mle, working_model(hf, d));
        // The working model was moved into the context, so the bounds are read from there.
        const HistFactoryModel& work = ctx.model;
        // Chooses the upper end of the search: an explicit hi wins, then the upper bound of the
        // parameter of interest, then 10. With bounds (0, 5) and no hi the search ends at 5; a
        // model without a usable index gets 10. The index is compared with the parameter count
        // before it is used.
        double upper = 10.0;
        if (hi_v) {
          upper = *hi_v;
        } else if (work.poi_index && *work.poi_index < work.parameters.size()) {
          upper = work.parameters[*work.poi_index].bounds.second;
        }
        // The method decides the shape of the result as well as the search: "root" gives a tuple
        // of the observed limit and a list, "bisect" a single float.
        if (how == "root") {
          const auto r = tl_py::unwrap(ctx.upper_limits_qtilde_bisection(mle, steps, a, lo_v, upper, rtol_v),
                                       "Upper limits root failed: ");
          return py::make_tuple(r.obs_limit, to_list(r.exp_limits));
        }
        if (how == "bisect") {
          return py::float_(
              tl_py::unwrap(ctx.upper_limit_qtilde(mle, steps, a, lo_v, upper, rtol_v), "Upper limit failed: "));
        }
        // Reached only after the context is built, so a model or data error is reported ahead of
        // an unknown method.
        throw py::value_error("Unknown method '" + how + "'. Use 'bisect' or 'root'.");
      },
      py::arg("model"), py::kw_only(), py::arg("method") = "bisect", py::arg("alpha") = 0.05, py::arg("lo") = 0.0,
      py::arg("hi") = py::none(), py::arg("rtol") = 1e-4, py::arg("max_iter") = 80, py::arg("data") = py::none(),
      doc("upper_limit(model, *, method=\"bisect\", alpha=0.05, lo=0.0, hi=None, rtol=1e-4, max_iter=80, data=None)",
          kUpperLimitDoc)
          .c_str());
}

TL_PY_ENTRY(upper_limits, upper_limit) {
  m.def(
      "upper_limits",
      [](py::object model, py::object scan, py::object alpha, py::object data) {
        tl_py::LogFlush flush;
        const HistFactoryModel& hf = histfactory_arg(model, "model");
        const std::vector<double> grid = tl_py::arg_f64_seq(scan, "scan");
        const double a = tl_py::arg_f64(alpha, "alpha");
        const auto d = tl_py::arg_opt_f64_seq(data, "data");
        const MaximumLikelihoodEstimator mle;
        const auto ctx = asymptotic_context(mle, working_model(hf, d));
        // The scan points go to the engine in the caller's order, and an engine error about them
        // is raised with the prefix given here. Observed and expected limits come from the same
        // context, hence from the same working model.
        const auto r = tl_py::unwrap(ctx.upper_limits_qtilde_linear_scan_result(mle, grid, a), "Upper limits failed: ");
        return py::make_tuple(r.obs_limit, to_list(r.exp_limits));
      },
      py::arg("model"), py::arg("scan"), py::kw_only(), py::arg("alpha") = 0.05, py::arg("data") = py::none(),
      doc("upper_limits(model, scan, *, alpha=0.05, data=None)",
          "Observed and expected upper limits (asymptotic CLs, qtilde) by a linear scan and interpolation.")
          .c_str());
}

TL_PY_ENTRY(hypotest_toys, hypotest) {
  m.def(
      "hypotest_toys",
      [](py::object poi_test, py::object model, py::object n_toys, py::object seed, py::object expected_set,
         py::object data, py::object return_tail_probs, py::object return_meta) -> py::object {
        tl_py::LogFlush flush;
        // Every scalar and sequence argument is converted before any toy is generated, so a badly
        // typed option such as return_meta fails at once and not after a long run.
        const double mu = tl_py::arg_f64(poi_test, "poi_test");
        const std::uint64_t n = tl_py::arg_u64(n_toys, "n_toys");
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        const bool exp_set = tl_py::arg_bool(expected_set, "expected_set");
        const auto d = tl_py::arg_opt_f64_seq(data, "data");
        const bool tails = tl_py::arg_bool(return_tail_probs, "return_tail_probs");
        const bool meta = tl_py::arg_bool(return_meta, "return_meta");
        // Called on the spot so that r can be const although two engines can produce it. The
        // return type is deduced, so the unbinned and the binned branch must yield exactly the
        // same type.
        const auto r = [&] {
          if (tl_py::borrow_model<HistFactoryModel>(model) == nullptr) {
            if (const PyUnbinnedModel* ub = tl_py::borrow_py_unbinned(model)) {
              return tl_py::unbinned_hypotest_toys(mu, *ub, d.has_value(), n, s, exp_set);
            }
          }
          const HistFactoryModel& hf = hep_model(model);
          const MaximumLikelihoodEstimator mle;
          // The toy run below refers to this model and to mle by reference. Both outlive it,
          // because the result is unwrapped before this lambda returns.
          const HistFactoryModel work = working_model(hf, d);
          return tl_py::unwrap(tl_py::interruptible([&] {
                                 return tl_inference::toybased::hypotest_qtilde_toys_impl(mle, work, mu, n, s, exp_set);
                               }),
                               "Toy-based hypotest failed: ");
        }();
        // return_meta takes precedence: the whole record is returned as a dict whatever the other
        // two flags say.
        if (meta) {
          return tl_py::record_dict(r);
        }
        py::list probs;
        probs.append(r.clsb);
        probs.append(r.clb);
        // Expected values are added only when they were asked for and the result has them;
        // otherwise the shorter forms below apply. With both flags set the tuple is (cls,
        // expected, [clsb, clb]), without tail probabilities (cls, expected). Callers unpack by
        // position, so the order matters.
        if (exp_set && r.expected) {
          if (tails) return py::make_tuple(r.cls, to_list(*r.expected), probs);
          return py::make_tuple(r.cls, to_list(*r.expected));
        }
        if (tails) return py::make_tuple(r.cls, probs);
        return py::float_(r.cls);
      },
      py::arg("poi_test"), py::arg("model"), py::kw_only(), py::arg("n_toys") = 1000, py::arg("seed") = 42,
      py::arg("expected_set") = false, py::arg("data") = py::none(), py::arg("return_tail_probs") = false,
      py::arg("return_meta") = false,
      doc("hypotest_toys(poi_test, model, *, n_toys=1000, seed=42, expected_set=False, data=None, "
          "return_tail_probs=False, return_meta=False)",
          kHypotestToysDoc)
          .c_str());
}

TL_PY_ENTRY(fit_toys, fit_batch) {
  m.def(
      "fit_toys",
      [](py::object model, py::object params, py::object n_toys, py::object seed, py::object device, py::object batch,
         py::object compute_hessian, py::object max_retries, py::object max_iter, py::object init_params) {
        tl_py::LogFlush flush;
        // Left non-const, like init below, because the unbinned route takes both by move. The
        // binned route is reached only when that did not happen, so p is still intact there.
        std::vector<double> p = tl_py::arg_f64_seq(params, "params");
        const std::uint64_t n = tl_py::arg_u64(n_toys, "n_toys");
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        const std::string dev = tl_py::arg_str(device, "device");
        const bool batch_mode = tl_py::arg_bool(batch, "batch");
        const bool hessian = tl_py::arg_bool(compute_hessian, "compute_hessian");
        const std::uint64_t retries = tl_py::arg_u64(max_retries, "max_retries");
        const std::uint64_t iters = tl_py::arg_u64(max_iter, "max_iter");
        auto init = tl_py::arg_opt_f64_seq(init_params, "init_params");
        if (tl_py::borrow_model<HistFactoryModel>(model) == nullptr) {
          if (const PyUnbinnedModel* ub = tl_py::borrow_py_unbinned(model)) {
            // Wrapped in py::object because the lambda has no declared return type, and all its
            // return statements must agree on one.
            return py::object(
                tl_py::unbinned_fit_toys(*ub, std::move(p), n, s, dev, hessian, retries, iters, std::move(init)));
          }
        }
        const HistFactoryModel& hf = hep_model(model);
        // Checked after the unbinned route has returned, so this list of devices applies to
        // HistFactory models alone; the unbinned fitter receives the device name as given.
        if (dev != "cpu" && dev != "cuda" && dev != "metal") {
          throw py::value_error("Device '" + dev + "' not supported for fit_toys. Use 'cpu', 'cuda', or 'metal'.");
        }
        // Taken while the interpreter lock is held; the fits below move from this copy and do not
        // touch the Python object again.
        HistFactoryModel copy = hf;
        // A GPU device ends in the raise below, so the moved-from copy is not read afterwards and
        // the rest of the function handles the CPU only. The error is created without the lock and
        // raised with it.
        if (dev != "cpu") {
          const std::string name = dev == "cuda" ? "CUDA" : "Metal";
          auto err = tl_py::without_gil([&] {
            const HistFactoryModel local = std::move(copy);
            return tl_core::Error::computation(name + " support is not built in: no GPU batch toy fitter for device '" +
                                               dev + "'");
          });
          tl_py::raise_value_error(err, "GPU batch toy fit failed: ");
        }
        // Checked before the engine allocates one fit result per toy: finite generation
        // parameters (a length mismatch is the engine's error) and a count whose results fit
        // in memory (each result counted as 64 values plus its vectors and, in full mode,
        // its covariance).
        const char* prefix = batch_mode ? "Batch toy fit failed: " : "Toy fit failed: ";
        // Has to be read before the copy is moved into one of the fits below.
        const std::size_t dim = copy.parameters.size();
        // The finite check runs only when the length matches. For a model with 10 parameters, a
        // list of 9 skips it and goes to the engine, whose own length error is then the one
        // reported.
        if (p.size() == dim) {
          if (auto ok = tl_core::check_finite({}, "params", p); !ok) tl_py::raise_value_error(ok.error(), prefix);
        }
        // Counts values for each toy, not bytes. With 10 parameters the batch mode gives 64 + 20 =
        // 84, and the full mode adds the 10 by 10 covariance for 184. The covariance term grows
        // with the square of the parameter count, so it dominates for large models.
        const std::size_t per_toy = 64 + 2 * dim + (batch_mode ? 0 : dim * dim);
        if (auto ok = tl_inference::toys::check_toy_count(n, per_toy); !ok)
          tl_py::raise_value_error(ok.error(), prefix);
        if (!batch_mode) {
          // The callable returns plain C++ results; the Python list is built from them only after
          // interruptible has returned. The parameters are captured by reference and stay alive in
          // this frame.
          auto outcomes = tl_py::interruptible([&] {
            const HistFactoryModel local = std::move(copy);
            return tl_inference::batch::fit_toys(MaximumLikelihoodEstimator{}, local, p, n, s);
          });
          return py::object(tl_py::make_fit_result_list(std::move(outcomes), "Toy fit failed: "));
        }
        // Uses the minimum-only engine with the same parameters, count and seed as the full mode,
        // but reports errors with its own prefix.
        auto outcomes = tl_py::interruptible([&] {
          const HistFactoryModel local = std::move(copy);
          return tl_inference::batch::fit_toys_batch(local, p, n, s);
        });
        return py::object(tl_py::make_fit_result_list(std::move(outcomes), "Batch toy fit failed: "));
      },
      py::arg("model"), py::arg("params"), py::kw_only(), py::arg("n_toys") = 1000, py::arg("seed") = 42,
      py::arg("device") = "cpu", py::arg("batch") = true, py::arg("compute_hessian") = false,
      py::arg("max_retries") = 3, py::arg("max_iter") = 5000, py::arg("init_params") = py::none(),
      doc("fit_toys(model, params, *, n_toys=1000, seed=42, device=\"cpu\", batch=True, compute_hessian=False, "
          "max_retries=3, max_iter=5000, init_params=None)",
          kFitToysDoc)
          .c_str());
}

TL_PY_ENTRY(ranking, poisson_toys) {
  m.def(
      "ranking",
      [](py::object model, py::object device) {
        tl_py::LogFlush flush;
        const std::string dev = tl_py::arg_str(device, "device");
        if (tl_py::borrow_model<HistFactoryModel>(model) == nullptr) {
          if (const PyUnbinnedModel* ub = tl_py::borrow_py_unbinned(model)) return tl_py::unbinned_ranking(*ub, dev);
        }
        const HistFactoryModel& hf = hep_model(model);
        // Must come before the general device check, whose message lists 'cuda' as a valid choice
        // and would mislead a caller who had just passed it.
        if (dev == "cuda")
          throw py::value_error("Ranking on device 'cuda' is not available: CUDA support is not built in");
        if (dev != "cpu") throw py::value_error("Device '" + dev + "' not supported for ranking. Use 'cpu' or 'cuda'.");
        // The temporary estimator lives until the end of this full expression, so the reference
        // that ranking_rows uses while the lock is released stays valid.
        return tl_py::ranking_rows(MaximumLikelihoodEstimator{}, hf);
      },
      py::arg("model"), py::kw_only(), py::arg("device") = "cpu",
      doc("ranking(model, *, device=\"cpu\")", kRankingDoc).c_str());
}

TL_PY_ENTRY(poisson_toys, asimov_data) {
  m.def(
      "poisson_toys",
      [](py::object model, py::object params, py::object n_toys, py::object seed) {
        tl_py::LogFlush flush;
        const HistFactoryModel& hf = histfactory_arg(model, "model");
        const std::vector<double> p = tl_py::arg_f64_seq(params, "params");
        const std::uint64_t n = tl_py::arg_u64(n_toys, "n_toys");
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        // The whole set is generated before any Python list is built, so for a moment the toys
        // exist in both forms and memory use grows with n_toys times the number of main bins.
        const auto set = tl_py::unwrap(tl_inference::toys::poisson_main_toys(hf, p, n, s), "poisson_toys failed: ");
        py::list out;
        for (const auto& toy : set) out.append(to_list(toy));
        return out;
      },
      py::arg("model"), py::arg("params"), py::kw_only(), py::arg("n_toys") = 1000, py::arg("seed") = 42,
      doc("poisson_toys(model, params, *, n_toys=1000, seed=42)", kPoissonToysDoc).c_str());
}
