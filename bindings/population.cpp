// nlme_foce: the arguments converted into one FOCE-family request, the engine's fit, and the
// result dict. The interpreter lock stays held; the fits use the worker pool for their
// per-subject work.
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/registry.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/estimator.hpp"
#include "population_args.hpp"
#include "population_options.hpp"

namespace py = pybind11;

namespace {

namespace foce = tl_inference::foce;
namespace pk = tl_inference::pk;
using tl_py::doc;

// Text that doc() puts into the docstring. The defaults here are separate from the py::arg
// defaults in the m.def call, so a changed default has to be edited in both places or the help
// drifts from the behaviour.
constexpr const char* kSignature =
    "nlme_foce(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", method=\"focei\", doses, "
    "bioavailability=1.0, error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, omega_init, "
    "omega_matrix=None, omega_fixed=None, diagonal_omega=False, max_outer_iter=100, max_inner_iter=20, tol=1e-4, "
    "rel_tol=1e-8, interaction=True, omega_damping=0.7, omega_max_ratio=100.0, estimate_sigma=True, lloq=None, "
    "its_max_iter=30, its_max_individual_iter=60, its_tol=1e-4, its_omega_damping=0.3, imp_n_iter=15, "
    "imp_n_samples=300, imp_proposal_scale=1.0, imp_seed=42, imp_tol=1e-4, imp_e_only=False, "
    "time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None)";

using tl_py::opt_f64;
using tl_py::opt_typed;
using tl_py::rows_to_py;
using tl_py::size_arg;

// An absent covariance step becomes None, so result_dict can store the return value without a
// test. Matrices go through rows_to_py as lists of row lists; the vectors are cast to flat lists.
py::object covariance_dict(const std::optional<foce::CovarianceStepResult>& c) {
  if (!c) return py::none();
  py::dict d;
  d["parameter_names"] = py::cast(c->parameter_names);
  d["r_matrix"] = rows_to_py(c->r_matrix);
  d["s_matrix"] = rows_to_py(c->s_matrix);
  d["covariance"] = rows_to_py(c->covariance);
  d["robust_covariance"] = rows_to_py(c->robust_covariance);
  d["se"] = py::cast(c->se);
  d["rse_pct"] = py::cast(c->rse_pct);
  d["r_eigenvalues"] = py::cast(c->r_eigenvalues);
  d["r_condition_number"] = c->r_condition_number;
  return d;
}

// put_fit_keys runs first because a Python dict keeps insertion order: the shared fit keys lead,
// then covariance_step, then imp. The last two keys are present in every result, holding None when
// the fit did not produce them.
py::dict result_dict(const foce::FoceResult& r, const std::optional<foce::ImpDiagnostics>& imp) {
  py::dict d;
  tl_py::put_fit_keys(d, r);
  d["covariance_step"] = covariance_dict(r.covariance_step);
  if (imp) {
    py::dict i;
    i["ofv_trace"] = py::cast(imp->ofv_trace);
    i["ess_fraction_trace"] = py::cast(imp->ess_fraction_trace);
    i["max_weight_trace"] = py::cast(imp->max_weight_trace);
    d["imp"] = std::move(i);
  } else {
    d["imp"] = py::none();
  }
  return d;
}

// The engine's refusals of a request keep the front end's texts: ValueError with the message alone.
template <class T>
T bare(tl_core::Result<T>&& r) {
  // A success is moved out of the result, which is why the parameter is an rvalue reference and
  // callers pass a temporary.
  if (!r) throw py::value_error(r.error().message());
  return std::move(*r);
}
inline void bare(tl_core::Status&& s) {
  if (!s) throw py::value_error(s.error().message());
}

}  // namespace

