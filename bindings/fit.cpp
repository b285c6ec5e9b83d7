// Maximum-likelihood and MAP front end: the class MaximumLikelihoodEstimator and the
// functions fit, fit_batch and map_fit. Each fit runs on a private model copy with the
// interpreter lock released.
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/fit_result.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/logging.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "inference/estimators/map.hpp"
#include "inference/estimators/profile_likelihood.hpp"
#include "inference/frequentist/batch.hpp"
#include "inference/histfactory/histfactory_fit.hpp"
#include "support/cancel.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"

namespace py = pybind11;

using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_inference::optimizer::OptimizationResult;
using tl_py::doc;
using tl_py::PosteriorModel;
using tl_translate::pyhf::model::HistFactoryModel;

namespace {

// Holds the settings by value. The bound methods take the wrapper as const and hand its settings
// on by reference, even into code that runs with the interpreter lock released, so nothing in a
// fit may write to them.
struct PyMaximumLikelihoodEstimator {
  MaximumLikelihoodEstimator settings;
};

// From this many parameters on, a fit stops on Ctrl-C; a smaller one ends too soon for the
// hand-off to the interruptible runner to pay.
constexpr std::size_t kInterruptibleDim = 32;

// The full fit of one model: resolved and checked with the lock held, fitted without it.
tl_core::FitResult fit_body(const MaximumLikelihoodEstimator& mle, py::handle model,
                            const std::optional<std::vector<double>>& data,
                            const std::optional<std::vector<double>>& init_pars) {
  // Must happen with the lock held, because it reads the Python model object. The dimension is
  // also needed here: init_pars is checked against it before any work starts, and its size picks
  // the runner below.
  PosteriorModel pm = tl_py::extract_posterior_model_with_data(model, data);
  if (init_pars) tl_py::validate_f64_vec("init_pars", *init_pars, pm.dim());
  // Worked out before run executes, since run moves pm away and its dimension can't be asked for
  // afterwards. A model with 31 parameters goes to without_gil, one with 32 to interruptible.
  const bool long_fit = pm.dim() >= kInterruptibleDim;
  auto run = [&] {
    // The move makes the closure good for one call only. It also ties the model's lifetime to the
    // closure, so its memory is freed there, before the lock is taken back, and not when fit_body
    // returns.
    const PosteriorModel local = std::move(pm);
    return init_pars ? local.fit_mle_from(mle, *init_pars) : local.fit_mle(mle);
  };
  auto r = long_fit ? tl_py::interruptible(run) : tl_py::without_gil(run);
  // Runs after the runner has returned and the lock is held again, which raising a Python
  // exception requires. The closure itself only passes back a result or an error value.
  return tl_py::unwrap(std::move(r), "Fit failed: ");
}

// Every model of the batch fitted on the pool; outcome k belongs to model k.
tl_py::FitOutcomes fit_batch_in_parallel(tl_py::ModelBatch&& batch, const MaximumLikelihoodEstimator& mle) {
  // Unlike fit_body, this takes the interruptible runner whatever the size of the models, since
  // the length of a batch also depends on how many there are. Moving the batch into the closure
  // has the models destroyed there as well.
  return tl_py::interruptible([&] {
    const tl_py::ModelBatch models = std::move(batch);
    return models.fit(mle);
  });
}

// The datasets form on the pool: a refused data set, the lowest index, fails the call with
// "Failed to set observed data: " before any fit runs; a failed fit, the lowest index, with
// "Fit failed: " after all ran. The result objects are made while the fits run: after each of
// its own fits the engine's thread (it alone touches Python objects) makes empty ones, a
// stretch at a time with the lock held, for the data sets up to a window ahead of the one it
// fitted (the data sets are taken in order, so about as far ahead of every thread). Each
// fit's result is moved into its object by whichever comes second, the fit or the object, so
// nothing is left to wrap at the end, and a stopped run has at most a window of objects to drop.
py::list fit_datasets_in_parallel(tl_py::DatasetBatch&& batch, const MaximumLikelihoodEstimator& mle,
                                  tl_support::pool::WakeAhead& wake) {
  // Taken out of the batch so that the sink can free each data set on its own as soon as its fit
  // is done. The engine reads the same vector by reference, so it has to outlive the run and must
  // not be resized.
  std::vector<std::vector<double>> sets = std::move(batch.datasets);
  const std::size_t n = sets.size();
  py::list out(n);  // every item null until it is set
  // Each slot is empty until the sink fills it, and each index is written by one fit only. The
  // vectors are sized up front, so threads working on different indices touch different elements
  // and need no mutex.
  std::vector<std::optional<tl_core::Result<tl_py::BoxedFitResult>>> outcomes(n);
  std::vector<tl_py::PyFitResult*> made(n, nullptr);  // the object of data set k, once made
  std::vector<std::atomic<bool>> arrived(n);          // set by the first of the two
  auto arrive = [&](std::size_t k) {
    // Called twice for an index that gets an object early: once by the fit, once by the maker. The
    // first exchange returns false and leaves; the second returns true and does the move,
    // whichever side it is. Acquire-release ordering lets the second caller see what the first
    // wrote before its exchange, either outcomes[k] or made[k]. With a weaker order it could read
    // a null pointer or an empty slot.
    if (!arrived[k].exchange(true, std::memory_order_acq_rel)) return;
    tl_core::Result<tl_py::BoxedFitResult>& o = *outcomes[k];
    // Only the payload is moved, so the outcome still counts as a success in the error scan after
    // the run. For a failed fit the object stays empty, and that scan then raises, so the list
    // holding it is never returned.
    if (o) made[k]->r = std::move((*o)->r);
  };
  // Objects are made in stretches short enough for the main thread's signal check to get the
  // lock in time, and no more once a stop is requested (the results would be dropped).
  constexpr std::size_t kStretch = 256;
  constexpr std::size_t kAhead = 4096;
  std::size_t n_made = 0;  // on the engine's thread only
  // Tops the made objects up to a window ahead of the given index. With n = 10000, a first call
  // for index 0 gives upto = 4096 and makes 16 stretches of 256. A later call for index 9 gives
  // upto = 4105 and adds one stretch of 9. An index lower than an earlier one gives an upto at or
  // below n_made, and the loop does nothing.
  auto make_objects = [&](std::size_t fitted) {
    const std::size_t upto = std::min(n, fitted + kAhead);
    while (n_made < upto && !tl_support::cancel::requested()) {
      const std::size_t first = n_made;
      const std::size_t end = std::min(upto, first + kStretch);
      {
        // The inner braces end the lock's scope with each stretch, so other Python threads, the
        // one checking for signals included, get a turn between stretches. The thread doesn't hold
        // the lock on entry, as the engine runs without it.
        const py::gil_scoped_acquire lock;
        for (; n_made < end; ++n_made) {
          auto box = std::make_unique<tl_py::PyFitResult>();
          // The raw pointer is taken before ownership passes to Python. It stays valid because the
          // list holds a reference to the object, and the list lives until this function ends.
          tl_py::PyFitResult* raw = box.get();
          // PyList_SET_ITEM steals the reference it is given, hence the release(). It also doesn't
          // drop an old item, so each slot may be set just once: here for indices below n_made,
          // after the run for the rest.
          PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(n_made), py::cast(std::move(box)).release().ptr());
          made[n_made] = raw;
        }
      }
      // Done after the lock is released, because moving a result from one C++ object to another
      // touches no Python state. made[k] has to be set before this, as a fit that arrives second
      // reads it straight away.
      for (std::size_t k = first; k < end; ++k) arrive(k);
    }
  };
  // The thread that runs the engine (interruptible's, or this one) takes part in the fits.
  std::thread::id caller;
  // Runs on whichever thread finished the fit, without the lock. Storing the outcome has to come
  // before arrive, which may consume it or let the maker consume it at once.
  const tl_py::OutcomeSink sink = [&](std::size_t k, tl_core::Result<tl_py::BoxedFitResult> o) {
    // The fit made its own copy of the data set: it is released here, on the worker, rather
    // than with the rest after the loop.
    std::vector<double>().swap(sets[k]);
    outcomes[k].emplace(std::move(o));
    arrive(k);
    if (std::this_thread::get_id() == caller) make_objects(k);
  };
  const tl_core::Status checked = tl_py::interruptible([&] {
    // Written before the engine starts any fit and only read afterwards, so the comparison in the
    // sink needs no synchronisation. It has to be set inside the closure, because interruptible
    // may run that on a thread other than the calling one.
    caller = std::this_thread::get_id();
    wake.release();
    const tl_py::PosteriorModel model = std::move(batch.model);
    return model.fit_datasets(mle, sets, sink);
  });
  // Has to come before the loop over the outcomes. When a data set was refused no fit ran, so the
  // optionals are still empty and dereferencing them would be undefined.
  if (!checked) tl_py::raise_value_error(checked.error(), "Failed to set observed data: ");
  // Scanning in index order makes the reported failure the one with the lowest index, not the one
  // that happened first in time. With failures at 7 and 3 the message is that of 3.
  for (const auto& o : outcomes)
    if (!*o) tl_py::raise_value_error(o->error(), "Fit failed: ");
  // Those the engine's thread did not get to (it fitted none, or the run was stopped).
  for (std::size_t k = n_made; k < n; ++k) {
    // These outcomes had just one arrival, the fit's, so their results were never moved out and
    // the boxed object itself can be handed to Python. For n = 5000 and n_made = 4096, indices
    // 4096 to 4999 are wrapped here.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), py::cast(std::move(**outcomes[k])).release().ptr());
  }
  return out;
}

