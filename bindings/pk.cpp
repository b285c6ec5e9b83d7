// The Python PK model classes (single-subject compartment models and the population
// one-compartment model) and the ODE PK functions.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/pk/compartment.hpp"
#include "inference/pk/nlme.hpp"
#include "inference/pk/ode_pk.hpp"
#include "model_methods.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

namespace pk = tl_inference::pk;
namespace ode_pk = tl_inference::ode_pk;
using tl_py::doc;

// The wrapper structs each hold one core model by value, so a Python instance owns its model
// outright. Being plain aggregates, they can be filled with PyClass{...} straight from a factory's
// result. The field has to stay named `model`, because def_predict reads it without knowing the
// concrete type.
struct PyOneCompartmentOralPkModel {
  pk::OneCompartmentOralPkModel model;
};
struct PyTwoCompartmentIvPkModel {
  pk::TwoCompartmentIvPkModel model;
};
struct PyTwoCompartmentOralPkModel {
  pk::TwoCompartmentOralPkModel model;
};
struct PyThreeCompartmentIvPkModel {
  pk::ThreeCompartmentIvPkModel model;
};
struct PyThreeCompartmentOralPkModel {
  pk::ThreeCompartmentOralPkModel model;
};
// Unlike the other wrappers, this one never goes through build or def_predict: its constructor
// takes two more arguments, and no predict method is bound for it.
struct PyOneCompartmentOralPkNlmeModel {
  pk::OneCompartmentOralPkNlmeModel model;
};

// A parser's or a check's refusal: ValueError with the message alone.
template <class T>
T plain(tl_core::Result<T>&& r) {
  // Takes the result as an rvalue and moves the value out, so callers pass the parser's return
  // value directly. The throw leaves the calling function at once, which means a refused name
  // stops construction before any model exists.
  if (!r) throw py::value_error(r.error().message());
  return std::move(*r);
}

// Only None counts as absent. A passed 0.0 comes back as a present value, so the core can tell
// "lloq not given" from "lloq given as 0".
std::optional<double> arg_opt_f64(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_f64(obj, name);
}

// Accepts a list or a tuple only. A str is iterable in Python too, so without the type test "abc"
// could be read as the three items "a", "b" and "c". Generators and other iterables are refused as
// well, while an empty list gives an empty vector.
std::vector<std::string> arg_str_seq(py::handle obj, const char* name) {
  if (py::isinstance<py::str>(obj) || !(py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj))) {
    tl_py::raise_type_error(std::string(name) + " must be a list of str");
  }
  std::vector<std::string> out;
  // Items are converted under the name of the whole argument, and the first bad one ends the loop.
  for (py::handle item : obj) out.push_back(tl_py::arg_str(item, name));
  return out;
}

// Works on any pybind11 class_ whose wrapped struct has a `model` with predict; the wrapped type
// is recovered from Cls::type, so callers need no explicit template argument. A refused parameter
// vector surfaces through plain as a ValueError.
template <class Cls>
void def_predict(Cls& cls) {
  using PyClass = typename Cls::type;
  cls.def(
      "predict",
      [](const PyClass& s, py::object params) {
        const std::vector<double> x = tl_py::arg_f64_seq(params, "params");
        return py::cast(plain(s.model.predict(x)));
      },
      py::arg("params"),
      doc("predict($self, params)",
          "Predicted concentrations at the model's observation times for the parameters `params` (in parameter_names() "
          "order).")
          .c_str());
}

