// The Python survival model classes: the three right-censored parametric models, the four
// interval-censored models and the Cox model.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/survival/cox.hpp"
#include "inference/survival/interval.hpp"
#include "inference/survival/parametric.hpp"
#include "model_ops.hpp"
#include "survival_args.hpp"

namespace py = pybind11;

namespace {

namespace sv = tl_inference::survival;
namespace args = tl_py::survival_args;
using tl_py::doc;

// The wrappers are aggregates around one core model, so Py{...} fills the field directly.
// def_survival_methods reaches it by the name model, which a wrapper using that template has to
// keep.
struct PyExponentialSurvivalModel {
  sv::ExponentialSurvivalModel model;
};
struct PyWeibullSurvivalModel {
  sv::WeibullSurvivalModel model;
};
struct PyLogNormalAftModel {
  sv::LogNormalAftModel model;
};
struct PyIntervalCensoredExponentialModel {
  sv::IntervalCensoredExponentialModel model;
};
struct PyIntervalCensoredWeibullModel {
  sv::IntervalCensoredWeibullModel model;
};
struct PyIntervalCensoredLogNormalModel {
  sv::IntervalCensoredLogNormalModel model;
};
struct PyIntervalCensoredWeibullAftModel {
  sv::IntervalCensoredWeibullAftModel model;
};
struct PyCoxPhModel {
  sv::CoxPhModel model;
};

// dim, nll, grad_nll, suggested_init, parameter_names, suggested_bounds: the method surface of
// the parametric classes, in this order.
template <class Cls>
void def_survival_methods(Cls& cls) {
  using PyClass = typename Cls::type;
  // doc() yields a temporary whose c_str() pointer is valid until the end of this statement, so it
  // must stay inside the call to def.
  cls.def("dim", [](const PyClass& s) { return s.model.dim(); }, doc("dim($self)", tl_py::model_doc::dim).c_str());
  cls.def(
      "nll",
      [](const PyClass& s, py::object params) {
        const std::vector<double> x = tl_py::arg_params(params);
        auto r = s.model.nll(x);
        // The error branch has to leave by exception: the next line dereferences r, which holds a
        // value only on success. The prefix tells a failed likelihood apart from a failed
        // gradient.
        if (!r) tl_py::raise_value_error(r.error(), "NLL computation failed: ");
        return *r;
      },
      py::arg("params"), doc("nll($self, params)", tl_py::model_doc::nll).c_str());
  cls.def(
      "grad_nll",
      [](const PyClass& s, py::object params) {
        const std::vector<double> x = tl_py::arg_params(params);
        // Sized by the model, not by the length of params, because grad_nll writes its result into
        // this buffer; with a dim() of 2 it starts as [0.0, 0.0].
        std::vector<double> g(s.model.dim(), 0.0);
        auto r = s.model.grad_nll(x, g);
        if (!r) tl_py::raise_value_error(r.error(), "Gradient computation failed: ");
        return py::cast(g);
      },
      py::arg("params"), doc("grad_nll($self, params)", tl_py::model_doc::grad_nll).c_str());
  cls.def(
      "suggested_init", [](const PyClass& s) { return py::cast(s.model.parameter_init()); },
      doc("suggested_init($self)", tl_py::model_doc::suggested_init).c_str());
  cls.def(
      "parameter_names", [](const PyClass& s) { return py::cast(s.model.parameter_names()); },
      doc("parameter_names($self)", tl_py::model_doc::parameter_names).c_str());
  cls.def(
      "suggested_bounds", [](const PyClass& s) { return tl_py::bounds_to_py(s.model.parameter_bounds()); },
      doc("suggested_bounds($self)", tl_py::model_doc::suggested_bounds).c_str());
}

// Py is the wrapper struct and M the core model it holds; the two must match, since the value from
// M::create initialises Py's field. The exponential, Weibull and log-normal entries below
// instantiate it.
template <class Py, class M>
void def_right_censored(py::module_& m, const char* name, const std::string& docstring) {
  tl_py::class_<Py> cls(m, name, doc(std::string(name) + "(times, events)", docstring).c_str());
  cls.def(py::init([](py::object times, py::object events) {
            const std::vector<double> t = args::times(times, "times");
            const std::vector<std::uint8_t> e = args::flags(events, "events");
            // create can fail, and unwrap takes the model out of its result, so a wrapper exists
            // only around a model that was built.
            return Py{tl_py::unwrap(M::create(t, e))};
          }),
          py::arg("times"), py::arg("events"), doc("__init__(self, times, events)").c_str());
  def_survival_methods(cls);
}

// Interval counterpart of def_right_censored for the models without covariates; the one with
// covariates registers itself, because its constructor takes a fourth argument.
template <class Py, class M>
void def_interval_censored(py::module_& m, const char* name, const std::string& docstring) {
  tl_py::class_<Py> cls(m, name, doc(std::string(name) + "(time_lower, time_upper, censor_type)", docstring).c_str());
  cls.def(py::init([](py::object time_lower, py::object time_upper, py::object censor_type) {
            const std::vector<double> lo = args::times(time_lower, "time_lower");
            const std::vector<double> hi = args::times(time_upper, "time_upper");
            // Two steps: censor_texts reads the Python argument as strings, then parse_kinds turns
            // them into the kinds that create takes. Both run after the two time columns, so an
            // unreadable time column is reported ahead of a bad censor text.
            const auto kinds = args::parse_kinds(args::censor_texts(censor_type, "censor_type"));
            return Py{tl_py::unwrap(M::create(lo, hi, kinds))};
          }),
          py::arg("time_lower"), py::arg("time_upper"), py::arg("censor_type"),
          doc("__init__(self, time_lower, time_upper, censor_type)").c_str());
  def_survival_methods(cls);
}

}  // namespace