// The values of a list of Python floats, the form data sets usually come in, read in one pass
// (this runs on the calling thread before any fit); nullopt for anything else, which
// arg_f64_seq then reads (and words the errors of).
std::optional<std::vector<double>> float_list(PyObject* item) {
  // Exact type checks keep the loop free of calls into Python code, so the list can't change while
  // its borrowed items are read. A list such as [1.0, 2] gives nullopt at its second item and is
  // then read again from the start by arg_f64_seq. An empty list is accepted and gives an empty
  // vector.
  if (!PyList_CheckExact(item)) return std::nullopt;
  const Py_ssize_t n = PyList_GET_SIZE(item);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GET_ITEM(item, i);
    if (!PyFloat_CheckExact(x)) return std::nullopt;
    v[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(x);
  }
  return v;
}

// None gives nullopt, which selects the list-of-models form of fit_batch. An empty sequence gives
// an engaged optional holding no data sets, so it still selects the datasets form.
std::optional<std::vector<std::vector<double>>> arg_datasets(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  // Strings and bytes pass PySequence_Check, so they are refused by name first. Otherwise a string
  // would be taken apart character by character and the error would speak of an item, not of the
  // argument.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    tl_py::raise_type_error(std::string("argument 'datasets': '") + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'sequence'");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<std::vector<double>> out;
  out.reserve(seq.size());
  for (const py::object item : seq) {
    std::optional<std::vector<double>> floats = float_list(item.ptr());
    out.push_back(floats ? std::move(*floats) : tl_py::arg_f64_seq(item, "datasets"));
  }
  return out;
}