// The constructor shared by the single-subject classes. kParsed: the error model comes from
// error_model/sigma/sigma_add (else Additive with sigma).
template <class PyClass, class M, bool kParsed>
PyClass build(py::object times, py::object y, py::object dose, py::object bioavailability, py::object error_model,
              py::object sigma, py::object sigma_add, py::object lloq, py::object lloq_policy) {
  // All Python arguments are converted first, in signature order, and names are parsed only
  // afterwards. This fixes which error is seen when several arguments are bad: an unknown
  // `error_model` string together with an `lloq` of the wrong type reports `lloq`, because
  // parse_error_model runs after every conversion. Keep new arguments in this order.
  std::vector<double> t = tl_py::arg_f64_seq(times, "times");
  std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
  const double d = tl_py::arg_f64(dose, "dose");
  // For an IV model the argument is not converted at all and the fraction is 1.0. def_iv_class
  // relies on this, since it passes None here.
  const double f = M::kOral ? tl_py::arg_f64(bioavailability, "bioavailability") : 1.0;
  // With kParsed false the caller passes None for `error_model` and `sigma_add`. Neither is
  // touched, and the empty name is never parsed because the additive branch below is taken.
  std::string em_name = kParsed ? tl_py::arg_str(error_model, "error_model") : std::string();
  const double sg = tl_py::arg_f64(sigma, "sigma");
  const std::optional<double> sa = kParsed ? arg_opt_f64(sigma_add, "sigma_add") : std::nullopt;
  const std::optional<double> lq = arg_opt_f64(lloq, "lloq");
  const std::string policy_name = tl_py::arg_str(lloq_policy, "lloq_policy");
  // `sigma_add` is handed over as an optional, so the parser can see whether it was supplied and
  // judge that against the chosen error model.
  const pk::ErrorModel em = kParsed ? plain(pk::parse_error_model(em_name, sg, sa)) : pk::ErrorModel::additive(sg);
  const pk::LloqPolicy policy = plain(pk::parse_lloq_policy(policy_name));
  // The two vectors are moved into the factory and must not be read after this line. A refusal
  // from create becomes a Python exception in unwrap, so no half-built wrapper is returned.
  return PyClass{tl_py::unwrap(M::create(std::move(t), std::move(yv), d, f, em, lq, policy))};
}

// Registers an oral model whose error model can be chosen by name. PyClass is the wrapper struct
// and M the core model inside it; M::kOral must be true, or build would silently ignore the
// bioavailability that Python passes.
template <class PyClass, class M>
void def_oral_class(py::module_& m, const char* name, const char* sentence) {
  // The defaults appear in this signature text, in the py::arg list and in the __init__ text. Only
  // the py::arg values take effect, so a changed default has to be edited in all three places.
  const std::string sig = std::string(name) +
                          "(times, y, *, dose, bioavailability=1.0, error_model=\"additive\", sigma=0.05, "
                          "sigma_add=None, lloq=None, lloq_policy=\"censored\")";
  tl_py::class_<PyClass> cls(m, name, doc(sig, sentence).c_str());
  // pybind11 matches py::arg entries to lambda parameters by position, so the two lists must keep
  // the same order and length. Python callers see the py::arg names: the parameter `f` is
  // `bioavailability` and `policy` is `lloq_policy`. Everything after kw_only must be passed by
  // keyword.
  cls.def(py::init([](py::object times, py::object y, py::object dose, py::object f, py::object error_model,
                      py::object sigma, py::object sigma_add, py::object lloq, py::object policy) {
            return build<PyClass, M, true>(times, y, dose, f, error_model, sigma, sigma_add, lloq, policy);
          }),
          py::arg("times"), py::arg("y"), py::kw_only(), py::arg("dose"), py::arg("bioavailability") = 1.0,
          py::arg("error_model") = "additive", py::arg("sigma") = 0.05, py::arg("sigma_add") = py::none(),
          py::arg("lloq") = py::none(), py::arg("lloq_policy") = "censored",
          doc("__init__(self, times, y, *, dose, bioavailability=1.0, error_model=\"additive\", sigma=0.05, "
              "sigma_add=None, lloq=None, lloq_policy=\"censored\")")
              .c_str());
  // The two strings are the error prefixes for the shared likelihood and gradient methods.
  tl_py::def_core_model_methods(cls, "NLL computation failed: ", "Gradient computation failed: ");
  def_predict(cls);
}

