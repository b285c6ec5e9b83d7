// nlme_saem and bootstrap_nlme: argument conversion, the ordered checks, the dispatch over
// model x optional input onto the SAEM fits, and the result dicts. The interpreter lock stays
// held; the fits use the worker pool for their per-subject and per-replicate work.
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
#include "inference/population/models.hpp"
#include "inference/population/saem.hpp"
#include "inference/population/saem_bootstrap.hpp"
#include "population_args.hpp"
#include "population_options.hpp"

namespace py = pybind11;

namespace {

namespace foce = tl_inference::foce;
namespace saem = tl_inference::saem;
namespace pk = tl_inference::pk;
using CM = foce::CompartmentModel;
using tl_py::doc;
using tl_py::opt_f64;
using tl_py::opt_typed;
using tl_py::rows_to_py;

// Turns Python arguments into one SAEM fit, or into a bootstrap that repeats such fits, and hands
// the engine's answer back as a dict. Both entry points convert their whole argument list first,
// with LeadingArgs for the shared opening and saem_config for the shared settings, and judge the
// values afterwards. LeadingArgs::resolve has to run before the doses go to the engine, because it
// adjusts them in place. The model name is then looked up, the theta count checked, and the
// optional inputs parsed against the subject count. Engine errors are raised before a result dict
// is started.
constexpr const char* kSaemSignature =
    "nlme_saem(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, bioavailability=1.0, "
    "error_model=\"proportional\", sigma=0.1, sigma_add=None, theta_init, omega_init, omega_matrix=None, "
    "covariates=None, time_varying_covariates=None, iov=None, random_effect_transforms=None, regimens=None, "
    "n_burn=200, n_iter=100, n_chains=1, seed=12345, tol=1e-4, return_theta_trace=False, lloq=None)";
constexpr const char* kSaemDoc =
    "SAEM population PK estimation with model dispatch.\n\n"
    "The residual error is held fixed at the given error_model and sigma (sigma_add): SAEM estimates\n"
    "theta and Omega only, and the result's sigma is the value passed in.\n\n"
    "Supported models: \"1cpt_iv\" (2θ), \"1cpt_oral\" (3θ), \"2cpt_iv\" (4θ),\n"
    "\"2cpt_oral\" (5θ), \"3cpt_iv\" (6θ), \"3cpt_oral\" (7θ).\n\n"
    "Every draw of the fit comes from one generator seeded with seed, so different seeds give independent runs.\n\n"
    "n_burn, n_iter and n_chains are each at most 100000000000, and so is n_chains * (n_burn + n_iter): "
    "larger counts could not finish within about a day and are refused before the fit starts.";

constexpr const char* kBootstrapSignature =
    "bootstrap_nlme(times, y, subject_idx, n_subjects, *, model=\"1cpt_oral\", doses, bioavailability=1.0, "
    "error_model=\"proportional\", sigma=0.1, sigma_add=None, theta, omega, covariates=None, n_bootstrap=200, "
    "conf_level=0.95, ci_method=\"percentile\", n_burn=200, n_iter=100, n_chains=1, seed=42, tol=1e-4)";

// Pairs the spelling a Python caller passes with the engine's enumerator. The name points at a
// string literal, so the table can be constexpr and owns nothing.
struct ModelName {
  const char* name;
  CM model;
};

// model_of searches this table from the front; the names are distinct, so row order does not
// affect the answer. The refusal texts in both entry points and the docstring spell the names out
// by hand, so a new row has to be added there as well.
constexpr ModelName kModels[] = {{"1cpt_iv", CM::Iv1},     {"1cpt_oral", CM::Oral1}, {"2cpt_iv", CM::Iv2},
                                 {"2cpt_oral", CM::Oral2}, {"3cpt_iv", CM::Iv3},     {"3cpt_oral", CM::Oral3}};

// Being noreturn, it lets the entry points dereference the looked-up model straight after the test
// that calls it.
[[noreturn]] void refuse(const std::string& msg) { throw py::value_error(msg); }

// The engine's refusals of a request keep the front end's texts: ValueError with the message alone.
template <class T>
T bare(tl_core::Result<T>&& r) {
  if (!r) refuse(r.error().message());
  // The value is moved out, which is why the parameter is an rvalue reference: the caller gives up
  // the Result.
  return std::move(*r);
}
void bare(tl_core::Status&& s) {
  if (!s) refuse(s.error().message());
}

// The arguments both entry points open with, converted in their order; `resolve` then parses
// the error model and gives every subject the one dose where a single one is given.
struct LeadingArgs : tl_py::SubjectArgs {
  // Kept as raw text until resolve runs, so an unknown error model is reported after the
  // conversion of the later arguments, not in the middle of it.
  std::string em_name;
  double sg;
  // Holds no value when sigma_add is not given. It is passed to error_model_arg in either case,
  // together with the name it has to fit.
  std::optional<double> sa;