// Shared by the estimator's method and the module-level function, which differ only in the
// settings they pass. Python data is converted on this thread with the lock held; the parallel
// functions then take over plain C++ values.
py::list fit_batch_body(const MaximumLikelihoodEstimator& mle, py::handle models_or_model, py::handle datasets) {
  tl_py::LogFlush flush;
  // The data sets are read here, on the calling thread, before any fit starts.
  tl_support::pool::WakeAhead wake;
  auto sets = arg_datasets(datasets);
  // Tests whether the argument was given, not whether it holds anything, so datasets=[] goes this
  // way too.
  if (sets) {
    return fit_datasets_in_parallel(tl_py::extract_dataset_batch(models_or_model, std::move(*sets)), mle, wake);
  }
  // The other form passes wake along and releases it inside its closure, just before its fits.
  // This form has no data sets to read, so it releases it here, before the models are extracted.
  wake.release();
  return tl_py::make_fit_result_list(fit_batch_in_parallel(tl_py::extract_model_batch(models_or_model), mle),
                                     "Fit failed: ");
}

// Checks only the shape of the argument: a sequence of two-element items that read as numbers.
// Length, finiteness and order are left to check_bounds, which needs the model's dimension. None
// means that the model's own bounds apply.
std::optional<tl_core::Bounds> arg_bounds(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    tl_py::raise_type_error(std::string("argument 'bounds': '") + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'sequence'");
  }
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  tl_core::Bounds out;
  out.reserve(seq.size());
  for (const py::object item : seq) {
    const py::tuple t = tl_py::arg_tuple(item, "bounds", 2);
    out.emplace_back(tl_py::arg_f64(t[0], "bounds"), tl_py::arg_f64(t[1], "bounds"));
  }
  return out;
}