// The IV counterpart of def_oral_class. It offers no `bioavailability` keyword, so passing one
// fails in pybind11's argument matching with a TypeError before build is reached.
template <class PyClass, class M>
void def_iv_class(py::module_& m, const char* name, const char* sentence) {
  const std::string sig = std::string(name) +
                          "(times, y, *, dose, error_model=\"additive\", sigma=0.05, sigma_add=None, lloq=None, "
                          "lloq_policy=\"censored\")";
  tl_py::class_<PyClass> cls(m, name, doc(sig, sentence).c_str());
  cls.def(py::init([](py::object times, py::object y, py::object dose, py::object error_model, py::object sigma,
                      py::object sigma_add, py::object lloq, py::object policy) {
            // None fills the bioavailability slot of build. This works only while M::kOral is
            // false, because then the slot is never converted.
            return build<PyClass, M, true>(times, y, dose, py::none(), error_model, sigma, sigma_add, lloq, policy);
          }),
          py::arg("times"), py::arg("y"), py::kw_only(), py::arg("dose"), py::arg("error_model") = "additive",
          py::arg("sigma") = 0.05, py::arg("sigma_add") = py::none(), py::arg("lloq") = py::none(),
          py::arg("lloq_policy") = "censored",
          doc("__init__(self, times, y, *, dose, error_model=\"additive\", sigma=0.05, sigma_add=None, lloq=None, "
              "lloq_policy=\"censored\")")
              .c_str());
  tl_py::def_core_model_methods(cls, "NLL computation failed: ", "Gradient computation failed: ");
  def_predict(cls);
}

// Everything both ODE functions need for one run, with defaults already resolved: the compartment
// fields hold final indexes, not optional ones. ode_call fills it by position, so reordering the
// fields means reordering that initializer.
struct OdeCall {
  ode_pk::OdePkSolver solver;
  std::vector<ode_pk::DoseEvent> doses;
  std::vector<double> obs_times;
  std::size_t dose_compartment, obs_compartment;
};

// Converts the arguments (in signature order; obs_values is the caller's), then builds the
// system, the doses (each route parsed in order) and the solver choice.
OdeCall ode_call(py::object model_type, py::object params, py::object dose_times, py::object dose_amounts,
                 py::object dose_routes, py::object obs_times, py::object obs_values, std::vector<double>* values,
                 py::object sigma, double* sigma_out, py::object obs_compartment, py::object dose_compartment,
                 py::object solver, py::object rtol, py::object atol) {
  const std::string type = tl_py::arg_str(model_type, "model_type");
  const std::vector<double> p = tl_py::arg_f64_seq(params, "params");
  const std::vector<double> t = tl_py::arg_f64_seq(dose_times, "dose_times");
  const std::vector<double> a = tl_py::arg_f64_seq(dose_amounts, "dose_amounts");
  const std::vector<std::string> r = arg_str_seq(dose_routes, "dose_routes");
  std::vector<double> obs = tl_py::arg_f64_seq(obs_times, "obs_times");
  // A null output pointer switches its argument off. ode_pk_solve passes None with nullptr for
  // both `obs_values` and `sigma`, so those Nones are never converted. When the pointers are set,
  // the outputs are written before the later checks, and may already be filled if one of those
  // throws.
  if (values != nullptr) *values = tl_py::arg_f64_seq(obs_values, "obs_values");
  if (sigma_out != nullptr) *sigma_out = tl_py::arg_f64(sigma, "sigma");
  // Flags and plain values rather than optionals: GCC's maybe-uninitialized analysis loses track
  // of an optional across the throwing conversions below.
  const bool has_oc = !obs_compartment.is_none();
  // The 0 is only a filler when nothing was passed. It is also an index a caller may give, so the
  // flag, not the number, decides later whether the model's default applies.
  const std::uint64_t oc = has_oc ? tl_py::arg_u64(obs_compartment, "obs_compartment") : 0;
  const bool has_dc = !dose_compartment.is_none();
  const std::uint64_t dc = has_dc ? tl_py::arg_u64(dose_compartment, "dose_compartment") : 0;
  const std::string solver_name = tl_py::arg_str(solver, "solver");
  const double rt = tl_py::arg_f64(rtol, "rtol");
  const double at = tl_py::arg_f64(atol, "atol");

  // The system is built before the dose lists are compared, so an unknown model type is reported
  // ahead of a length mismatch. The result also carries the default compartments used at the end.
  ode_pk::OdePkModel model = plain(ode_pk::build_ode_system(type, p));
  // Guards the loop below, which indexes all three lists with one counter. Three times, three
  // amounts and two routes are refused here; three empty lists pass and give a schedule with no
  // doses.
  if (t.size() != a.size() || t.size() != r.size()) {
    throw py::value_error("dose_times, dose_amounts, dose_routes must have the same length");
  }
  std::vector<ode_pk::DoseEvent> doses;
  doses.reserve(t.size());
  // Entry i of the three lists forms dose i, kept in the caller's order without sorting. Routes
  // are parsed one by one, so the first bad one is the one reported.
  for (std::size_t i = 0; i < t.size(); ++i) doses.push_back({t[i], a[i], plain(ode_pk::parse_dose_route_ode(r[i]))});
  const ode_pk::OdeSolverType st = plain(ode_pk::parse_ode_solver_type(solver_name));
  // Clamps instead of truncating where size_t is narrower than 64 bits. With a 32-bit size_t, a
  // plain cast would turn 4294967296 into 0 and quietly select the first index; the clamp gives
  // 4294967295 instead. With a 64-bit size_t the value is unchanged.
  const auto index = [](std::uint64_t v) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
  };
  // Only `system` is moved out of `model`, so its default compartments can still be read in the
  // same initializer. An explicit dose_compartment=0 is kept, since has_dc is then true. The
  // values 10000 and 0.01 are fixed here and cannot be set from Python, unlike the tolerances and
  // the solver type.
  return OdeCall{ode_pk::OdePkSolver{std::move(model.system), rt, at, 10000, 0.01, st}, std::move(doses),
                 std::move(obs), has_dc ? index(dc) : model.dose_compartment,
                 has_oc ? index(oc) : model.obs_compartment};
}

}  // namespace