  // The base class is initialised first and the members then follow their declaration order, so
  // the first bad argument in signature order is the one reported. Reordering em_name, sg and sa
  // would change which error a caller with two bad arguments sees.
  LeadingArgs(py::handle times, py::handle y, py::handle subject_idx, py::handle n_subjects, py::handle model,
              py::handle dose_arg, py::handle bioavailability, py::handle error_model, py::handle sigma,
              py::handle sigma_add)
      : SubjectArgs(times, y, subject_idx, n_subjects, model, dose_arg, bioavailability),
        em_name(tl_py::arg_str(error_model, "error_model")),
        sg(tl_py::arg_f64(sigma, "sigma")),
        sa(opt_f64(sigma_add, "sigma_add")) {}

  // Call it once conversion is complete and before doses is used. The error model is parsed ahead
  // of the broadcast, so a bad error model is reported before a dose list of the wrong length. The
  // broadcast rewrites the inherited doses member, which is why this method is not const.
  pk::ErrorModel resolve() {
    const pk::ErrorModel em = tl_py::error_model_arg(em_name, sg, sa);
    tl_py::broadcast_population_doses(doses, n, t.size());
    return em;
  }
  // Groups the observations with their subject indexes and the subject count. Doses and
  // bioavailability are not part of it and have to be passed to the engine separately.
  foce::PopulationData data() const { return {t, yv, idx, n}; }
};

// The SAEM settings both take last. Neither dict has a key for the covariance step.
// Chain steps (chains x iterations) of one fit that finish within about a day at the smallest
// input (one subject, one observation: about 0.85 us an iteration); a bootstrap's replicates
// run side by side on the pool, so it may take 16 times as many steps in all. Each replicate
// keeps its estimates, which bounds the replicate count by memory.
constexpr std::uint64_t kMaxSaemSteps = 100'000'000'000;
// Comes to 1,600,000,000,000 steps, the figure the bootstrap's docstring quotes; the two must be
// changed together.
constexpr std::uint64_t kMaxBootstrapSteps = 16 * kMaxSaemSteps;
// This cap and the step cap meet at 1.6e12 / 1e8 = 16,000 steps per replicate. Shorter fits, such
// as the default of 300 steps, reach the replicate cap first; longer ones reach the step cap
// first.
constexpr std::uint64_t kMaxBootstrapReplicates = 100'000'000;

// Builds the settings in signature order, so the first unusable one is the one reported. Each
// count is capped alone and then their combination is: 1,000,000 chains with 100,000 burn-in and
// 100,000 main iterations pass the single caps, but make 2e11 steps and are refused.
saem::SaemConfig saem_config(py::handle n_burn, py::handle n_iter, py::handle n_chains, py::handle seed,
                             py::handle tol) {
  saem::SaemConfig cfg;
  cfg.n_burn = tl_py::arg_count(n_burn, "n_burn", kMaxSaemSteps);
  cfg.n_iter = tl_py::arg_count(n_iter, "n_iter", kMaxSaemSteps);
  cfg.n_chains = tl_py::arg_count(n_chains, "n_chains", kMaxSaemSteps);
  // The product needs 128 bits. With each count at its cap it is 1e11 * 2e11 = 2e22, beyond the
  // 64-bit limit of about 1.8e19, so a 64-bit product could wrap to a small number and pass the
  // check.
  tl_py::check_work(
      "n_chains * (n_burn + n_iter)",
      static_cast<unsigned __int128>(cfg.n_chains) * (static_cast<unsigned __int128>(cfg.n_burn) + cfg.n_iter),
      kMaxSaemSteps);
  cfg.seed = tl_py::arg_u64(seed, "seed");
  cfg.tol = tl_py::arg_f64(tol, "tol");
  cfg.covariance_step = false;
  return cfg;
}

// The match is exact and case-sensitive. With with_iv1 false, "1cpt_iv" yields nullopt just as an
// unknown name does, so the caller's refusal text has to list the names that remain.
std::optional<CM> model_of(const std::string& name, bool with_iv1) {
  for (const auto& m : kModels) {
    if (name == m.name && (with_iv1 || m.model != CM::Iv1)) return m.model;
  }
  return std::nullopt;
}

// The bootstrap's own theta check; nlme_saem gets the same kind of check from check_saem_request.
// For "2cpt_iv", which takes 4 values, a list of 3 is refused with both numbers in the message.
void check_theta_count(const std::string& name, CM m, std::size_t given) {
  const std::size_t p = foce::n_theta_of(m);
  if (given != p) {
    refuse("model '" + name + "' requires " + std::to_string(p) + " theta parameters, got " + std::to_string(given));
  }
}

// The shared fit keys go at the top level and the SAEM diagnostics into a nested "saem" dict.
// Optional diagnostics are left out rather than set to None, so Python readers must test for the
// key.
py::dict pack_saem_result(const foce::FoceResult& r, const saem::SaemDiagnostics& diag, bool return_theta_trace) {
  py::dict d;
  tl_py::put_fit_keys(d, r);
  py::dict s;
  s["acceptance_rates"] = tl_py::f64_list(diag.acceptance_rates);
  s["ofv_trace"] = tl_py::f64_list(diag.ofv_trace);
  s["burn_in_only"] = diag.burn_in_only;
  // The key needs both the caller's request and a non-empty trace; asking for the trace does not
  // by itself guarantee that the key is there.
  if (return_theta_trace && !diag.theta_trace.empty()) s["theta_trace"] = rows_to_py(diag.theta_trace);
  if (!diag.relative_change.empty()) s["relative_change"] = py::cast(diag.relative_change);
  if (diag.geweke_scores) s["geweke_scores"] = py::cast(*diag.geweke_scores);
  d["saem"] = std::move(s);
  return d;
}

// Builds two-element lists by hand because pybind11's own conversion of std::pair gives tuples,
// which would change the type Python callers receive.
py::list pairs_to_py(const std::vector<std::pair<double, double>>& v) {
  py::list out;
  for (const auto& [lo, hi] : v) {
    py::list p;
    p.append(lo);
    p.append(hi);
    out.append(std::move(p));
  }
  return out;
}

}  // namespace