// Called before the lock is released, so a bad pair raises without starting a fit. (1.0, 1.0)
// passes, which is how a parameter is held fixed; (2.0, 1.0) fails the order test, and (0.0, inf)
// fails the finiteness test.
void check_bounds(const tl_core::Bounds& bounds, std::size_t dim) {
  using tl_support::fmt_float;
  if (bounds.size() != dim) {
    throw py::value_error("expected bounds length = model.dim() = " + std::to_string(dim) + ", got " +
                          std::to_string(bounds.size()));
  }
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    const auto [lo, hi] = bounds[i];
    const std::string pair = "(" + fmt_float(lo) + ", " + fmt_float(hi) + ")";
    // Comes before the order test because any comparison with NaN is false: a NaN bound would slip
    // through lo > hi.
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
    // The length is tested before the model type, so for a model other than HistFactoryModel a
    // list of the wrong length is reported as such and the unsupported-type message appears only
    // once the length fits.
    check_bounds(*bounds, pm.dim());
    if (pm.get_if<HistFactoryModel>() == nullptr) {
      throw py::value_error("bounds= is currently only supported for HistFactoryModel");
    }
  }
  auto r = tl_py::without_gil([&]() -> tl_core::Result<OptimizationResult> {
    const PosteriorModel local = std::move(pm);
    // HistFactory models always take the tape path, with their own start and bounds unless given.
    if (const HistFactoryModel* hf = local.get_if<HistFactoryModel>()) {
      namespace hff = tl_inference::histfactory_fit;
      const std::vector<double> start = init_pars ? *init_pars : hf->parameter_init();
      // Caller's bounds replace the model's as a whole and are not intersected with them. To fix
      // one parameter, the caller therefore passes the full list, with an equal pair at that
      // position.
      const tl_core::Bounds b = bounds ? *bounds : hf->parameter_bounds();
      auto tape = hff::FitScratch::for_model(*hf);
      return hff::fit_minimum_histfactory_from_with_bounds_with_tape(mle, *hf, start, b, tape);
    }
    // Reached only without caller bounds, since the check above refuses them for these models.
    // That is why they aren't passed on.
    return local.fit_minimum(mle, init_pars);
  });
  return tl_py::make_fit_minimum_result(tl_py::unwrap(std::move(r), "Fit failed: "));
}

// ---- nominal-yield losses -------------------------------------------------------------------

// The caller's HistFactory model, changed in place by the loss methods (under the lock).
HistFactoryModel& histfactory_arg(py::handle model) {
  // Borrowed from the Python object, not copied, so the reference is good only while the caller's
  // argument is alive. Writing through it changes what every other holder of that Python model
  // sees. Code that gives up the lock has to copy the model first, as fit_toys does.
  const HistFactoryModel* m = tl_py::borrow_model<HistFactoryModel>(model);
  if (m == nullptr) {
    tl_py::raise_type_error(std::string("argument 'model': '") + Py_TYPE(model.ptr())->tp_name +
                            "' object is not an instance of 'HistFactoryModel'");
  }
  return const_cast<HistFactoryModel&>(*m);
}

// Refuses NaN and infinities before the model is touched. The length isn't checked here, because
// the expected number of bins depends on the sample, which is looked up later.
std::vector<double> nominal_arg(py::handle nominal) {
  std::vector<double> v = tl_py::extract_f64_vec(nominal);
  for (double x : v)
    if (!std::isfinite(x)) throw py::value_error("nominal must contain only finite values");
  return v;
}

// Replaces the sample's nominal yields and evaluates the statistic; when any step fails the
// old yields are put back, so a call that raises leaves the model as it was.
template <class Compute>
py::tuple nominal_loss(HistFactoryModel& model, const std::string& channel, const std::string& sample,
                       const std::vector<double>& nominal, const char* prefix, Compute&& compute) {
  // The copy has to be taken before the setter overwrites the yields. If no channel or sample
  // matches it stays empty, but then the setter's lookup by name fails too and raises before
  // restore exists.
  std::vector<double> old;
  for (const auto& ch : model.channels) {
    if (ch.name != channel) continue;
    for (const auto& smp : ch.samples) {
      if (smp.name == sample) {
        old = smp.nominal;
        break;
      }
    }
    break;
  }
  // Unknown names and a wrong length fail here with the model unchanged.
  const auto [c, si] =
      tl_py::unwrap(model.set_sample_nominal_by_name(channel, sample, nominal), "Failed to set sample nominal: ");
  // Uses the indices the setter returned, so putting the yields back needs no second lookup by
  // name. It runs only on the error path: after a success the new yields stay in the model, and
  // the next call for this sample saves them as its old ones.
  auto restore = [&, c = c, si = si] { (void)model.set_sample_nominal(c, si, old); };
  tl_core::Result<tl_inference::histfactory_fit::LossAndGrad> r =
      [&]() -> tl_core::Result<tl_inference::histfactory_fit::LossAndGrad> {
    // The check needs the new yields in place, so it comes after the setter. Wrapping it and
    // compute in one lambda gives both failures the same way out, through r, so neither can skip
    // the restore below.
    TL_TRY_VOID(model.validate_sample_nominal_override_linear_safe(c, si));
    return compute(c, si);
  }();
  if (!r) {
    restore();
    tl_py::raise_value_error(r.error(), prefix);
  }
  // The first element is the value of the statistic, the second its gradient with respect to the
  // nominal yields, converted to a Python list.
  return py::make_tuple(r->first, py::cast(r->second));
}