// Each of the six wrapper structs has a pair of lines here: the first links the struct to its core
// model, the second uses the Python class name without the Py prefix. A new model class needs its
// own pair.
TL_PY_BORROW_MODEL(PyOneCompartmentOralPkModel, pk::OneCompartmentOralPkModel)
TL_PY_MODEL_OPS(OneCompartmentOralPkModel, pk::OneCompartmentOralPkModel)
TL_PY_BORROW_MODEL(PyOneCompartmentOralPkNlmeModel, pk::OneCompartmentOralPkNlmeModel)
TL_PY_MODEL_OPS(OneCompartmentOralPkNlmeModel, pk::OneCompartmentOralPkNlmeModel)
TL_PY_BORROW_MODEL(PyTwoCompartmentIvPkModel, pk::TwoCompartmentIvPkModel)
TL_PY_MODEL_OPS(TwoCompartmentIvPkModel, pk::TwoCompartmentIvPkModel)
TL_PY_BORROW_MODEL(PyTwoCompartmentOralPkModel, pk::TwoCompartmentOralPkModel)
TL_PY_MODEL_OPS(TwoCompartmentOralPkModel, pk::TwoCompartmentOralPkModel)
TL_PY_BORROW_MODEL(PyThreeCompartmentIvPkModel, pk::ThreeCompartmentIvPkModel)
TL_PY_MODEL_OPS(ThreeCompartmentIvPkModel, pk::ThreeCompartmentIvPkModel)
TL_PY_BORROW_MODEL(PyThreeCompartmentOralPkModel, pk::ThreeCompartmentOralPkModel)
TL_PY_MODEL_OPS(ThreeCompartmentOralPkModel, pk::ThreeCompartmentOralPkModel)