TL_PY_ENTRY(nlme_foce, rosenbaum_bounds) {
  // The arguments arrive as plain py::object so that the body, not pybind11's own casters,
  // converts them. That fixes the order of the checks, where typed parameters would give
  // pybind11's generic incompatible-arguments TypeError.
  m.def(
      "nlme_foce",
      [](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object model,
         py::object method, py::object doses, py::object bioavailability, py::object error_model, py::object sigma,
         py::object sigma_add, py::object theta_init, py::object omega_init, py::object omega_matrix,
         py::object omega_fixed, py::object diagonal_omega, py::object max_outer_iter, py::object max_inner_iter,
         py::object tol, py::object rel_tol, py::object interaction, py::object omega_damping,
         py::object omega_max_ratio, py::object estimate_sigma, py::object lloq, py::object its_max_iter,
         py::object its_max_individual_iter, py::object its_tol, py::object its_omega_damping, py::object imp_n_iter,
         py::object imp_n_samples, py::object imp_proposal_scale, py::object imp_seed, py::object imp_tol,
         py::object imp_e_only, py::object time_varying_covariates, py::object iov, py::object random_effect_transforms,
         py::object regimens) {
        // 1. Conversion.
        const std::vector<double> t = tl_py::arg_f64_seq(times, "times");
        // The conversions run in sequence and the first that throws ends the call, so with several
        // bad arguments the earliest in this order is the one reported.
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<std::uint64_t> idx = tl_py::arg_u64_seq(subject_idx, "subject_idx");
        const std::size_t n = size_arg(n_subjects, "n_subjects");
        const std::string model_name = tl_py::arg_str(model, "model");
        const std::string method_name = tl_py::arg_str(method, "method");
        // Left non-const because broadcast_population_doses may resize it in place further down.
        std::vector<double> dose_list = tl_py::arg_f64_seq(doses, "doses");
        const double f = tl_py::arg_f64(bioavailability, "bioavailability");
        const std::string em_name = tl_py::arg_str(error_model, "error_model");
        const double sg = tl_py::arg_f64(sigma, "sigma");
        const std::optional<double> sa = opt_f64(sigma_add, "sigma_add");
        const std::vector<double> theta = tl_py::arg_f64_seq(theta_init, "theta_init");
        std::vector<double> omega_sd = tl_py::arg_f64_seq(omega_init, "omega_init");
        // None gives an empty optional. Row lengths are not compared here; require_square does
        // that once the model name has been accepted.
        const std::optional<std::vector<std::vector<double>>> omega_rows =
            omega_matrix.is_none() ? std::nullopt : std::optional(tl_py::arg_rows(omega_matrix, "omega_matrix"));
        // Stays empty when omega_fixed is None, so None and an empty sequence give the engine the
        // same value.
        std::vector<bool> fixed;
        if (!omega_fixed.is_none()) {
          const py::object fast = tl_py::arg_fast_seq(omega_fixed, "omega_fixed");
          for (py::handle item : fast) fixed.push_back(tl_py::arg_bool(item, "omega_fixed"));
        }
        foce::FoceConfig cfg;
        cfg.diagonal_omega = tl_py::arg_bool(diagonal_omega, "diagonal_omega");
        cfg.max_outer_iter = size_arg(max_outer_iter, "max_outer_iter");
        cfg.max_inner_iter = size_arg(max_inner_iter, "max_inner_iter");
        cfg.tol = tl_py::arg_f64(tol, "tol");
        cfg.rel_tol = tl_py::arg_f64(rel_tol, "rel_tol");
        cfg.interaction = tl_py::arg_bool(interaction, "interaction");
        cfg.omega_damping = tl_py::arg_f64(omega_damping, "omega_damping");
        cfg.omega_max_ratio = tl_py::arg_f64(omega_max_ratio, "omega_max_ratio");
        cfg.estimate_sigma = tl_py::arg_bool(estimate_sigma, "estimate_sigma");
        cfg.lloq = opt_f64(lloq, "lloq");
        // The its and imp settings are converted whatever the method is, so a malformed imp_seed
        // raises even for method='focei'.
        foce::ItsConfig its;
        its.max_iter = size_arg(its_max_iter, "its_max_iter");
        its.max_individual_iter = size_arg(its_max_individual_iter, "its_max_individual_iter");
        its.tol = tl_py::arg_f64(its_tol, "its_tol");
        its.omega_damping = tl_py::arg_f64(its_omega_damping, "its_omega_damping");
        foce::ImpConfig imp;
        imp.n_iter = size_arg(imp_n_iter, "imp_n_iter");
        imp.n_samples = size_arg(imp_n_samples, "imp_n_samples");
        imp.proposal_scale = tl_py::arg_f64(imp_proposal_scale, "imp_proposal_scale");
        imp.seed = tl_py::arg_u64(imp_seed, "imp_seed");
        imp.tol = tl_py::arg_f64(imp_tol, "imp_tol");
        imp.e_only = tl_py::arg_bool(imp_e_only, "imp_e_only");
        // Only the outer Python type is checked at this point: iov has to be a dict (true), the
        // other three lists (false). The contents are parsed later, together with the subject
        // count or the model's parameter count they must match.
        const auto tvc_obj = opt_typed(time_varying_covariates, "time_varying_covariates", false);
        const auto iov_obj = opt_typed(iov, "iov", true);
        const auto tr_obj = opt_typed(random_effect_transforms, "random_effect_transforms", false);
        const auto reg_obj = opt_typed(regimens, "regimens", false);

        // Error model, dose broadcast, model and method names, the optional inputs; the engine
        // checks the request and reports its own refusals' texts as they stand.
        foce::FoceRequest rq;
        // From here on the order of the steps decides which refusal a caller sees: the error model
        // comes before the doses, and the doses before the model name.
        rq.problem.error_model = tl_py::error_model_arg(em_name, sg, sa);
        cfg.omega_fixed = std::move(fixed);
        // A one-element list becomes one dose per subject: [100.0] with n = 12 turns into twelve
        // entries of 100.0. This has to precede the assignment to rq.problem.doses, which takes
        // the expanded list. The observation count serves the size limit: one dose for 2000000
        // subjects is refused with 500 observations and accepted with 3000000.
        tl_py::broadcast_population_doses(dose_list, n, t.size());
        rq.problem.model = bare(foce::parse_compartment_model(model_name));
        // Compares each row's length with the number of rows, so 3 rows of 3 pass; agreement with
        // the model's parameter count is not tested by this call.
        if (omega_rows) tl_py::require_square(*omega_rows);
        const std::size_t p = foce::n_theta_of(rq.problem.model);
        if (tvc_obj) rq.problem.time_varying_covariates = tl_py::parse_time_varying_covariates(*tvc_obj, n);
        if (iov_obj) rq.problem.iov = tl_py::parse_iov_spec(*iov_obj, n);
        if (tr_obj) rq.problem.transforms = tl_py::parse_random_effect_transforms(*tr_obj, p);
        // The model name and f supply the route of events that give none, and f also the
        // bioavailability of oral routes that give none.
        if (reg_obj) rq.problem.regimens = tl_py::parse_regimens(*reg_obj, n, model_name, f);
        // Parsed after the optional inputs, so a malformed regimen is reported ahead of an unknown
        // method name.
        rq.method = tl_py::unwrap(foce::parse_foce_method(method_name));
        rq.problem.data = foce::PopulationData{t, yv, idx, n};
        rq.problem.doses = dose_list;
        rq.problem.bioavailability = f;
        rq.problem.theta_init = theta;
        rq.problem.omega_init = std::move(omega_sd);
        rq.problem.omega_matrix = omega_rows;
        rq.config = std::move(cfg);
        rq.its = its;
        rq.imp = imp;
        // Placed after the last assignment to rq because it judges the whole request. A refusal
        // surfaces as a ValueError before the fit starts.
        bare(foce::check_request(rq));
        // The inner lambda captures rq by reference, which holds because rq outlives the call. An
        // error from the fit is raised by unwrap, not by bare.
        foce::FoceFit r = tl_py::unwrap(tl_py::interruptible([&] { return foce::FoceEstimator{}.fit(rq); }));
        // 17. The dict.
        return result_dict(r.result, r.imp);
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::kw_only(),
      py::arg("model") = "1cpt_oral", py::arg("method") = "focei", py::arg("doses"), py::arg("bioavailability") = 1.0,
      py::arg("error_model") = "proportional", py::arg("sigma") = 0.1, py::arg("sigma_add") = py::none(),
      py::arg("theta_init"), py::arg("omega_init"), py::arg("omega_matrix") = py::none(),
      py::arg("omega_fixed") = py::none(), py::arg("diagonal_omega") = false, py::arg("max_outer_iter") = 100,
      py::arg("max_inner_iter") = 20, py::arg("tol") = 1e-4, py::arg("rel_tol") = 1e-8, py::arg("interaction") = true,
      py::arg("omega_damping") = 0.7, py::arg("omega_max_ratio") = 100.0, py::arg("estimate_sigma") = true,
      py::arg("lloq") = py::none(), py::arg("its_max_iter") = 30, py::arg("its_max_individual_iter") = 60,
      py::arg("its_tol") = 1e-4, py::arg("its_omega_damping") = 0.3, py::arg("imp_n_iter") = 15,
      py::arg("imp_n_samples") = 300, py::arg("imp_proposal_scale") = 1.0, py::arg("imp_seed") = 42,
      py::arg("imp_tol") = 1e-4, py::arg("imp_e_only") = false, py::arg("time_varying_covariates") = py::none(),
      py::arg("iov") = py::none(), py::arg("random_effect_transforms") = py::none(), py::arg("regimens") = py::none(),
      doc(kSignature,
          "FOCE/FOCEI population PK estimation with model dispatch.\n"
          "\n"
          "The importance-sampling draws come from one generator seeded with imp_seed, so different seeds give "
          "independent draws.")
          .c_str());
}