// ---- profile intervals ---------------------------------------------------------------------

py::object profile_ci_body(py::handle model, py::handle fit_result, py::handle param_idx_, py::handle chi2_level_,
                           py::handle tol_) {
  if (!py::isinstance<tl_py::PyFitResult>(fit_result)) {
    tl_py::raise_type_error(std::string("argument 'fit_result': '") + Py_TYPE(fit_result.ptr())->tp_name +
                            "' object is not an instance of 'FitResult'");
  }
  // A reference into the Python object and not a copy. The handle belongs to the caller's
  // arguments, which keep the result alive for the whole call.
  const tl_core::FitResult& fr = tl_py::cast_initialised<tl_py::PyFitResult>(fit_result).r;
  // A flag and a plain index rather than an optional: GCC's maybe-uninitialized analysis loses
  // track of the optional through the inlined profile call.
  const bool one_param = !param_idx_.is_none();
  // The 0 is a filler for the case of no index; it is read only where one_param is true.
  const std::uint64_t param_idx = one_param ? tl_py::arg_u64(param_idx_, "param_idx") : 0;
  const double chi2_level = tl_py::arg_f64(chi2_level_, "chi2_level");
  const double tol = tl_py::arg_f64(tol_, "tol");
  // A NaN threshold or tolerance would end every search at once and report the search range
  // (or its midpoint) as the interval.
  if (!(std::isfinite(chi2_level) && chi2_level > 0.0)) throw py::value_error("chi2_level must be finite and > 0");
  if (!(std::isfinite(tol) && tol > 0.0)) throw py::value_error("tol must be finite and > 0");
  const PosteriorModel pm = tl_py::extract_posterior_model(model);
  const tl_core::Bounds bounds = pm.parameter_bounds();
  const std::size_t dim = pm.dim();
  // Everything indexed below is checked before any fit runs.
  if (one_param && param_idx >= dim) {
    tl_py::raise_value_error(tl_core::Error::validation("param_idx " + std::to_string(param_idx) +
                                                        " out of range (dim=" + std::to_string(dim) + ")"));
  }
  // step indexes both vectors without a bounds check, so their lengths have to match the model. A
  // result whose uncertainties are missing is stopped here.
  if (fr.parameters.size() != dim || fr.uncertainties.size() != dim) {
    throw py::value_error("fit_result has " + std::to_string(fr.parameters.size()) + " parameters and " +
                          std::to_string(fr.uncertainties.size()) + " uncertainties, model has " + std::to_string(dim));
  }
  // Default settings, not those of the estimator that produced fit_result, which doesn't enter
  // this function.
  const MaximumLikelihoodEstimator mle{};
  // Builds the search range for parameter i and profiles it, starting from the fitted values and
  // their minimum. A finite model bound is used as it is; an infinite one is replaced by a
  // distance from the fitted value. With x = 2, an uncertainty of 3 and bounds (0, inf), the range
  // is 0 to 32.
  auto step = [&](std::size_t i) {
    const double x = fr.parameters[i];
    // The floor of 1 keeps the range open when the uncertainty is zero or tiny: 0.2 gives a
    // half-width of 10, 3 gives 30. fmax returns the other operand when one is NaN, so a NaN
    // uncertainty also gives 10, while a comparison-based maximum could let the NaN through.
    const double half = 10.0 * std::fmax(std::fabs(fr.uncertainties[i]), 1.0);
    double lo = i < bounds.size() ? bounds[i].first : -INFINITY;
    double hi = i < bounds.size() ? bounds[i].second : INFINITY;
    if (!std::isfinite(lo)) lo = x - half;
    if (!std::isfinite(hi)) hi = x + half;
    return pm.profile_ci_one(fr.parameters, i, mle, fr.nll, lo, hi, chi2_level, tol);
  };
  // An index gives a single record; None gives a list in parameter order, so callers see two
  // return shapes.
  if (one_param) return tl_py::record_dict(tl_py::unwrap(step(static_cast<std::size_t>(param_idx))));
  // A failed parameter fails the call, so that a returned list always has one record per
  // parameter.
  py::list out;
  for (std::size_t i = 0; i < dim; ++i) {
    auto ci = step(i);
    if (!ci) tl_py::raise_value_error(ci.error(), "param_idx " + std::to_string(i) + ": ");
    out.append(tl_py::record_dict(*ci));
  }
  return out;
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

constexpr const char* kQ0Doc =
    "Discovery-style `q0` and gradient w.r.t. one sample's nominal yields (main bins).\n"
    "\n"
    "This mutates the provided `HistFactoryModel` in place by overriding the specified\n"
    "sample's nominal yields before computing the profiled test statistic.\n"
    "\n"
    "Notes:\n"
    "- The overridden sample must have only multiplicative modifiers (NormFactor/NormSys/Lumi).\n"
    "- This is intended for ML/training-loop use; prefer reusing a single model instance.";

constexpr const char* kQmuDoc =
    "Upper-limit-style `q_mu` and gradient w.r.t. one sample's nominal yields (main bins).\n"
    "\n"
    "This mutates the provided `HistFactoryModel` in place by overriding the specified\n"
    "sample's nominal yields before computing the profiled test statistic.";

}  // namespace