// Conversion covers the whole signature before any value is judged, so an lloq of the wrong type
// is reported ahead of an unknown model name. Keep that order when adding an argument.
TL_PY_ENTRY(nlme_saem, nlme_foce) {
  m.def(
      "nlme_saem",
      [](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object model,
         py::object doses, py::object bioavailability, py::object error_model, py::object sigma, py::object sigma_add,
         py::object theta_init, py::object omega_init, py::object omega_matrix, py::object covariates,
         py::object time_varying_covariates, py::object iov, py::object random_effect_transforms, py::object regimens,
         py::object n_burn, py::object n_iter, py::object n_chains, py::object seed, py::object tol,
         py::object return_theta_trace, py::object lloq) {
        // 1. Conversion.
        LeadingArgs args(times, y, subject_idx, n_subjects, model, doses, bioavailability, error_model, sigma,
                         sigma_add);
        const std::vector<double> theta = tl_py::arg_f64_seq(theta_init, "theta_init");
        const std::vector<double> omega_sd = tl_py::arg_f64_seq(omega_init, "omega_init");
        // None leaves the optional empty, which is different from an empty matrix. The shape is
        // not looked at here but after the request's rules have passed.
        const std::optional<std::vector<std::vector<double>>> omega_rows =
            omega_matrix.is_none() ? std::nullopt : std::optional(tl_py::arg_rows(omega_matrix, "omega_matrix"));
        // These five calls deal with the container alone; the contents are parsed further down,
        // once the model and its theta count are known. The flag is true for iov, the one input of
        // the five that is a dictionary and not a list.
        const auto cov_obj = opt_typed(covariates, "covariates", false);
        const auto tvc_obj = opt_typed(time_varying_covariates, "time_varying_covariates", false);
        const auto iov_obj = opt_typed(iov, "iov", true);
        const auto tr_obj = opt_typed(random_effect_transforms, "random_effect_transforms", false);
        const auto reg_obj = opt_typed(regimens, "regimens", false);
        saem::SaemConfig cfg = saem_config(n_burn, n_iter, n_chains, seed, tol);
        cfg.return_theta_trace = tl_py::arg_bool(return_theta_trace, "return_theta_trace");
        cfg.lloq = opt_f64(lloq, "lloq");

        // 2-4. Error model, dose broadcast, model and theta.
        const pk::ErrorModel em = args.resolve();
        const std::string& model_name = args.model_name;
        const std::size_t n = args.n;
        const std::vector<double>& dose_list = args.doses;
        const double f = args.f;
        const std::optional<CM> cm = model_of(model_name, true);
        if (!cm) {
          refuse("Unknown model '" + model_name +
                 "'. Supported: '1cpt_iv', '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'.");
        }
        // For "1cpt_oral" this is 3. The transform parser below uses it as the model dimension.
        const std::size_t p = foce::n_theta_of(*cm);
        foce::PopulationRequest rq;
        rq.model = *cm;
        rq.theta_init = theta;
        // Before the optional inputs are parsed, the request's rules check its theta count alone.
        bare(saem::check_saem_request(rq));

        // 6. Optional inputs, each parsed when given.
        if (cov_obj) rq.covariates = tl_py::parse_covariates(*cov_obj, n);
        if (tvc_obj) rq.time_varying_covariates = tl_py::parse_time_varying_covariates(*tvc_obj, n);
        if (iov_obj) rq.iov = tl_py::parse_iov_spec(*iov_obj, n);
        // Needs the theta count, so it cannot move above the model lookup.
        if (tr_obj) rq.transforms = tl_py::parse_random_effect_transforms(*tr_obj, p);
        if (reg_obj) rq.regimens = tl_py::parse_regimens(*reg_obj, n, model_name, f);
        // From here the rest of the request is filled in, so that the second check sees it
        // complete. The first check ran with these fields still at their defaults.
        rq.data = args.data();
        rq.doses = dose_list;
        rq.bioavailability = f;
        rq.error_model = em;
        rq.omega_init = omega_sd;
        rq.omega_matrix = omega_rows;
        // 7-8. One optional input at most; occasion and time-varying inputs for 1cpt_oral only.
        bare(saem::check_saem_request(rq));
        // Comes after the request's rules, so a forbidden combination of optional inputs is
        // reported before a matrix that is not square.
        if (omega_rows) tl_py::require_square(*omega_rows);

        // 9-11. Omega, the fit and the dict.
        const saem::SaemEstimator est(cfg);
        // The lambda captures est and rq by reference, so both must stay alive until the call
        // returns. A failed fit is raised by unwrap, before any packing.
        const saem::SaemFit r = tl_py::unwrap(tl_py::interruptible([&] { return est.fit(rq); }));
        return pack_saem_result(r.first, r.second, cfg.return_theta_trace);
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::kw_only(),
      py::arg("model") = "1cpt_oral", py::arg("doses"), py::arg("bioavailability") = 1.0,
      py::arg("error_model") = "proportional", py::arg("sigma") = 0.1, py::arg("sigma_add") = py::none(),
      py::arg("theta_init"), py::arg("omega_init"), py::arg("omega_matrix") = py::none(),
      py::arg("covariates") = py::none(), py::arg("time_varying_covariates") = py::none(), py::arg("iov") = py::none(),
      py::arg("random_effect_transforms") = py::none(), py::arg("regimens") = py::none(), py::arg("n_burn") = 200,
      py::arg("n_iter") = 100, py::arg("n_chains") = 1, py::arg("seed") = 12345, py::arg("tol") = 1e-4,
      py::arg("return_theta_trace") = false, py::arg("lloq") = py::none(), doc(kSaemSignature, kSaemDoc).c_str());
}

// Runs the same opening as nlme_saem but accepts covariates as its sole optional model input and
// takes the starting values as theta and omega. The model, theta count, interval method and
// covariates are checked in that order, all before the first replicate.
TL_PY_ENTRY(bootstrap_nlme, nlme_saem) {
  m.def(
      "bootstrap_nlme",
      [](py::object times, py::object y, py::object subject_idx, py::object n_subjects, py::object model,
         py::object doses, py::object bioavailability, py::object error_model, py::object sigma, py::object sigma_add,
         py::object theta_obj, py::object omega_obj, py::object covariates, py::object n_bootstrap,
         py::object conf_level, py::object ci_method, py::object n_burn, py::object n_iter, py::object n_chains,
         py::object seed, py::object tol) {
        // 1. Conversion.
        LeadingArgs args(times, y, subject_idx, n_subjects, model, doses, bioavailability, error_model, sigma,
                         sigma_add);
        const std::vector<double> theta = tl_py::arg_f64_seq(theta_obj, "theta");
        const std::vector<double> omega = tl_py::arg_f64_seq(omega_obj, "omega");
        const auto cov_obj = opt_typed(covariates, "covariates", false);
        const std::size_t n_boot = tl_py::arg_count(n_bootstrap, "n_bootstrap", kMaxBootstrapReplicates);
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        const std::string method = tl_py::arg_str(ci_method, "ci_method");
        const saem::SaemConfig cfg = saem_config(n_burn, n_iter, n_chains, seed, tol);
        // The inner sum stays in 64 bits, since two capped counts add up to 2e11 at most; the cast
        // on n_boot widens the rest of the product. The defaults give 200 * 1 * (200 + 100) =
        // 60,000 steps.
        tl_py::check_work("n_bootstrap * n_chains * (n_burn + n_iter)",
                          static_cast<unsigned __int128>(n_boot) * cfg.n_chains * (cfg.n_burn + cfg.n_iter),
                          kMaxBootstrapSteps);

        // 2-6. Error model, dose broadcast, model and theta, interval method, covariates.
        const pk::ErrorModel em = args.resolve();
        const std::string& model_name = args.model_name;
        const std::size_t n = args.n;
        // Passing false keeps "1cpt_iv" out of the bootstrap, so the message below names five
        // models where nlme_saem names six.
        const std::optional<CM> cm = model_of(model_name, false);
        if (!cm) {
          refuse("Unknown model '" + model_name +
                 "'. Supported: '1cpt_oral', '2cpt_iv', '2cpt_oral', '3cpt_iv', '3cpt_oral'.");
        }
        check_theta_count(model_name, *cm, theta.size());
        // Makes the method name case-insensitive: "BCa" is accepted as "bca". The refusal quotes
        // the lowered text, not the caller's spelling.
        const std::string lower = pk::ascii_lower(method);
        if (lower != "bca" && lower != "percentile") {
          refuse("Unknown ci_method '" + lower + "'. Use 'percentile' or 'bca'.");
        }
        // Stays empty when no covariates are given, and the empty vector is what the engine then
        // receives.
        std::vector<foce::CovariateSpec> covs;
        if (cov_obj) covs = tl_py::parse_covariates(*cov_obj, n);

        // 7-9. The bootstrap and its dict.
        const saem::SaemEstimator est(cfg);
        const foce::PopulationData data = args.data();
        // The seed is passed on its own although est was built from the same cfg. Under the scheme
        // in the docstring, seed 42 with 200 replicates draws subjects from 42 and fits with 43 to
        // 242, so 243 is the next seed that shares none of them.
        const saem::SaemBootstrapResult r = tl_py::unwrap(tl_py::interruptible([&] {
          return saem::bootstrap_saem(est, data, level, theta, omega, n_boot, lower == "bca", cfg.seed, *cm, args.f, em,
                                      args.doses, covs);
        }));
        py::dict d;
        d["theta_ci"] = pairs_to_py(r.theta_ci);
        d["omega_ci"] = pairs_to_py(r.omega_ci);
        d["theta_se"] = py::cast(r.theta_se);
        d["omega_se"] = py::cast(r.omega_se);
        d["n_successful"] = r.n_successful;
        d["warnings"] = py::cast(r.warnings);
        return d;
      },
      py::arg("times"), py::arg("y"), py::arg("subject_idx"), py::arg("n_subjects"), py::kw_only(),
      py::arg("model") = "1cpt_oral", py::arg("doses"), py::arg("bioavailability") = 1.0,
      py::arg("error_model") = "proportional", py::arg("sigma") = 0.1, py::arg("sigma_add") = py::none(),
      py::arg("theta"), py::arg("omega"), py::arg("covariates") = py::none(), py::arg("n_bootstrap") = 200,
      py::arg("conf_level") = 0.95, py::arg("ci_method") = "percentile", py::arg("n_burn") = 200,
      py::arg("n_iter") = 100, py::arg("n_chains") = 1, py::arg("seed") = 42, py::arg("tol") = 1e-4,
      doc(kBootstrapSignature,
          "Nonparametric bootstrap for SAEM: resample subjects, refit, collect CIs/SEs.\n"
          "\n"
          "The subjects of every replicate are drawn from one generator seeded with seed and replicate b is fitted "
          "with seed + 1 + b, so runs meant to be independent need seeds at least n_bootstrap + 1 apart.\n"
          "\n"
          "n_bootstrap is at most 100000000; n_burn, n_iter and n_chains are each at most 100000000000, and so "
          "is n_chains * (n_burn + n_iter); n_bootstrap * n_chains * (n_burn + n_iter) is at most "
          "1600000000000. Larger counts are refused before any replicate runs.")
          .c_str());
}
