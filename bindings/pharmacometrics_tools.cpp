// The Python functions of the tools around a population fit: pk_gof, pk_vpc, pk_npde, scm and
// simulate_trial. Each runs on the calling thread with the interpreter lock held.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/object_arenas.hpp"
#include "helpers/registry.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/omega.hpp"
#include "population_args.hpp"
#include "workflows/pharmacometrics/conc_model.hpp"
#include "workflows/pharmacometrics/gof.hpp"
#include "workflows/pharmacometrics/npde.hpp"
#include "workflows/pharmacometrics/scm.hpp"
#include "workflows/pharmacometrics/scm_candidates.hpp"
#include "workflows/pharmacometrics/trial_simulation.hpp"
#include "workflows/pharmacometrics/vpc.hpp"

namespace py = pybind11;

namespace tl_py {

// The `model` argument of the diagnostics, matched after ASCII lower-casing.
tl_inference::vpc::PkModelKind parse_pk_model_kind(const std::string& model) {
  // Lower-casing first lets "1CPT_Oral" match the same kind as "1cpt_oral". pk_gof and, through
  // SimulationArgs::resolve, pk_vpc and pk_npde come here; simulate_trial compares its own shorter
  // list of names and does not.
  const auto kind = tl_inference::vpc::kind_from_string(tl_inference::pk::ascii_lower(model));
  if (!kind) {
    // The names in this message are typed by hand, so a kind added to kind_from_string has to be
    // added here too.
    throw py::value_error(
        "model must be one of: '1cpt_oral', '1cpt_iv', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'");
  }
  return *kind;
}

}  // namespace tl_py

namespace {

namespace pk = tl_inference::pk;
namespace vpc = tl_inference::vpc;
namespace npde = tl_inference::npde;
namespace scm = tl_inference::scm;
namespace ts = tl_inference::trial_simulation;
namespace foce = tl_inference::foce;
using tl_py::doc;

using tl_py::error_model_arg;
using tl_py::opt_f64;
using tl_py::size_arg;

// Omega from covariance rows; only the lower triangle is read, so row i needs i + 1 entries.
foce::OmegaMatrix omega_from_rows(const std::vector<std::vector<double>>& rows) {
  // The lengths are checked before from_covariance gets the rows. Row 0 needs 1 value, row 1 needs
  // 2 and row 2 needs 3, so {{0.1}, {0.02, 0.2}} passes and so does a full square matrix; {{0.1},
  // {0.02}} stops at row 1 with "has 1 values, expected at least 2". Rows are counted from 0 in
  // the message. With no rows at all the loop does nothing and from_covariance decides.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() < i + 1) {
      tl_py::raise_value_error(tl_core::Error::validation("omega_matrix row " + std::to_string(i) + " has " +
                                                          std::to_string(rows[i].size()) +
                                                          " values, expected at least " + std::to_string(i + 1)));
    }
  }
  return tl_py::unwrap(foce::OmegaMatrix::from_covariance(rows));
}

// Builds a list of float lists by filling preallocated slots, which avoids growing the outer list.
// An empty input gives an empty list.
py::list float_rows(const std::vector<std::vector<double>>& rows) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) throw py::error_already_set();
  // The owner takes the list before the loop, so an exception from f64_list releases the
  // half-filled list. Slots not yet set are null, which list deallocation accepts.
  py::list owner = py::reinterpret_steal<py::list>(list);
  // PyList_SET_ITEM takes over the reference it is given, hence the release() on the inner list;
  // without it the inner list would be freed while the outer one still pointed at it.
  for (std::size_t i = 0; i < rows.size(); ++i)
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), tl_py::f64_list(rows[i]).release().ptr());
  return owner;
}

// Switches the cyclic collector off while a result of many lists is built, and back on.
class GcPause {
 public:
  // PyGC_Disable returns the earlier state, 1 when the collector was running. Keeping it means a
  // caller that had already switched the collector off finds it still off afterwards, and a pause
  // inside another pause does not end the outer one.
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  // A copy would carry the same flag, and its destructor would switch the collector on while the
  // first pause was still meant to hold.
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// One dose for every subject; the count is checked first, since it sizes the list.
void broadcast_doses(std::vector<double>& doses, std::size_t n) {
  // Only a list of exactly one dose is spread: {100} with n = 3 becomes {100, 100, 100}. A list of
  // any other length, an empty one included, goes on unchanged and without the count check.
  if (doses.size() != 1) return;
  tl_py::unwrap(vpc::check_subject_count(n));
  doses.assign(n, doses[0]);
}

// The arguments pk_vpc and pk_npde share, converted in their order. `resolve` then parses the
// model and the error model, gives every subject the one dose and builds Omega; a call
// converts its own options between the two, so the first bad argument is reported first.
struct SimulationArgs : tl_py::SubjectArgs {
  // Members are initialised in the order they are declared, after the SubjectArgs base, whatever
  // order the initialiser list has. The order of these five fields is therefore the order in which
  // theta, omega_matrix, error_model, sigma and sigma_add are converted, and moving one changes
  // which bad argument is reported first.
  std::vector<double> th;
  std::vector<std::vector<double>> rows;
  std::string em_name;
  double sg;
  std::optional<double> sa;