TL_PY_ENTRY(OneCompartmentOralPkModel, IntervalCensoredLogNormalModel) {
  // Registered by hand instead of through def_oral_class because this class takes neither
  // `error_model` nor `sigma_add`; passing either is a TypeError.
  tl_py::class_<PyOneCompartmentOralPkModel> cls(
      m, "OneCompartmentOralPkModel",
      doc("OneCompartmentOralPkModel(times, y, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, "
          "lloq_policy=\"censored\")",
          "Python wrapper for `OneCompartmentOralPkModel` (oral, first-order absorption).\n\nConcentrations `y` at "
          "`times` after one oral `dose` (with `bioavailability`), C(t) = F·D·ka/(V·(ka − CL/V))·(e^{−(CL/V)t} − "
          "e^{−ka·t}); parameters \"cl\", \"v\", \"ka\". Additive residual error with the fixed SD `sigma` (in the "
          "units of `y`: standard errors scale with it); values below `lloq` follow `lloq_policy`.")
          .c_str());
  // The false template argument makes build use an additive error model with `sigma`. The two None
  // values stand in the `error_model` and `sigma_add` slots and are never converted.
  cls.def(py::init([](py::object times, py::object y, py::object dose, py::object f, py::object sigma, py::object lloq,
                      py::object policy) {
            return build<PyOneCompartmentOralPkModel, pk::OneCompartmentOralPkModel, false>(
                times, y, dose, f, py::none(), sigma, py::none(), lloq, policy);
          }),
          py::arg("times"), py::arg("y"), py::kw_only(), py::arg("dose"), py::arg("bioavailability") = 1.0,
          py::arg("sigma") = 0.05, py::arg("lloq") = py::none(), py::arg("lloq_policy") = "censored",
          doc("__init__(self, times, y, *, dose, bioavailability=1.0, sigma=0.05, lloq=None, "
              "lloq_policy=\"censored\")")
              .c_str());
  tl_py::def_core_model_methods(cls, "NLL computation failed: ", "Gradient computation failed: ");
  def_predict(cls);
}

TL_PY_ENTRY(OneCompartmentOralPkNlmeModel, OneCompartmentOralPkModel) {
  // Observations of all subjects are passed as flat parallel lists. With `subject_idx` [0, 0, 1]
  // and `n_subjects` 2, the first two rows belong to subject 0 and the third to subject 1.
  tl_py::class_<PyOneCompartmentOralPkNlmeModel> cls(
      m, "OneCompartmentOralPkNlmeModel",
      doc("OneCompartmentOralPkNlmeModel(times, y, subject_idx, n_subjects, *, dose, bioavailability=1.0, "
          "sigma=0.05, lloq=None, lloq_policy=\"censored\")",
          "Python wrapper for `OneCompartmentOralPkNlmeModel` (population + random effects).\n\nThe joint density of "
          "the one-compartment oral model over subjects (`subject_idx`, 0-based, `n_subjects`): population values "
          "\"cl_pop\", \"v_pop\", \"ka_pop\", log-normal random-effect SDs \"omega_*\" and per-subject effects "
          "\"eta_*[i]\"; additive residual error with the fixed SD `sigma`.")
          .c_str());
  cls.def(py::init([](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object dose,
                      py::object f, py::object sigma, py::object lloq, py::object policy) {
            // Repeats build's pattern, conversions in signature order and then the policy name,
            // because `subject_idx` and `n_subjects` sit between `y` and `dose`.
            std::vector<double> t = tl_py::arg_f64_seq(times, "times");
            std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
            std::vector<std::uint64_t> idx = tl_py::arg_u64_seq(subject_idx, "subject_idx");
            const std::uint64_t n = tl_py::arg_u64(n_subjects, "n_subjects");
            const double d = tl_py::arg_f64(dose, "dose");
            const double fv = tl_py::arg_f64(f, "bioavailability");
            const double sg = tl_py::arg_f64(sigma, "sigma");
            const std::optional<double> lq = arg_opt_f64(lloq, "lloq");
            const std::string policy_name = tl_py::arg_str(policy, "lloq_policy");
            const pk::LloqPolicy pol = plain(pk::parse_lloq_policy(policy_name));
            // List lengths and the range of the subject indexes are not compared in this lambda;
            // whatever with_error_model refuses reaches Python through unwrap. The error model is
            // always additive, and the three vectors are moved, so they are spent after this call.
            return PyOneCompartmentOralPkNlmeModel{tl_py::unwrap(pk::OneCompartmentOralPkNlmeModel::with_error_model(
                std::move(t), std::move(yv), std::move(idx), n, d, fv, pk::ErrorModel::additive(sg), lq, pol))};
          }),
          py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::kw_only(), py::arg("dose"),
          py::arg("bioavailability") = 1.0, py::arg("sigma") = 0.05, py::arg("lloq") = py::none(),
          py::arg("lloq_policy") = "censored",
          doc("__init__(self, times, y, subject_idx, n_subjects, *, dose, bioavailability=1.0, sigma=0.05, "
              "lloq=None, lloq_policy=\"censored\")")
              .c_str());
  // def_predict is not called, so this class has no predict method in Python.
  tl_py::def_core_model_methods(cls, "NLL computation failed: ", "Gradient computation failed: ");
}

