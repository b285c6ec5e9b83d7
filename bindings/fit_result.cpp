// Read-only Python classes presenting full and minimum-only fit results.
#include "helpers/fit_result.hpp"

#include <pybind11/stl.h>

#include "helpers/convert.hpp"
#include "helpers/init_guard.hpp"
#include "helpers/registry.hpp"

namespace py = pybind11;

namespace tl_py {

// The result comes in by value and is moved on, first into the wrapper and then by pybind11 into
// the new instance, so a caller handing over a temporary avoids copying it. The cast works only
// once the wrapper class is registered, which the entry further down does.
py::object make_fit_result(tl_core::FitResult r) { return py::cast(PyFitResult{std::move(r)}); }

// Wraps the bare optimizer result in a class of its own, so Python code can tell a minimum-only
// fit from a full one with isinstance.
py::object make_fit_minimum_result(tl_inference::optimizer::OptimizationResult r) {
  return py::cast(PyFitMinimumResult{std::move(r)});
}

// All or nothing: the first pass looks for errors before anything is moved or any Python object is
// built. With outcomes ok, error A, error B, the caller gets error A behind the prefix and no
// partial list; an empty vector gives an empty list.
py::list make_fit_result_list(std::vector<tl_core::Result<tl_core::FitResult>>&& outcomes, const char* prefix) {
  for (auto& o : outcomes)
    if (!o) raise_value_error(o.error(), prefix);
  // A list created with a size starts with null slots, so it must not reach other Python code
  // before the loop below has filled each of them.
  py::list out(outcomes.size());
  for (std::size_t k = 0; k < outcomes.size(); ++k) out[k] = make_fit_result(std::move(*outcomes[k]));
  return out;
}

// Same contract as the overload above, for results that already sit in a box. Both overloads must
// keep checking errors first, because dereferencing a failed outcome in the second loop would be
// invalid.
py::list make_fit_result_list(std::vector<tl_core::Result<BoxedFitResult>>&& outcomes, const char* prefix) {
  for (auto& o : outcomes)
    if (!o) raise_value_error(o.error(), prefix);
  py::list out(outcomes.size());
  // PyList_SET_ITEM takes over the reference that release() gives up, so no count is adjusted
  // here. It also does not drop a previous item, which is correct only because the slots are new
  // and written once. If a cast throws midway, the list is destroyed with its remaining null
  // slots, which list deallocation accepts.
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    // The instance takes the box over: no copy or move of the result itself.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(k), py::cast(std::move(*outcomes[k])).release().ptr());
  }
  return out;
}

}  // namespace tl_py

using tl_py::PyFitMinimumResult;
using tl_py::PyFitResult;

namespace {
// Shared by both classes below, so the help text of an alias reads the same on either result.
constexpr const char* kBestfitDoc = "Alias: `bestfit` (pyhf-style).";
constexpr const char* kTwiceNllDoc = "Alias: `twice_nll = 2 * nll` (pyhf-style).";
constexpr const char* kSuccessDoc = "Alias: `success` (pyhf-style).";
}  // namespace