  // The constructor only converts types. The model and the error model stay plain text and Omega
  // stays plain rows until resolve(), so an unknown model name raises nothing here.
  SimulationArgs(py::handle times, py::handle y, py::handle subject_idx, py::handle n_subjects, py::handle model,
                 py::handle doses, py::handle bioavailability, py::handle theta, py::handle omega_matrix,
                 py::handle error_model, py::handle sigma, py::handle sigma_add)
      : SubjectArgs(times, y, subject_idx, n_subjects, model, doses, bioavailability),
        th(tl_py::arg_f64_seq(theta, "theta")),
        rows(tl_py::arg_rows(omega_matrix, "omega_matrix")),
        em_name(tl_py::arg_str(error_model, "error_model")),
        sg(tl_py::arg_f64(sigma, "sigma")),
        sa(opt_f64(sigma_add, "sigma_add")) {}

  // Holds what resolve() derives; the converted vectors stay in SimulationArgs, and the callers
  // pass both to the simulation.
  struct Resolved {
    vpc::PkModelKind kind;
    pk::ErrorModel em;
    foce::OmegaMatrix omega;
  };
  // Not const, because it widens the inherited doses in place. It has to run before doses is
  // handed to the simulation, or a single dose would go on as a list of one. The order of the
  // steps is also the order of their errors: model name, error model, subject count, Omega.
  Resolved resolve() {
    const vpc::PkModelKind kind = tl_py::parse_pk_model_kind(model_name);
    const pk::ErrorModel em = error_model_arg(em_name, sg, sa);
    broadcast_doses(doses, n);
    return {kind, em, omega_from_rows(rows)};
  }
};

// The keys are the field names of ScmStep, and the relationship goes out as its name instead of
// the enum value. The same layout serves the selected steps and both traces.
py::dict step_dict(const scm::ScmStep& s) {
  py::dict d;
  d["name"] = s.name;
  d["param_index"] = s.param_index;
  d["relationship"] = std::string(scm::relationship_name(s.relationship));
  d["delta_ofv"] = s.delta_ofv;
  d["p_value"] = s.p_value;
  d["coefficient"] = s.coefficient;
  d["included"] = s.included;
  d["converged"] = s.converged;
  return d;
}

// Keeps the order of the steps, and gives an empty list when there are none.
py::list steps_list(const std::vector<scm::ScmStep>& steps) {
  py::list out;
  for (const scm::ScmStep& s : steps) out.append(step_dict(s));
  return out;
}

// Bytes the small-object allocator takes for an object of n bytes (0 above its limit).
constexpr std::size_t small_block(std::size_t n) { return n <= 512 ? (n + 15) / 16 * 16 : 0; }
// On a usual 64-bit build a float object has 24 bytes, and (24 + 15) / 16 * 16 = 32, so each float
// counts as 32 bytes.
constexpr std::size_t kFloatBlock = small_block(sizeof(PyFloatObject));
// A list: its object behind the collector's two-word header, and its item array.
constexpr std::size_t list_blocks(std::size_t n) {
  // With 8-byte pointers and a 40-byte list object, the first term is 40 + 16 = 56, rounded up to
  // 64. For n = 10 the item array takes 80 bytes, 144 in total. From n = 65 the array needs 520
  // bytes, is over the limit of 512 and counts as 0, so only the 64 remain.
  return small_block(sizeof(PyListObject) + 2 * sizeof(void*)) + small_block(n * sizeof(PyObject*));
}

// A new list of n items made by make(i) (a new reference, or nullptr with an exception set).
template <class Make>
PyObject* new_list(std::size_t n, Make&& make) {
  // PyList_New sets the slots to null, so the list can be released at any point of the filling. It
  // must not be handed to Python code before the loop is done.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    // make has to report failure by returning nullptr. A C++ exception thrown through this loop
    // would skip the Py_DECREF below and leak the list, which is held by a raw pointer here.
    PyObject* item = make(i);
    if (item == nullptr) {
      // Releasing the list also releases the items already placed. The Python exception that make
      // set stays pending for the caller, so nested calls pass a failure outwards unchanged.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the new reference from make, so there is no matching decrement; make must return
    // a reference of its own and not a borrowed one.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// Closes a chain of new_list calls. The inner levels signal failure by nullptr, and only here,
// where no raw list is held any more, is the pending Python error turned into a C++ exception.
py::object steal_or_throw(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// The trial's dict. Cmax and Ctrough are observed values and Tmax an observation time, so their
// lists share the float objects of the concentration rows and of the times.
py::dict trial_dict(const ts::TrialResult& r) {
  // One row per subject: n subjects, n_t observation times and p individual parameters.
  const std::size_t n = r.concentrations.rows, n_t = r.concentrations.cols, p = r.individual_params.cols;
  // Declared before the other Python objects of this function so that it is destroyed after them;
  // the collector stays off until the whole dict is built, on the exception paths too.
  const GcPause pause;
  // Per subject the estimate counts n_t concentrations, p parameters and one AUC as floats, plus
  // the two inner lists. With 32-byte floats, n_t = 10 and p = 3 give 14 * 32 + 144 + 96 = 688
  // bytes, so 100 subjects ask for 68800. The shared Cmax and Ctrough floats need nothing more;
  // the outer lists and the few Tmax floats are left out.
  const tl_py::ArenaReserve arenas(n * ((n_t + p + 1) * kFloatBlock + list_blocks(n_t) + list_blocks(p)));
  // The outer lambda returns the inner list as a raw new reference, or nullptr, which is the
  // contract of new_list at both levels. The doubles are copied into Python floats, so nothing in
  // the lists points into r.
  const py::object rows = steal_or_throw(new_list(n, [&](std::size_t i) {
    const std::span<const double> c = r.concentrations[i];
    return new_list(n_t, [&](std::size_t k) { return PyFloat_FromDouble(c[k]); });
  }));
  const py::object params = steal_or_throw(new_list(n, [&](std::size_t i) {
    const std::span<const double> q = r.individual_params[i];
    return new_list(p, [&](std::size_t k) { return PyFloat_FromDouble(q[k]); });
  }));
  const py::object auc = steal_or_throw(new_list(n, [&](std::size_t i) { return PyFloat_FromDouble(r.auc[i]); }));
  // Cmax is row i's first item equal to its maximum, at Tmax's position; one float per
  // position serves every Tmax taken there.
  std::vector<std::size_t> arg(n);
  // Exact comparison is right because Cmax is one of the row's own values and not a recomputed
  // number. For the row {0, 5, 8, 8, 3} with Cmax 8 the search stops at position 2, the earlier of
  // the two equal values. The bound a + 1 < n_t ends it at the last position at the latest.
  for (std::size_t i = 0; i < n; ++i) {
    const std::span<const double> c = r.concentrations[i];
    std::size_t a = 0;
    while (a + 1 < n_t && c[a] != r.cmax[i]) ++a;
    arg[i] = a;
  }
  // PyList_GET_ITEM only borrows, while new_list gives the reference away to the new list, so
  // Py_NewRef has to add one. Without it the float would be released twice, once by each list that
  // holds it.
  const auto row_item = [&](std::size_t i, std::size_t k) {
    return Py_NewRef(
        PyList_GET_ITEM(PyList_GET_ITEM(rows.ptr(), static_cast<Py_ssize_t>(i)), static_cast<Py_ssize_t>(k)));
  };
  // One slot per observation time, empty until some subject has its peak there.
  std::vector<py::object> at(n_t);
  py::dict out;
  out["concentrations"] = rows;
  out["individual_params"] = params;
  out["auc"] = auc;
  // Holds the same float objects as the concentration rows, so no new float is made here.
  out["cmax"] = steal_or_throw(new_list(n, [&](std::size_t i) { return row_item(i, arg[i]); }));
  // The return type is spelled out because the lambda returns both nullptr and a PyObject*, from
  // which no common type can be deduced.
  out["tmax"] = steal_or_throw(new_list(n, [&](std::size_t i) -> PyObject* {
    py::object& t = at[arg[i]];
    // If subjects 0 and 4 both peak at position 2, subject 0 creates the float from its Tmax and
    // subject 4 reuses it. This holds only while Tmax is the observation time at position arg[i],
    // so that equal positions mean equal times.
    if (!t) {
      PyObject* x = PyFloat_FromDouble(r.tmax[i]);
      if (x == nullptr) return nullptr;
      t = py::reinterpret_steal<py::object>(x);
    }
    // The slot keeps its own reference until the function ends; the list needs another one.
    return Py_NewRef(t.ptr());
  }));
  // Ctrough is the value in the last column, so n_t must be at least 1 whenever there are
  // subjects.
  out["ctrough"] = steal_or_throw(new_list(n, [&](std::size_t i) { return row_item(i, n_t - 1); }));
  return out;
}

// The signature texts are written by hand and passed to doc() with each docstring. They repeat the
// argument order and the defaults of the py::arg lists below, so a changed default has to be
// changed in both places.
constexpr const char* kGofSignature =
    "pk_gof(times, y, subject_idx, *, model=\"1cpt_oral\", doses, bioavailability=1.0, theta, eta, "
    "error_model=\"proportional\", sigma=0.1, sigma_add=None)";
constexpr const char* kVpcSignature =
    "pk_vpc(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, bioavailability=1.0, theta, "
    "omega_matrix, error_model=\"proportional\", sigma=0.1, sigma_add=None, n_sim=200, quantiles=None, n_bins=10, "
    "seed=42, pi_level=0.90)";
constexpr const char* kNpdeSignature =
    "pk_npde(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, bioavailability=1.0, theta, "
    "omega_matrix, error_model=\"proportional\", sigma=0.1, sigma_add=None, n_sim=1000, seed=42)";
constexpr const char* kScmSignature =
    "scm(times, y, subject_idx, n_subjects, covariates, covariate_names, *, dose, bioavailability=1.0, "
    "error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, omega_init, param_names=None, "
    "relationships=None, forward_alpha=0.05, backward_alpha=0.01, max_outer_iter=2000, max_inner_iter=20, tol=1e-4, "
    "rel_tol=1e-8)";
constexpr const char* kScmDoc =
    "Stepwise Covariate Modeling (SCM) for 1-compartment oral PK model.\n\n"
    "Forward selection + backward elimination of covariate–parameter\n"
    "relationships using ΔOFV (χ²(1) likelihood ratio test).\n\n"
    "Every fit is the FOCEI fit of nlme_foce with the candidates' coefficients added to theta (the\n"
    "residual error estimated from sigma), run to convergence from the current model: base_ofv is\n"
    "the objective nlme_foce reports for the model without covariates, and each step records\n"
    "whether the fit it compares converged.";
// The leading star matches the py::kw_only() at the head of the argument list: simulate_trial
// takes no positional arguments. Here sigma has no default, unlike in the other four functions.
constexpr const char* kTrialSignature =
    "simulate_trial(*, n_subjects, dose, obs_times, pk_model=\"1cpt_oral\", theta, omega, sigma, "
    "error_model=\"proportional\", bioavailability=1.0, seed=42)";

}  // namespace

TL_PY_ENTRY(pk_vpc, bootstrap_nlme) {
  // The parameters are plain py::object, so pybind11 converts nothing itself. The body does the
  // conversions one by one, which fixes their order and lets each helper be told the argument's
  // name. The other entries work the same way.
  m.def(
      "pk_vpc",
      [](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object model,
         py::object doses, py::object bioavailability, py::object theta, py::object omega_matrix,
         py::object error_model, py::object sigma, py::object sigma_add, py::object n_sim, py::object quantiles,
         py::object n_bins, py::object seed, py::object pi_level) {
        // Together with the options below this finishes the type conversion before any name is
        // looked up: a call with both a non-numeric seed and an unknown model reports the seed.
        SimulationArgs a(times, y, subject_idx, n_subjects, model, doses, bioavailability, theta, omega_matrix,
                         error_model, sigma, sigma_add);
        vpc::VpcConfig config;
        config.n_sim = size_arg(n_sim, "n_sim");
        // None leaves the quantiles that VpcConfig starts with; the binding holds no copy of those
        // defaults.
        if (!quantiles.is_none()) config.quantiles = tl_py::arg_f64_seq(quantiles, "quantiles");
        config.n_bins = size_arg(n_bins, "n_bins");
        config.seed = tl_py::arg_u64(seed, "seed");
        config.pi_level = tl_py::arg_f64(pi_level, "pi_level");

        // Comes after the last option and before the simulation, which reads the doses this call
        // widens.
        const SimulationArgs::Resolved m = a.resolve();
        // The lambda captures by reference, and everything it reads lives in this call until the
        // result is back. interruptible wraps the simulation and unwrap is applied to what it
        // returns.
        const vpc::VpcResult r = tl_py::unwrap(tl_py::interruptible(
            [&] { return vpc::vpc_pk(m.kind, a.t, a.yv, a.idx, a.n, a.doses, a.f, a.th, m.omega, m.em, config); }));

        py::list bins;
        for (const vpc::VpcBin& b : r.bins) {
          py::dict bd;
          bd["time"] = b.time;
          bd["n_obs"] = b.n_obs;
          // An empty bin's quantiles are missing: None, never a number a plot would draw.
          const auto values = [&b](const std::vector<double>& v) -> py::list {
            // The replacement list is as long as v, so the position in each of the four lists
            // still tells the quantile: three quantiles give [None, None, None] in an empty bin.
            if (b.n_obs != 0) return tl_py::f64_list(v);
            py::list none;
            for (std::size_t j = 0; j < v.size(); ++j) none.append(py::none());
            return none;
          };
          bd["obs_quantiles"] = values(b.obs_quantiles);
          bd["sim_pi_lower"] = values(b.sim_pi_lower);
          bd["sim_pi_median"] = values(b.sim_pi_median);
          bd["sim_pi_upper"] = values(b.sim_pi_upper);
          bins.append(std::move(bd));
        }
        py::dict out;
        out["bins"] = std::move(bins);
        // Read from the result and not from the argument, so a caller who passed None also learns
        // which levels the bin lists refer to.
        out["quantiles"] = tl_py::f64_list(r.quantiles);
        out["n_sim"] = r.n_sim;
        return out;
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::kw_only(),
      py::arg("model") = "1cpt_oral", py::arg("doses"), py::arg("bioavailability") = 1.0, py::arg("theta"),
      py::arg("omega_matrix"), py::arg("error_model") = "proportional", py::arg("sigma") = 0.1,
      py::arg("sigma_add") = py::none(), py::arg("n_sim") = 200, py::arg("quantiles") = py::none(),
      py::arg("n_bins") = 10, py::arg("seed") = 42, py::arg("pi_level") = 0.90,
      doc(kVpcSignature,
          "Visual Predictive Check with PK model dispatch.\n\n"
          "A bin without observations (n_obs 0) has no quantiles: its obs_quantiles, sim_pi_lower,\n"
          "sim_pi_median and sim_pi_upper hold None, one per quantile (NaN in the C++ result).\n\n"
          "Every replicate is simulated in order from one generator seeded with seed, so different seeds give "
          "independent simulations.")
          .c_str());
}

TL_PY_ENTRY(pk_gof, pk_vpc) {
  m.def(
      "pk_gof",
      [](py::object times, py::object y, py::object subject_idx, py::object model, py::object doses,
         py::object bioavailability, py::object theta, py::object eta, py::object error_model, py::object sigma,
         py::object sigma_add) {
        const std::vector<double> t = tl_py::arg_f64_seq(times, "times");
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<std::uint64_t> idx = tl_py::arg_u64_seq(subject_idx, "subject_idx");
        const std::string model_name = tl_py::arg_str(model, "model");
        // Not const like its neighbours, because broadcast_doses may widen it further down.
        std::vector<double> d = tl_py::arg_f64_seq(doses, "doses");
        const double f = tl_py::arg_f64(bioavailability, "bioavailability");
        const std::vector<double> th = tl_py::arg_f64_seq(theta, "theta");
        // One row per subject. pk_gof has no n_subjects argument; the number of these rows stands
        // in for it.
        const std::vector<std::vector<double>> etas = tl_py::arg_rows(eta, "eta");
        const std::string em_name = tl_py::arg_str(error_model, "error_model");
        const double sg = tl_py::arg_f64(sigma, "sigma");
        const std::optional<double> sa = opt_f64(sigma_add, "sigma_add");

        const vpc::PkModelKind kind = tl_py::parse_pk_model_kind(model_name);
        const pk::ErrorModel em = error_model_arg(em_name, sg, sa);
        // With three eta rows and doses = [100] each of the three subjects gets 100. It has to
        // come after the conversion of eta, which supplies the count, and before gof_pk reads the
        // doses.
        broadcast_doses(d, etas.size());
        // Called directly, without the interruptible wrapper that pk_vpc and pk_npde put around
        // their simulations.
        const std::vector<vpc::GofRecord> records = tl_py::unwrap(vpc::gof_pk(kind, t, yv, idx, d, f, th, etas, em));
        py::list out;
        for (const vpc::GofRecord& r : records) {
          py::dict rd;
          rd["subject"] = r.subject;
          rd["time"] = r.time;
          rd["dv"] = r.dv;
          rd["pred"] = r.pred;
          rd["ipred"] = r.ipred;
          rd["iwres"] = r.iwres;
          rd["cwres"] = r.cwres;
          out.append(std::move(rd));
        }
        return out;
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::kw_only(), py::arg("model") = "1cpt_oral",
      py::arg("doses"), py::arg("bioavailability") = 1.0, py::arg("theta"), py::arg("eta"),
      py::arg("error_model") = "proportional", py::arg("sigma") = 0.1, py::arg("sigma_add") = py::none(),
      doc(kGofSignature, "Goodness-of-fit diagnostics with PK model dispatch.").c_str());
}

TL_PY_ENTRY(pk_npde, pk_gof) {
  m.def(
      "pk_npde",
      [](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object model,
         py::object doses, py::object bioavailability, py::object theta, py::object omega_matrix,
         py::object error_model, py::object sigma, py::object sigma_add, py::object n_sim, py::object seed) {
        // Shares the conversion and the error order of pk_vpc. Only n_sim and seed are its own,
        // and they are converted before resolve() looks at the model name.
        SimulationArgs a(times, y, subject_idx, n_subjects, model, doses, bioavailability, theta, omega_matrix,
                         error_model, sigma, sigma_add);
        npde::NpdeConfig config;
        config.n_sim = size_arg(n_sim, "n_sim");
        config.seed = tl_py::arg_u64(seed, "seed");

        const SimulationArgs::Resolved m = a.resolve();
        const npde::NpdeResult r = tl_py::unwrap(tl_py::interruptible(
            [&] { return npde::npde_pk(m.kind, a.t, a.yv, a.idx, a.n, a.doses, a.f, a.th, m.omega, m.em, config); }));
        py::list records;
        for (const npde::NpdeRecord& rec : r.records) {
          py::dict rd;
          rd["subject"] = rec.subject;
          rd["time"] = rec.time;
          rd["dv"] = rec.dv;
          rd["percentile"] = rec.percentile;
          rd["npde"] = rec.npde;
          records.append(std::move(rd));
        }
        // Unlike pk_gof, which returns a bare list, this returns a dict, since the mean and the
        // variance belong to the whole set of records.
        py::dict out;
        out["records"] = std::move(records);
        out["mean"] = r.mean;
        out["variance"] = r.variance;
        return out;
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::kw_only(),
      py::arg("model") = "1cpt_oral", py::arg("doses"), py::arg("bioavailability") = 1.0, py::arg("theta"),
      py::arg("omega_matrix"), py::arg("error_model") = "proportional", py::arg("sigma") = 0.1,
      py::arg("sigma_add") = py::none(), py::arg("n_sim") = 1000, py::arg("seed") = 42,
      doc(kNpdeSignature,
          "NPDE diagnostics with PK model dispatch.\n"
          "\n"
          "Every replicate is simulated in order from one generator seeded with seed, so different seeds give "
          "independent simulations.\n"
          "\n"
          "n_sim is at least 10 and at most 500000000000, and so is n_sim × the number of observations: larger "
          "counts are refused before any simulation.")
          .c_str());
}

TL_PY_ENTRY(scm, xpt_to_nonmem) {
  m.def(
      "scm",
      [](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object covariates,
         py::object covariate_names, py::object dose, py::object bioavailability, py::object error_model,
         py::object sigma, py::object sigma_add, py::object theta_init, py::object omega_init, py::object param_names,
         py::object relationships, py::object forward_alpha, py::object backward_alpha, py::object max_outer_iter,
         py::object max_inner_iter, py::object tol, py::object rel_tol) {
        // 1. Conversion.
        const std::vector<double> t = tl_py::arg_f64_seq(times, "times");
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<std::uint64_t> idx = tl_py::arg_u64_seq(subject_idx, "subject_idx");
        const std::size_t n = size_arg(n_subjects, "n_subjects");
        const std::vector<std::vector<double>> columns = tl_py::arg_rows(covariates, "covariates");
        // Converted item by item, with the name of the whole argument passed along for each item.
        std::vector<std::string> names;
        for (py::handle item : tl_py::arg_fast_seq(covariate_names, "covariate_names")) {
          names.push_back(tl_py::arg_str(item, "covariate_names"));
        }
        const double dv = tl_py::arg_f64(dose, "dose");
        const double f = tl_py::arg_f64(bioavailability, "bioavailability");
        const std::string em_name = tl_py::arg_str(error_model, "error_model");
        const double sg = tl_py::arg_f64(sigma, "sigma");
        const std::optional<double> sa = opt_f64(sigma_add, "sigma_add");
        const std::vector<double> theta = tl_py::arg_f64_seq(theta_init, "theta_init");
        const std::vector<double> omega_sd = tl_py::arg_f64_seq(omega_init, "omega_init");
        // The optional keeps None apart from an empty list: None selects CL, V and Ka further
        // down, while an empty list is passed on as no names at all. The emplace() before the loop
        // makes that difference.
        std::optional<std::vector<std::string>> pnames;
        if (!param_names.is_none()) {
          pnames.emplace();
          for (py::handle item : tl_py::arg_fast_seq(param_names, "param_names")) {
            pnames->push_back(tl_py::arg_str(item, "param_names"));
          }
        }
        // None and an empty list lead to the same result here, since a covariate without an entry
        // falls back to the power relationship.
        std::optional<std::vector<std::string>> rels;
        if (!relationships.is_none()) {
          rels.emplace();
          for (py::handle item : tl_py::arg_fast_seq(relationships, "relationships")) {
            rels->push_back(tl_py::arg_str(item, "relationships"));
          }
        }
        scm::ScmEstimator settings;
        settings.forward_alpha = tl_py::arg_f64(forward_alpha, "forward_alpha");
        settings.backward_alpha = tl_py::arg_f64(backward_alpha, "backward_alpha");
        // A reference into settings, so these assignments change the request that the search
        // receives. A copy would lose them.
        foce::FoceConfig& config = settings.request.config;
        config.max_outer_iter = size_arg(max_outer_iter, "max_outer_iter");
        config.max_inner_iter = size_arg(max_inner_iter, "max_inner_iter");
        config.tol = tl_py::arg_f64(tol, "tol");
        config.rel_tol = tl_py::arg_f64(rel_tol, "rel_tol");

        // 2-4. Error model, Omega, parameter names.
        const pk::ErrorModel em = error_model_arg(em_name, sg, sa);
        // Built here so that its own check comes first.
        (void)tl_py::unwrap(foce::OmegaMatrix::from_diagonal(omega_sd));
        const std::vector<std::string> params = pnames ? *pnames : std::vector<std::string>{"CL", "V", "Ka"};

        // 5-8. Covariate columns and the candidates.
        if (columns.size() != names.size()) {
          throw py::value_error("covariates and covariate_names must have the same length");
        }
        // The check above makes names[c] valid for every column. Columns hold one value per
        // observation, not per subject: two subjects with three observations each need 6 values in
        // every covariate.
        for (std::size_t c = 0; c < columns.size(); ++c) {
          if (columns[c].size() != t.size()) {
            throw py::value_error("covariate '" + names[c] + "' has " + std::to_string(columns[c].size()) +
                                  " values, expected " + std::to_string(t.size()) + " (n_obs)");
          }
        }
        // Each column is now as long as times, so an idx that is no longer than times has a
        // covariate value for each of its entries. Without covariates there is nothing to line up
        // and the test is skipped.
        if (!columns.empty() && idx.size() > t.size()) {
          tl_py::raise_value_error(tl_core::Error::validation("times/y/subject_idx length mismatch"));
        }
        // Must stay ahead of build_candidates and of the dose vector, since n sizes that vector.
        tl_py::unwrap(vpc::check_subject_count(n));
        if (!columns.empty() && n == 0) {
          tl_py::raise_value_error(tl_core::Error::validation("n_subjects must be > 0 when covariates are given"));
        }
        std::vector<scm::CovariateColumn> cols;
        for (std::size_t c = 0; c < columns.size(); ++c) {
          // The relationships are matched by position and may be fewer than the covariates. Three
          // covariates with ["exponential"] get exponential, power and power. Entries past the
          // last covariate are not read.
          scm::ScmRelationship r = scm::ScmRelationship::Power;
          if (rels && c < rels->size()) {
            // The lower-cased word is also the one shown in the error, so "Linear" is reported as
            // 'linear'.
            const std::string word = pk::ascii_lower((*rels)[c]);
            const auto parsed = scm::relationship_from_name(word);
            if (!parsed) {
              throw py::value_error("Unknown relationship '" + word +
                                    "'. Use 'power', 'proportional', or 'exponential'.");
            }
            r = *parsed;
          }
          cols.push_back({names[c], columns[c], r});
        }
        const std::vector<scm::CovariateCandidate> candidates = scm::build_candidates(cols, idx, n, params);

        // 9. The search: every subject takes the one dose.
        const std::vector<double> doses(n, dv);
        // Also a reference into settings, the other half of the request whose config was filled
        // above. The vectors assigned below are locals that outlive the search, and they have to
        // stay so if the request only views them.
        foce::PopulationRequest& problem = settings.request.problem;
        // The model is fixed: scm has no model argument, and the default names CL, V and Ka belong
        // to this one.
        problem.model = foce::CompartmentModel::Oral1;
        problem.data = {t, yv, idx, n};
        problem.doses = doses;
        problem.bioavailability = f;
        problem.error_model = em;
        problem.theta_init = theta;
        // The search gets the plain vector. The matrix built from it earlier served only as a
        // check and was thrown away.
        problem.omega_init = omega_sd;
        const scm::ScmResult r = tl_py::unwrap(scm::run_1cpt_oral(settings, candidates));

        // 10. The dict.
        py::dict out;
        out["selected"] = steps_list(r.selected);
        out["forward_trace"] = steps_list(r.forward_trace);
        out["backward_trace"] = steps_list(r.backward_trace);
        out["base_ofv"] = r.base_ofv;
        out["final_ofv"] = r.final_ofv;
        // Both counts are the lengths of the traces above, so they count recorded steps and not
        // the selected covariates.
        out["n_forward_steps"] = r.forward_trace.size();
        out["n_backward_steps"] = r.backward_trace.size();
        out["theta"] = tl_py::f64_list(r.theta);
        out["omega"] = float_rows(r.omega.to_matrix());
        out["base_converged"] = r.base_converged;
        return out;
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::arg("covariates"),
      py::arg("covariate_names"), py::kw_only(), py::arg("dose"), py::arg("bioavailability") = 1.0,
      py::arg("error_model") = "proportional", py::arg("sigma") = 0.1, py::arg("sigma_add") = py::none(),
      py::arg("theta_init"), py::arg("omega_init"), py::arg("param_names") = py::none(),
      py::arg("relationships") = py::none(), py::arg("forward_alpha") = 0.05, py::arg("backward_alpha") = 0.01,
      // Each fit stops where it converges; the budget is large enough for the search to compare
      // converged fits (its normalised theta steps need several hundred iterations from a start).
      py::arg("max_outer_iter") = 2000, py::arg("max_inner_iter") = 20, py::arg("tol") = 1e-4,
      py::arg("rel_tol") = 1e-8, doc(kScmSignature, kScmDoc).c_str());
}

TL_PY_ENTRY(simulate_trial, be_sample_size) {
  m.def(
      "simulate_trial",
      [](py::object n_subjects, py::object dose, py::object obs_times, py::object pk_model, py::object theta,
         py::object omega, py::object sigma, py::object error_model, py::object bioavailability, py::object seed) {
        ts::TrialConfig config;
        config.n_subjects = tl_py::arg_u64(n_subjects, "n_subjects");
        // The dose and the bioavailability are set aside here, because the dosing entry also needs
        // the route, which depends on the model chosen below.
        const double amount = tl_py::arg_f64(dose, "dose");
        config.obs_times = tl_py::arg_f64_seq(obs_times, "obs_times");
        const std::string model_name = tl_py::arg_str(pk_model, "pk_model");
        config.theta = tl_py::arg_f64_seq(theta, "theta");
        // A flat sequence of numbers, not the rows of a matrix that pk_vpc and pk_npde take.
        config.omega = tl_py::arg_f64_seq(omega, "omega");
        config.sigma = tl_py::arg_f64(sigma, "sigma");
        const std::string em_name = tl_py::arg_str(error_model, "error_model");
        const double f = tl_py::arg_f64(bioavailability, "bioavailability");
        config.seed = tl_py::arg_u64(seed, "seed");

        // Compared as written, without lower-casing: "1CPT_ORAL" is refused here although the
        // diagnostics accept it. Both names are checked only after the last argument is converted,
        // so a badly typed seed is reported before an unknown model.
        if (model_name == "1cpt_oral") {
          config.pk_model = ts::PkModelType::OneCompartmentOral;
        } else if (model_name == "2cpt_iv") {
          config.pk_model = ts::PkModelType::TwoCompartmentIv;
        } else if (model_name == "2cpt_oral") {
          config.pk_model = ts::PkModelType::TwoCompartmentOral;
        } else {
          throw py::value_error("pk_model must be '1cpt_oral', '2cpt_iv', or '2cpt_oral'");
        }
        // Matched against two names on its own instead of through error_model_arg; there is no
        // sigma_add in this function.
        if (em_name == "additive") {
          config.error_model.kind = ts::TrialErrorKind::Additive;
        } else if (em_name == "proportional") {
          config.error_model.kind = ts::TrialErrorKind::Proportional;
        } else {
          throw py::value_error("error_model must be 'additive' or 'proportional'");
        }
        // The IV model carries the bioavailability unused.
        const tl_inference::dosing::DoseRoute route =
            config.pk_model == ts::PkModelType::TwoCompartmentIv
                ? tl_inference::dosing::DoseRoute{tl_inference::dosing::DoseRouteKind::IvBolus, f}
                : tl_inference::dosing::DoseRoute::oral(f);
        // The one entry in dosing. The trial has a single dose argument, so there is no list of
        // doses to spread over the subjects.
        config.dosing.push_back({0.0, amount, route});
        const ts::TrialResult r = tl_py::unwrap(tl_py::interruptible([&] { return ts::simulate_trial(config); }));

        // trial_dict copies the numbers into Python objects, so r may end with this call.
        return trial_dict(r);
      },
      py::kw_only(), py::arg("n_subjects"), py::arg("dose"), py::arg("obs_times"), py::arg("pk_model") = "1cpt_oral",
      py::arg("theta"), py::arg("omega"), py::arg("sigma"), py::arg("error_model") = "proportional",
      py::arg("bioavailability") = 1.0, py::arg("seed") = 42,
      doc(kTrialSignature,
          "Simulate a single clinical trial with population PK parameters.\n"
          "\n"
          "The population is drawn from seed and the residual errors from seed + 1515870810, so runs meant to be "
          "independent need seeds that do not differ by 1515870810.")
          .c_str());
}