TL_PY_ENTRY(TwoCompartmentIvPkModel, OneCompartmentOralPkNlmeModel) {
  // By the text below, the parameters run V1, V2, Q here, while the three-compartment classes put
  // each Q before its V. A parameter list written for one class therefore cannot simply be
  // extended for the other.
  def_iv_class<PyTwoCompartmentIvPkModel, pk::TwoCompartmentIvPkModel>(
      m, "TwoCompartmentIvPkModel",
      "Python wrapper for `TwoCompartmentIvPkModel` (IV bolus, 4 params: CL, V1, V2, Q).\n\nConcentrations `y` at "
      "`times` after one IV bolus `dose`; `error_model` \"additive\", \"proportional\" or \"combined\" with the fixed "
      "`sigma` (and `sigma_add` for combined), in the units of `y`.");
}

TL_PY_ENTRY(TwoCompartmentOralPkModel, TwoCompartmentIvPkModel) {
  // Ka comes last, after the four disposition parameters, so the IV order is kept as a prefix of
  // the oral one.
  def_oral_class<PyTwoCompartmentOralPkModel, pk::TwoCompartmentOralPkModel>(
      m, "TwoCompartmentOralPkModel",
      "Python wrapper for `TwoCompartmentOralPkModel` (oral, 5 params: CL, V1, V2, Q, Ka).\n\nConcentrations `y` at "
      "`times` after one oral `dose` (with `bioavailability`); `error_model` \"additive\", \"proportional\" or "
      "\"combined\" with the fixed `sigma` (and `sigma_add`), in the units of `y`.");
}

TL_PY_ENTRY(ThreeCompartmentIvPkModel, TwoCompartmentOralPkModel) {
  // Shares the IV constructor with the two-compartment class; only the wrapper, the core type and
  // the text differ.
  def_iv_class<PyThreeCompartmentIvPkModel, pk::ThreeCompartmentIvPkModel>(
      m, "ThreeCompartmentIvPkModel",
      "Python wrapper for `ThreeCompartmentIvPkModel` (IV bolus, 6 params: CL, V1, Q2, V2, Q3, V3).\n\nConcentrations "
      "`y` at `times` after one IV bolus `dose`; `error_model` \"additive\", \"proportional\" or \"combined\" with the "
      "fixed `sigma` (and `sigma_add`), in the units of `y`.");
}

TL_PY_ENTRY(ThreeCompartmentOralPkModel, ThreeCompartmentIvPkModel) {
  // Same order as the three-compartment IV class with Ka appended as the seventh value, at index
  // 6.
  def_oral_class<PyThreeCompartmentOralPkModel, pk::ThreeCompartmentOralPkModel>(
      m, "ThreeCompartmentOralPkModel",
      "Python wrapper for `ThreeCompartmentOralPkModel` (oral, 7 params: CL, V1, Q2, V2, Q3, V3, "
      "Ka).\n\nConcentrations `y` at `times` after one oral `dose` (with `bioavailability`); `error_model` "
      "\"additive\", \"proportional\" or \"combined\" with the fixed `sigma` (and `sigma_add`), in the units of `y`.");
}