// Both macro lists cover the same eight models and have to stay in step. The first pairs the
// wrapper type with its core model; the second takes the Python class name, without the Py prefix.
// They stand outside the anonymous namespace that holds the wrappers.
TL_PY_BORROW_MODEL(PyExponentialSurvivalModel, sv::ExponentialSurvivalModel)
TL_PY_BORROW_MODEL(PyWeibullSurvivalModel, sv::WeibullSurvivalModel)
TL_PY_BORROW_MODEL(PyLogNormalAftModel, sv::LogNormalAftModel)
TL_PY_BORROW_MODEL(PyCoxPhModel, sv::CoxPhModel)
TL_PY_BORROW_MODEL(PyIntervalCensoredWeibullModel, sv::IntervalCensoredWeibullModel)
TL_PY_BORROW_MODEL(PyIntervalCensoredWeibullAftModel, sv::IntervalCensoredWeibullAftModel)
TL_PY_BORROW_MODEL(PyIntervalCensoredExponentialModel, sv::IntervalCensoredExponentialModel)
TL_PY_BORROW_MODEL(PyIntervalCensoredLogNormalModel, sv::IntervalCensoredLogNormalModel)

TL_PY_MODEL_OPS(ExponentialSurvivalModel, sv::ExponentialSurvivalModel)
TL_PY_MODEL_OPS(WeibullSurvivalModel, sv::WeibullSurvivalModel)
TL_PY_MODEL_OPS(LogNormalAftModel, sv::LogNormalAftModel)
TL_PY_MODEL_OPS(CoxPhModel, sv::CoxPhModel)
TL_PY_MODEL_OPS(IntervalCensoredWeibullModel, sv::IntervalCensoredWeibullModel)
TL_PY_MODEL_OPS(IntervalCensoredWeibullAftModel, sv::IntervalCensoredWeibullAftModel)
TL_PY_MODEL_OPS(IntervalCensoredExponentialModel, sv::IntervalCensoredExponentialModel)
TL_PY_MODEL_OPS(IntervalCensoredLogNormalModel, sv::IntervalCensoredLogNormalModel)

TL_PY_ENTRY(ExponentialSurvivalModel, LmmMarginalModel) {
  def_right_censored<PyExponentialSurvivalModel, sv::ExponentialSurvivalModel>(
      m, "ExponentialSurvivalModel",
      "Python wrapper for `ExponentialSurvivalModel` (right-censoring).\n\nExponential survival times with rate λ = "
      "exp(log_rate); `times` and `events` (True or 1 = event, else right-censored).");
}