TL_PY_ENTRY(MaximumLikelihoodEstimator, ThreeCompartmentOralPkModel) {
  tl_py::class_<PyMaximumLikelihoodEstimator> cls(
      m, "MaximumLikelihoodEstimator",
      doc("MaximumLikelihoodEstimator(*, max_iter=1000, tol=1e-6, m=0, smooth_bounds=False)",
          "Python wrapper for MaximumLikelihoodEstimator.\n\nBounded quasi-Newton maximum-likelihood fitting of any "
          "model: at most `max_iter` iterations, `tol` the gradient tolerance of the stopping rules, `m` the L-BFGS "
          "history length (0: chosen from the number of parameters), `smooth_bounds` minimises in unconstrained "
          "coordinates instead of clamping at the bounds.")
          .c_str());
  // The arguments arrive as plain Python objects, so the arg_ helpers do the conversion and can
  // name the argument at fault. A tol of 0 is allowed here, while profile_ci_py requires its own
  // tol to be above 0.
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
        // Declared first so that it is destroyed last, after the result has been built and also
        // when the call leaves by an exception. The other entry points keep the same order.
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
        // No LogFlush here, because fit_batch_body creates its own.
        return fit_batch_body(self.settings, models_or_model, datasets);
      },
      py::arg("models_or_model"), py::arg("datasets") = py::none(),
      doc("fit_batch($self, models_or_model, datasets=None)", kFitBatchMethodDoc).c_str());
  cls.def(
      "fit_toys",
      [](const PyMaximumLikelihoodEstimator& self, py::object model, py::object params, py::object n_toys,
         py::object seed) {
        tl_py::LogFlush flush;
        const HistFactoryModel& hf = histfactory_arg(model);
        const std::vector<double> p = tl_py::arg_f64_seq(params, "params");
        const std::uint64_t n = tl_py::arg_u64(n_toys, "n_toys");
        // With seed 42 and 1000 toys the seeds run from 42 to 1041, so the next run that shares no
        // seed starts at 1042 or above.
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        // Copied while the lock is still held. Once it is released, another Python thread could
        // call one of the loss methods on the same model and change its yields in place, so the
        // toys must not read the caller's object.
        HistFactoryModel copy = hf;
        auto outcomes = tl_py::without_gil([&] {
          const HistFactoryModel local = std::move(copy);
          return tl_inference::batch::fit_toys_batch(local, p, static_cast<std::size_t>(n), s, self.settings);
        });
        return tl_py::make_fit_result_list(std::move(outcomes), "Toy fit failed: ");
      },
      py::arg("model"), py::arg("params"), py::kw_only(), py::arg("n_toys") = 1000, py::arg("seed") = 42,
      doc("fit_toys($self, model, params, *, n_toys=1000, seed=42)",
          "Generate Poisson toy pseudo-experiments and fit each in parallel.\n"
          "\n"
          "Toy i uses seed + i, so runs meant to be independent need seeds at least n_toys apart.")
          .c_str());
  cls.def(
      "ranking",
      [](const PyMaximumLikelihoodEstimator& self, py::object model) {
        tl_py::LogFlush flush;
        return tl_py::ranking_rows(self.settings, histfactory_arg(model));
      },
      py::arg("model"),
      doc("ranking($self, model)",
          "Compute nuisance-parameter ranking (impact on POI).\n"
          "\n"
          "Returns a list of dicts with keys: name, delta_mu_up, delta_mu_down, pull, constraint.")
          .c_str());
  cls.def(
      "q0_like_loss_and_grad_nominal",
      [](const PyMaximumLikelihoodEstimator& self, py::object model, py::object channel, py::object sample,
         py::object nominal) {
        tl_py::LogFlush flush;
        HistFactoryModel& hf = histfactory_arg(model);
        const std::string ch = tl_py::arg_str(channel, "channel");
        const std::string smp = tl_py::arg_str(sample, "sample");
        const std::vector<double> nom = nominal_arg(nominal);
        // By the time this closure runs, hf already carries the new yields, and c and si are the
        // positions that nominal_loss resolved from the two names. The closure holds references to
        // locals, which is fine because it is called before nominal_loss returns.
        return nominal_loss(hf, ch, smp, nom, "q0_like failed: ", [&](std::size_t c, std::size_t si) {
          return tl_inference::histfactory_fit::q0_like_loss_and_grad_sample_nominal(self.settings, hf, c, si);
        });
      },
      py::arg("model"), py::kw_only(), py::arg("channel"), py::arg("sample"), py::arg("nominal"),
      doc("q0_like_loss_and_grad_nominal($self, model, *, channel, sample, nominal)", kQ0Doc).c_str());
  cls.def(
      "qmu_like_loss_and_grad_nominal",
      [](const PyMaximumLikelihoodEstimator& self, py::object model, py::object mu_test, py::object channel,
         py::object sample, py::object nominal) {
        tl_py::LogFlush flush;
        HistFactoryModel& hf = histfactory_arg(model);
        const double mu = tl_py::arg_f64(mu_test, "mu_test");
        const std::string ch = tl_py::arg_str(channel, "channel");
        const std::string smp = tl_py::arg_str(sample, "sample");
        // Refused before nominal_loss is entered, so a bad mu_test never touches the model and
        // needs no restore.
        if (!std::isfinite(mu)) throw py::value_error("mu_test must be finite");
        const std::vector<double> nom = nominal_arg(nominal);
        return nominal_loss(hf, ch, smp, nom, "qmu_like failed: ", [&](std::size_t c, std::size_t si) {
          return tl_inference::histfactory_fit::qmu_like_loss_and_grad_sample_nominal(self.settings, hf, c, si, mu);
        });
      },
      py::arg("model"), py::kw_only(), py::arg("mu_test"), py::arg("channel"), py::arg("sample"), py::arg("nominal"),
      doc("qmu_like_loss_and_grad_nominal($self, model, *, mu_test, channel, sample, nominal)", kQmuDoc).c_str());
}