TL_PY_ENTRY(ode_pk_solve, fine_gray_fit) {
  m.def(
      "ode_pk_solve",
      [](py::object model_type, py::object params, py::object dose_times, py::object dose_amounts,
         py::object dose_routes, py::object obs_times, py::object obs_compartment, py::object dose_compartment,
         py::object solver, py::object rtol, py::object atol) {
        // The None and nullptr pairs tell ode_call that this function has no observed values and
        // no sigma.
        OdeCall call = ode_call(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, py::none(),
                                nullptr, py::none(), nullptr, obs_compartment, dose_compartment, solver, rtol, atol);
        // Solver failures carry the "ode_pk_solve: " prefix, whereas bad names, bad parameters and
        // mismatched dose lists were already refused inside ode_call with the bare message.
        const ode_pk::OdePkResult r =
            tl_py::unwrap(call.solver.solve(call.doses, call.obs_times, call.dose_compartment, call.obs_compartment),
                          "ode_pk_solve: ");
        // The result is converted into Python objects held by the dict, so nothing in it refers to
        // `r` after the return. The keys are part of the Python interface and are listed in the
        // docstring.
        py::dict out;
        out["concentrations"] = py::cast(r.concentrations);
        out["times"] = py::cast(r.times);
        out["auc"] = r.auc;
        out["cmax"] = r.cmax;
        out["tmax"] = r.tmax;
        return out;
      },
      py::arg("model_type"), py::arg("params"), py::arg("dose_times"), py::arg("dose_amounts"), py::arg("dose_routes"),
      py::arg("obs_times"), py::kw_only(), py::arg("obs_compartment") = py::none(),
      py::arg("dose_compartment") = py::none(), py::arg("solver") = "rk45", py::arg("rtol") = 1e-8,
      py::arg("atol") = 1e-10,
      doc("ode_pk_solve(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, *, "
          "obs_compartment=None, dose_compartment=None, solver=\"rk45\", rtol=1e-08, atol=1e-10)",
          "Solve an ODE pharmacokinetic model (transit, Michaelis-Menten or TMDD) under a dose schedule.\n"
          "\n"
          "Returns a dict with `concentrations` (the observed compartment's amount at each\n"
          "observation time), `times`, `auc`, `cmax` and `tmax`.")
          .c_str());
}

TL_PY_ENTRY(ode_pk_nll_py, ode_pk_solve) {
  m.def(
      "ode_pk_nll_py",
      [](py::object model_type, py::object params, py::object dose_times, py::object dose_amounts,
         py::object dose_routes, py::object obs_times, py::object obs_values, py::object sigma,
         py::object obs_compartment, py::object dose_compartment, py::object solver, py::object rtol, py::object atol) {
        // Both locals are filled by ode_call through the pointers, so the starting 0.0 is never
        // used as a sigma. They stay outside OdeCall because ode_pk_solve has no use for them.
        std::vector<double> vals;
        double sg = 0.0;
        OdeCall call = ode_call(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, obs_values, &vals,
                                sigma, &sg, obs_compartment, dose_compartment, solver, rtol, atol);
        // ode_call does not compare the number of observed values with the number of observation
        // times; both go to ode_pk_nll as given. The error prefix is "ode_pk_nll: ", without the
        // _py ending of the Python name, which matters to code that matches on messages.
        return tl_py::unwrap(ode_pk::ode_pk_nll(call.solver, call.doses, call.obs_times, vals, sg,
                                                call.dose_compartment, call.obs_compartment),
                             "ode_pk_nll: ");
      },
      py::arg("model_type"), py::arg("params"), py::arg("dose_times"), py::arg("dose_amounts"), py::arg("dose_routes"),
      py::arg("obs_times"), py::arg("obs_values"), py::kw_only(), py::arg("sigma") = 0.05,
      py::arg("obs_compartment") = py::none(), py::arg("dose_compartment") = py::none(), py::arg("solver") = "rk45",
      py::arg("rtol") = 1e-8, py::arg("atol") = 1e-10,
      doc("ode_pk_nll_py(model_type, params, dose_times, dose_amounts, dose_routes, obs_times, obs_values, *, "
          "sigma=0.05, obs_compartment=None, dose_compartment=None, solver=\"rk45\", rtol=1e-08, atol=1e-10)",
          "Gaussian negative log-likelihood (2pi terms included) of observations under an ODE PK model.")
          .c_str());
}