// Both parameters are logs, so any real value gives a positive shape and scale. At log_k = 0 the
// shape is 1 and S(t) = exp(-t/λ), the exponential model with log_rate = -log_lambda.
TL_PY_ENTRY(WeibullSurvivalModel, ExponentialSurvivalModel) {
  def_right_censored<PyWeibullSurvivalModel, sv::WeibullSurvivalModel>(
      m, "WeibullSurvivalModel",
      "Python wrapper for `WeibullSurvivalModel` (right-censoring).\n\nWeibull survival S(t) = exp(−(t/λ)^k) with "
      "shape k = exp(log_k) and scale λ = exp(log_lambda), in the units of `times`; `events` True or 1 = event, else "
      "right-censored.");
}

// With mu = 0 and log_sigma = 0, σ is 1 and the median time is exp(0) = 1, so S(1) = 0.5.
TL_PY_ENTRY(LogNormalAftModel, WeibullSurvivalModel) {
  def_right_censored<PyLogNormalAftModel, sv::LogNormalAftModel>(
      m, "LogNormalAftModel",
      "Python wrapper for `LogNormalAftModel` (right-censoring).\n\nLog-normal accelerated failure time: log T ~ "
      "Normal(mu, σ) with σ = exp(log_sigma); `events` True or 1 = event, else right-censored.");
}

// Written out instead of using def_right_censored because the constructor also takes covariates
// and a tie policy. There is no intercept since a constant would cancel from the partial
// likelihood; a beta of 0.693 about doubles the hazard per unit of its covariate.
TL_PY_ENTRY(CoxPhModel, LogNormalAftModel) {
  tl_py::class_<PyCoxPhModel> cls(
      m, "CoxPhModel",
      doc("CoxPhModel(times, events, x, *, ties=\"efron\")",
          "Python wrapper for `CoxPhModel` (partial likelihood; right-censoring).\n\nCox proportional hazards: `times` "
          "(floats), `events` (True or 1 = event observed), `x` the n × p covariates (no intercept). `ties` is "
          "\"efron\" (default) or \"breslow\". Parameters \"beta{}\" are log hazard ratios; the NLL is the negative "
          "log partial likelihood.")
          .c_str());
  cls.def(py::init([](py::object times, py::object events, py::object x, py::object ties) {
            const std::vector<double> t = args::times(times, "times");
            const std::vector<std::uint8_t> e = args::flags(events, "events");
            // Kept as a named local because its view() is handed to create below, and the matrix
            // has to live through that call.
            const auto xm = tl_py::arg_matrix(x, "x");
            std::string policy = tl_py::arg_str(ties, "ties");
            // Lowercases ASCII letters only, whatever the locale: 'E' is 69, and 69 - 65 + 97 =
            // 101 is 'e', so "EFRON" matches "efron". Other bytes stay as they are, and blanks are
            // not trimmed here.
            for (char& ch : policy)
              if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            // Left unset because each branch below either assigns it or throws.
            sv::CoxTies mode;
            if (policy == "efron") {
              mode = sv::CoxTies::Efron;
            } else if (policy == "breslow") {
              mode = sv::CoxTies::Breslow;
            } else {
              // Reached only after times, events and x have been converted, so an unreadable array
              // is reported before a bad policy.
              throw py::value_error("Invalid ties policy: expected 'efron' or 'breslow'");
            }
            return PyCoxPhModel{tl_py::unwrap(sv::CoxPhModel::create(t, e, xm.view(), mode))};
          }),
          py::arg("times"), py::arg("events"), py::arg("x"), py::kw_only(), py::arg("ties") = "efron",
          doc("__init__(self, times, events, x, *, ties=\"efron\")").c_str());
  // Cox takes its methods from def_model_methods, so a change to def_survival_methods does not
  // reach it.
  tl_py::def_model_methods(cls);
}