// The getters read the wrapped result in place, and those using py::cast build a new Python value
// on every read. Editing a returned value therefore leaves the stored fit unchanged, and a loop
// should keep it in a local. Aliases read the same field as their main property and cannot drift
// from it: an nll of 12.5 gives a twice_nll of 25.0. A fit with 20 iterations and 35 objective
// evaluations reports n_evaluations as 20, not 35.
TL_PY_ENTRY(FitResult, MaximumLikelihoodEstimator) {
  // This doc string lists the attributes by hand, so adding or renaming a property below means
  // editing it as well.
  tl_py::class_<PyFitResult>(
      m, "FitResult",
      "Python wrapper for FitResult.\n\nThe outcome of a maximum-likelihood fit: `parameters` (alias `bestfit`), "
      "`uncertainties` (square roots of the diagonal of the inverted Hessian), `nll` and `twice_nll`, `converged` "
      "(alias `success`), `n_iter`, `n_fev`, `n_gev`, `n_evaluations`, `termination_reason`, `final_grad_norm`, "
      "`initial_nll`, `n_active_bounds`, `edm` (estimated distance to the minimum) and `warnings`.")
      .def_property_readonly(
          "parameters", [](const PyFitResult& s) { return py::cast(s.r.parameters); },
          "Fitted parameter values, in the model's parameter order.")
      .def_property_readonly(
          "uncertainties", [](const PyFitResult& s) { return py::cast(s.r.uncertainties); },
          "Standard errors: square roots of the diagonal of the inverted Hessian of the NLL.")
      .def_property_readonly(
          "nll", [](const PyFitResult& s) { return s.r.nll; }, "Negative log-likelihood at the fitted parameters.")
      .def_property_readonly(
          "converged", [](const PyFitResult& s) { return s.r.converged; },
          "True when the fit stopped at a point that satisfies the optimizer's first-order condition.")
      .def_property_readonly(
          "n_iter", [](const PyFitResult& s) { return s.r.n_iter; }, "Optimizer iterations.")
      .def_property_readonly(
          "n_fev", [](const PyFitResult& s) { return s.r.n_fev; }, "Objective evaluations.")
      .def_property_readonly(
          "n_gev", [](const PyFitResult& s) { return s.r.n_gev; }, "Gradient evaluations.")
      .def_property_readonly(
          "termination_reason", [](const PyFitResult& s) { return s.r.termination_reason; },
          "Why the optimizer stopped, in words.")
      .def_property_readonly(
          "final_grad_norm", [](const PyFitResult& s) { return s.r.final_grad_norm; },
          "Norm of the (projected) gradient at the fitted parameters.")
      .def_property_readonly(
          "initial_nll", [](const PyFitResult& s) { return s.r.initial_nll; },
          "Negative log-likelihood at the starting point.")
      .def_property_readonly(
          "n_active_bounds", [](const PyFitResult& s) { return s.r.n_active_bounds; },
          "Number of parameters that ended on a bound.")
      .def_property_readonly(
          "edm", [](const PyFitResult& s) { return s.r.edm; }, "Estimated distance to the minimum, g^T H^{-1} g.")
      .def_property_readonly(
          "warnings", [](const PyFitResult& s) { return py::cast(s.r.warnings); },
          "Warnings of the fit and its covariance step (e.g. a singular Hessian, separation).")
      .def_property_readonly(
          "bestfit", [](const PyFitResult& s) { return py::cast(s.r.parameters); }, kBestfitDoc)
      .def_property_readonly(
          "twice_nll", [](const PyFitResult& s) { return 2.0 * s.r.nll; }, kTwiceNllDoc)
      .def_property_readonly(
          "success", [](const PyFitResult& s) { return s.r.converged; }, kSuccessDoc)
      .def_property_readonly(
          "n_evaluations", [](const PyFitResult& s) { return s.r.n_iter; },
          "Back-compatibility alias: historically held the optimizer's iteration count; equals `n_iter`.");
}

// The optimizer's own field names are mapped to those of the full result: x becomes parameters,
// fval becomes nll and initial_cost becomes initial_nll. Code that reads only the shared names
// works with both classes. Reading uncertainties, warnings or termination_reason here raises
// AttributeError; the stop reason is under message instead.
TL_PY_ENTRY(FitMinimumResult, FitResult) {
  tl_py::class_<PyFitMinimumResult>(
      m, "FitMinimumResult",
      "Python wrapper for OptimizationResult (fast-path: no covariance/Hessian).\n\nThe minimum of a fit without the "
      "covariance step: parameters, the objective value and the optimizer's counts and message.")
      .def_property_readonly(
          "parameters", [](const PyFitMinimumResult& s) { return py::cast(s.r.x); },
          "Fitted parameter values, in the model's parameter order.")
      .def_property_readonly(
          "nll", [](const PyFitMinimumResult& s) { return s.r.fval; },
          "Objective value at the minimum (NLL for likelihood models).")
      .def_property_readonly(
          "converged", [](const PyFitMinimumResult& s) { return s.r.converged; },
          "True when the fit stopped at a point that satisfies the optimizer's first-order condition.")
      .def_property_readonly(
          "n_iter", [](const PyFitMinimumResult& s) { return s.r.n_iter; }, "Optimizer iterations.")
      .def_property_readonly(
          "n_fev", [](const PyFitMinimumResult& s) { return s.r.n_fev; }, "Objective evaluations.")
      .def_property_readonly(
          "n_gev", [](const PyFitMinimumResult& s) { return s.r.n_gev; }, "Gradient evaluations.")
      .def_property_readonly(
          "message", [](const PyFitMinimumResult& s) { return s.r.message; }, "Termination message from the optimizer.")
      .def_property_readonly(
          "initial_nll", [](const PyFitMinimumResult& s) { return s.r.initial_cost; },
          "Objective value at the initial point (before optimisation).")
      .def_property_readonly(
          "final_gradient",
          [](const PyFitMinimumResult& s) -> py::object {
            // The gradient is optional and has to be tested before it is dereferenced. The lambda
            // spells out its return type because the two returns have different types, which
            // deduction would reject.
            if (!s.r.final_gradient) return py::none();
            return py::cast(*s.r.final_gradient);
          },
          "Final gradient vector (None for gradient-free paths).")
      .def_property_readonly(
          "edm", [](const PyFitMinimumResult& s) { return s.r.edm; },
          "Estimated Distance to Minimum (EDM = g^T H^{-1} g). NaN if unavailable.")
      .def_property_readonly(
          "bestfit", [](const PyFitMinimumResult& s) { return py::cast(s.r.x); }, kBestfitDoc)
      .def_property_readonly(
          "twice_nll", [](const PyFitMinimumResult& s) { return 2.0 * s.r.fval; }, kTwiceNllDoc)
      .def_property_readonly("success", [](const PyFitMinimumResult& s) { return s.r.converged; }, kSuccessDoc);
}