TL_PY_ENTRY(fit, _read_root_histogram_bytes) {
  m.def(
      "fit",
      [](py::object model, py::object data, py::object init_pars, py::object device) {
        tl_py::LogFlush flush;
        auto d = tl_py::arg_opt_f64_seq(data, "data");
        auto init = tl_py::arg_opt_f64_seq(init_pars, "init_pars");
        const std::string dev = tl_py::arg_str(device, "device");
        if (dev == "cuda") {
          // Extracted only for its checks. Data that doesn't fit the model or a model of another
          // type gets its own error first; a valid request then ends in the message about CUDA
          // support.
          auto hf = tl_py::extract_histfactory(model, d, "Failed to set data: ");
          if (!hf) throw py::value_error("device='cuda' requires a HistFactoryModel");
          // No GPU backend is built.
          tl_py::raise_value_error(
              tl_core::Error::computation("CUDA support not compiled in. Build with --features cuda"),
              "GPU fit failed: ");
        }
        // The module-level function has no settings arguments, so it uses a default-constructed
        // estimator; from there on it shares fit_body with the method.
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

TL_PY_ENTRY(map_fit, fit) {
  m.def(
      "map_fit",
      [](py::object posterior) {
        tl_py::LogFlush flush;
        if (!py::isinstance<tl_py::PyPosterior>(posterior)) throw py::value_error("map_fit expects a Posterior");
        const auto& p = tl_py::cast_initialised<tl_py::PyPosterior>(posterior);
        // The model and, on the next line, the priors are copied with the lock held, so the fit
        // works on its own data while other threads may use the Posterior. Both copies are then
        // consumed: fit_map is called on an rvalue, so the closure can run only once.
        PosteriorModel model = p.model.clone();
        std::vector<tl_inference::posterior::Prior> priors = p.priors;
        auto r = tl_py::without_gil(
            [&] { return std::move(model).fit_map(MaximumLikelihoodEstimator{}, std::move(priors)); });
        return tl_py::make_fit_result(tl_py::unwrap(std::move(r), "MAP fit failed: "));
      },
      py::arg("posterior"),
      doc("map_fit(posterior)", "Convenience wrapper: fit a Posterior (MAP) by minimizing negative log-posterior.")
          .c_str());
}

TL_PY_ENTRY(fit_batch, map_fit) {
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

TL_PY_ENTRY(profile_ci_py, fault_tree_mc_ce_is) {
  m.def(
      "profile_ci_py",
      [](py::object model, py::object fit_result, py::object param_idx, py::object chi2_level, py::object tol) {
        tl_py::LogFlush flush;
        return profile_ci_body(model, fit_result, param_idx, chi2_level, tol);
      },
      py::arg("model"), py::arg("fit_result"), py::kw_only(), py::arg("param_idx") = py::none(),
      py::arg("chi2_level") = 3.841, py::arg("tol") = 1e-4,
      doc("profile_ci_py(model, fit_result, *, param_idx=None, chi2_level=3.841, tol=1e-4)",
          "Profile likelihood CI for any posterior model.")
          .c_str());
}

TL_PY_ENTRY(map_estimate, simulate_trial) {
  m.def(
      "map_estimate",
      [](py::object model, py::object priors_, py::object max_iter, py::object tol, py::object compute_se,
         py::object init_) {
        tl_py::LogFlush flush;
        // A string would pass the sequence test, so it is refused by name, as in arg_bounds.
        if (PyUnicode_Check(priors_.ptr()) || !PySequence_Check(priors_.ptr())) {
          tl_py::raise_type_error(std::string("argument 'priors': '") + Py_TYPE(priors_.ptr())->tp_name +
                                  "' object cannot be converted to 'sequence'");
        }
        std::vector<tl_inference::posterior::Prior> priors;
        for (const py::object item : py::reinterpret_borrow<py::sequence>(priors_)) {
          const py::tuple t = tl_py::arg_tuple(item, "priors", 2);
          // Each pair becomes one normal prior, with its two numbers passed in the order given.
          // The order of the list is kept.
          priors.push_back(
              tl_inference::posterior::Prior::normal(tl_py::arg_f64(t[0], "priors"), tl_py::arg_f64(t[1], "priors")));
        }
        tl_inference::posterior::MapConfig config;
        config.max_iter = tl_py::arg_u64(max_iter, "max_iter");
        config.tol = tl_py::arg_f64(tol, "tol");
        config.compute_se = tl_py::arg_bool(compute_se, "compute_se");
        config.init = tl_py::arg_opt_f64_seq(init_, "init");
        // These two are fixed here and have no Python argument, unlike the four fields above them.
        // Changing them alters the result for every caller of map_estimate.
        config.m = 20;
        config.compute_shrinkage = true;
        PosteriorModel pm = tl_py::extract_posterior_model(model);
        // The priors are moved out, so the closure may run only once. config is only borrowed, and
        // it outlives the call because it is a local of the enclosing function.
        auto r = tl_py::without_gil([&] {
          const PosteriorModel local = std::move(pm);
          return local.run_map_estimate(std::move(priors), config);
        });
        const auto res = tl_py::unwrap(std::move(r), "MAP estimation failed: ");
        // Converted after the lock is back, since building the dict creates Python objects.
        return tl_py::record_dict(res);
      },
      py::arg("model"), py::arg("priors"), py::kw_only(), py::arg("max_iter") = 1000, py::arg("tol") = 1e-8,
      py::arg("compute_se") = true, py::arg("init") = py::none(),
      doc("map_estimate(model, priors, *, max_iter=1000, tol=1e-8, compute_se=True, init=None)",
          "The maximum a posteriori estimate of `model` under `priors` (one prior per parameter, as `Posterior` takes "
          "them), from `init` or the model's initial values, at most `max_iter` iterations with tolerance `tol`; with "
          "`compute_se` the standard errors from the inverted Hessian of the negative log posterior.")
          .c_str());
}