// The second argument of each entry here names the entry before it, so the classes form one chain;
// putting a class in the middle means changing the following entry's argument as well.
TL_PY_ENTRY(IntervalCensoredWeibullModel, CoxPhModel) {
  def_interval_censored<PyIntervalCensoredWeibullModel, sv::IntervalCensoredWeibullModel>(
      m, "IntervalCensoredWeibullModel",
      "Python wrapper for `IntervalCensoredWeibullModel`.\n\nWeibull times (shape exp(log_k), scale exp(log_lambda)) "
      "observed as intervals: row i has `time_lower[i]`, `time_upper[i]` and `censor_type[i]`, one of \"exact\", "
      "\"right\", \"left\" or \"interval\".");
}

TL_PY_ENTRY(IntervalCensoredWeibullAftModel, IntervalCensoredWeibullModel) {
  tl_py::class_<PyIntervalCensoredWeibullAftModel> cls(
      m, "IntervalCensoredWeibullAftModel",
      doc("IntervalCensoredWeibullAftModel(time_lower, time_upper, censor_type, covariates)",
          "Python wrapper for `IntervalCensoredWeibullAftModel`.\n\nWeibull accelerated failure time on "
          "interval-censored rows (`time_lower`, `time_upper`, `censor_type` as for `IntervalCensoredWeibullModel`) "
          "with the n × p `covariates`: shape exp(log_k), log scale linear in the covariates (\"beta{}\").")
          .c_str());
  cls.def(py::init([](py::object time_lower, py::object time_upper, py::object censor_type, py::object covariates) {
            const std::vector<double> lo = args::times(time_lower, "time_lower");
            const std::vector<double> hi = args::times(time_upper, "time_upper");
            // The texts are read here but parsed only after the covariates are converted, so an
            // unreadable matrix is reported before an unknown censor word; def_interval_censored
            // does both steps at once.
            const std::vector<std::string> texts = args::censor_texts(censor_type, "censor_type");
            const auto xm = tl_py::arg_matrix(covariates, "covariates");
            const auto kinds = args::parse_kinds(texts);
            const tl_core::RowMajorView x = xm.view();
            // Refused before the rows are checked, and without the error kind.
            if (auto rect = tl_core::check_rectangular(x, "covariates"); !rect) {
              // Only the message text goes into the ValueError, and the throw keeps a matrix that
              // fails this check from reaching create.
              throw py::value_error(rect.error().message());
            }
            return PyIntervalCensoredWeibullAftModel{
                tl_py::unwrap(sv::IntervalCensoredWeibullAftModel::create(lo, hi, kinds, x))};
          }),
          py::arg("time_lower"), py::arg("time_upper"), py::arg("censor_type"), py::arg("covariates"),
          doc("__init__(self, time_lower, time_upper, censor_type, covariates)").c_str());
  def_survival_methods(cls);
}

TL_PY_ENTRY(IntervalCensoredExponentialModel, IntervalCensoredWeibullAftModel) {
  def_interval_censored<PyIntervalCensoredExponentialModel, sv::IntervalCensoredExponentialModel>(
      m, "IntervalCensoredExponentialModel",
      "Python wrapper for `IntervalCensoredExponentialModel`.\n\nExponential times with rate exp(log_rate) observed as "
      "intervals (`time_lower`, `time_upper`, `censor_type` one of \"exact\", \"right\", \"left\", \"interval\").");
}

// log T has standard deviation exp(log_sigma): log_sigma = 0 gives 1, and log_sigma = -0.693 gives
// about 0.5.
TL_PY_ENTRY(IntervalCensoredLogNormalModel, IntervalCensoredExponentialModel) {
  def_interval_censored<PyIntervalCensoredLogNormalModel, sv::IntervalCensoredLogNormalModel>(
      m, "IntervalCensoredLogNormalModel",
      "Python wrapper for `IntervalCensoredLogNormalModel`.\n\nLog-normal times (log T ~ Normal(mu, exp(log_sigma))) "
      "observed as intervals (`time_lower`, `time_upper`, `censor_type` one of \"exact\", \"right\", \"left\", "
      "\"interval\").");
}
