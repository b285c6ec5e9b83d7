// The Python class Posterior and the multi-chain samplers sample, sample_walnuts and
// sample_mams with their result dictionary.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/logging.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "inference/mcmc/chain.hpp"
#include "inference/mcmc/diagnostics.hpp"
#include "inference/mcmc/hmc.hpp"
#include "inference/mcmc/mams.hpp"
#include "inference/mcmc/nuts.hpp"
#include "inference/mcmc/walnuts.hpp"
#include "support/numtext.hpp"
#include "support/text.hpp"

namespace py = pybind11;

using tl_inference::posterior::Prior;
using tl_inference::posterior::PriorKind;
using tl_py::doc;
using tl_py::PosteriorModel;
using tl_py::PyPosterior;

// The run's quality report as the result dictionary shows it (found by argument-dependent
// lookup from the diagnostics record).
namespace tl_inference::diagnostics {

// Pairs each key of the nested quality dict with its member. A member not listed here does not
// reach Python, and renaming a key changes what callers of the samplers read.
constexpr auto json_record(tl_support::json_read::tag<QualitySummary>) {
  namespace jr = tl_support::json_read;
  using R = QualitySummary;
  return jr::record("Quality", jr::field("status", &R::status), jr::field("enabled", &R::enabled),
                    jr::field("warnings", &R::warnings), jr::field("failures", &R::failures),
                    jr::field("total_draws", &R::total_draws), jr::field("max_r_hat", &R::max_r_hat),
                    jr::field("min_ess_bulk", &R::min_ess_bulk), jr::field("min_ess_tail", &R::min_ess_tail),
                    jr::field("min_ebfmi", &R::min_ebfmi));
}

// Gives the status as its text, so the quality dict holds a string instead of an enum number. It
// sits in this namespace so that it can be found from the enum's type.
py::object record_dict_value(QualityStatus s) { return py::str(to_string(s)); }

}  // namespace tl_inference::diagnostics

namespace {

// ---- result records ------------------------------------------------------------------------
// Each dictionary of the results is declared once here and converted by tl_py::record_dict
// in declared key order. Two field types have a dedicated conversion (below): a value per
// parameter name, and the posterior draws, whose lists are filled directly.

// {name: value} over the parameter names; NaN past the values.
struct NamedValues {
  // Borrowed, not owned: it points at the parameter names inside the SamplerResult, which has to
  // stay alive until the record has been converted.
  const std::vector<std::string>* names = nullptr;
  std::vector<double> values;
};

// {name: [[draws of chain 0], [draws of chain 1], ...]}.
struct PosteriorDraws {
  const std::vector<std::string>* names = nullptr;
  // Also borrowed, from the RunReport of the same call. The draws are not copied into this record;
  // they are read when the Python lists are filled.
  const tl_inference::chain::DrawColumns* columns = nullptr;
};

// One parameter's prior as the priors method shows it. A flat prior leaves center and width empty,
// and its dict then has the type key alone.
struct PriorRecord {
  std::string type;
  std::optional<double> center;
  std::optional<double> width;
};

// Built from two sources in sampler_result_to_py_gates: the numbers come from the computed
// diagnostics, the quality part from the gate that judged those numbers.
struct DiagnosticsRecord {
  NamedValues r_hat;
  NamedValues ess_bulk;
  NamedValues ess_tail;
  double divergence_rate = 0.0;
  double max_treedepth_rate = 0.0;
  double reversibility_stop_rate = 0.0;
  // A plain list in the result, unlike the three fields above that are keyed by parameter name.
  std::vector<double> ebfmi;
  tl_inference::diagnostics::QualitySummary quality;
};

// Per chain, per draw where nested. The tuning fields are the first chain's, absent without
// chains (inv_mass_matrix also for a diagonal metric).
struct SampleStatsRecord {
  std::vector<std::vector<bool>> diverging;
  std::vector<std::vector<std::uint64_t>> tree_depth;
  std::vector<std::vector<double>> accept_prob;
  std::vector<std::vector<double>> energy;
  std::vector<double> step_size;
  std::vector<std::vector<std::uint64_t>> n_leapfrog;
  std::vector<std::uint64_t> n_leapfrog_warmup_total;
  std::optional<std::string> metric_type;
  std::optional<std::vector<double>> inv_mass_matrix;
  std::optional<std::vector<double>> mass_diag;
};

// Carries borrowed pointers in posterior and in the name-keyed diagnostics, so it is filled and
// converted within one call and must not be kept beyond it.
struct SamplerRecord {
  PosteriorDraws posterior;
  SampleStatsRecord sample_stats;
  DiagnosticsRecord diagnostics;
  std::vector<std::string> param_names;
  // The three counts repeat what the caller asked for; they are not measured from the chains.
  std::uint64_t n_chains = 0;
  std::uint64_t n_warmup = 0;
  std::uint64_t n_samples = 0;
};

namespace jr = tl_support::json_read;

// omit_empty drops the key of an unset optional, so readers have to test whether center and width
// exist, not whether they are None.
constexpr auto json_record(jr::tag<PriorRecord>) {
  return jr::record("Prior", jr::field("type", &PriorRecord::type),
                    jr::field("center", &PriorRecord::center, jr::omit_empty),
                    jr::field("width", &PriorRecord::width, jr::omit_empty));
}

// r_hat, ess_bulk and ess_tail become dicts through the NamedValues conversion below, and quality
// goes through its own json_record, so this list needs no special handling for them.
constexpr auto json_record(jr::tag<DiagnosticsRecord>) {
  using R = DiagnosticsRecord;
  return jr::record("Diagnostics", jr::field("r_hat", &R::r_hat), jr::field("ess_bulk", &R::ess_bulk),
                    jr::field("ess_tail", &R::ess_tail), jr::field("divergence_rate", &R::divergence_rate),
                    jr::field("max_treedepth_rate", &R::max_treedepth_rate),
                    jr::field("reversibility_stop_rate", &R::reversibility_stop_rate), jr::field("ebfmi", &R::ebfmi),
                    jr::field("quality", &R::quality));
}

// The three tuning keys can be missing from the dict, so code that reads the result has to look
// for the key before using it. The other keys are present even when their lists are empty.
constexpr auto json_record(jr::tag<SampleStatsRecord>) {
  using R = SampleStatsRecord;
  return jr::record("SampleStats", jr::field("diverging", &R::diverging), jr::field("tree_depth", &R::tree_depth),
                    jr::field("accept_prob", &R::accept_prob), jr::field("energy", &R::energy),
                    jr::field("step_size", &R::step_size), jr::field("n_leapfrog", &R::n_leapfrog),
                    jr::field("n_leapfrog_warmup_total", &R::n_leapfrog_warmup_total),
                    jr::field("metric_type", &R::metric_type, jr::omit_empty),
                    jr::field("inv_mass_matrix", &R::inv_mass_matrix, jr::omit_empty),
                    jr::field("mass_diag", &R::mass_diag, jr::omit_empty));
}

// The top level of the dictionary. sample_stats and diagnostics are nested through their own
// json_record, while posterior goes through a record_dict_value overload that fills its lists
// directly.
constexpr auto json_record(jr::tag<SamplerRecord>) {
  using R = SamplerRecord;
  return jr::record("SamplerResult", jr::field("posterior", &R::posterior), jr::field("sample_stats", &R::sample_stats),
                    jr::field("diagnostics", &R::diagnostics), jr::field("param_names", &R::param_names),
                    jr::field("n_chains", &R::n_chains), jr::field("n_warmup", &R::n_warmup),
                    jr::field("n_samples", &R::n_samples));
}

}  // namespace

namespace {

// Python forms of the name-keyed fields (dicts keyed by parameter name).

py::object record_dict_value(const NamedValues& v) {
  py::dict d;
  // The loop runs over the names and not the values, so a short value list still gives a complete
  // dict. Names a and b with the single value 1.01 give a: 1.01 and b: nan.
  for (std::size_t i = 0; i < v.names->size(); ++i)
    d[py::str((*v.names)[i])] = i < v.values.size() ? v.values[i] : std::nan("");
  return d;
}

py::object record_dict_value(const PosteriorDraws& v) {
  py::dict posterior;
  // The chain count is read from the columns and used for each parameter, so the outer lists all
  // have the same length. The columns are addressed by parameter first and chain second.
  const std::size_t n_chains = v.columns->n_chains();
  for (std::size_t i = 0; i < v.names->size(); ++i) {
    py::list chains(n_chains);
    // PyList_SET_ITEM takes over the reference it is given, so release() has to give up ownership;
    // otherwise the draw list would be freed while the outer list still pointed at it. The macro
    // does not check the index or drop an old item, which is fine for a new list filled once with
    // c below n_chains.
    for (std::size_t c = 0; c < n_chains; ++c)
      PyList_SET_ITEM(chains.ptr(), static_cast<Py_ssize_t>(c),
                      tl_py::f64_list(v.columns->chain(i, c)).release().ptr());
    posterior[py::str((*v.names)[i])] = chains;
  }
  return posterior;
}

}  // namespace

namespace {

// ---- Posterior ---------------------------------------------------------------------------

std::size_t lookup(const PyPosterior& p, const std::string& name) {
  // Turns a name into the parameter's position, which the setters use as the index into p.priors.
  // An unknown name raises ValueError here, before any prior has been changed.
  auto it = p.index.find(name);
  if (it == p.index.end()) throw py::value_error("Unknown parameter name " + tl_support::text::debug_quote(name));
  return it->second;
}

// Entry check of the evaluation methods: the Python object is read into a vector of doubles and
// validated against p.dim. The name passed in is the one the caller knows, such as theta or z.
std::vector<double> vector_arg(const PyPosterior& p, py::handle obj, const char* name) {
  std::vector<double> v = tl_py::extract_f64_vec(obj);
  tl_py::validate_f64_vec(name, v, p.dim);
  return v;
}

// The engine's error message alone (a prior width is checked when it is set, so these
// terms fail only for a list built elsewhere).
template <class T>
T or_raise_bare(tl_core::Result<T>&& r) {
  if (!r) throw py::value_error(r.error().message());
  // Moving the value out is valid at this point because the error case has already left through
  // the throw above.
  return std::move(*r);
}

// Takes theta in model parameters. Callers that start from unbounded coordinates have to map them
// with to_constrained first.
double log_prior(const PyPosterior& p, std::span<const double> theta) {
  return or_raise_bare(tl_inference::posterior::log_prior(p.priors, theta));
}

// -grad_nll(θ) plus the prior gradient.
std::vector<double> log_density_grad(const PyPosterior& p, std::span<const double> theta, const char* prefix) {
  // The model returns the gradient of the negative log-likelihood, so its sign is flipped before
  // the prior is added. add_log_prior_gradient works in place on g, and flipping afterwards would
  // turn the sign of the prior part too.
  std::vector<double> g = tl_py::unwrap(p.model.grad_nll(theta), prefix);
  for (double& v : g) v = -v;
  const tl_core::Status st = tl_inference::posterior::add_log_prior_gradient(p.priors, theta, g);
  if (!st) throw py::value_error(st.error().message());
  return g;
}

std::vector<double> to_constrained(const PyPosterior& p, std::span<const double> z) {
  // The copy gives forward_into an output buffer with the same length as z.
  std::vector<double> theta(z.begin(), z.end());
  p.transform.forward_into(z, theta);
  return theta;
}

// ---- sampler options and result -----------------------------------------------------------

using tl_core::Result;
using tl_inference::chain::SamplerResult;
using tl_inference::hmc::InitStrategy;
using tl_inference::hmc::MetricKind;

// The match is exact and case-sensitive, so "MLE" raises ValueError just as an unknown word does.
InitStrategy parse_init_strategy(const std::string& s) {
  if (s == "random") return InitStrategy::Random;
  if (s == "mle") return InitStrategy::Mle;
  if (s == "pathfinder") return InitStrategy::Pathfinder;
  throw py::value_error("init must be 'random', 'mle', or 'pathfinder', got '" + s + "'");
}

// Several spellings lead to one kind, so "diag_e" and "diagonal" start the same run. sample_mams
// does not come through here; it tests its metric name itself, and a new spelling has to be added
// in both places.
MetricKind parse_metric_type(const std::string& s) {
  if (s == "diagonal" || s == "diag" || s == "diag_e") return MetricKind::Diagonal;
  if (s == "dense" || s == "dense_e") return MetricKind::Dense;
  if (s == "auto") return MetricKind::Auto;
  throw py::value_error("metric must be 'diagonal', 'dense', or 'auto', got '" + s + "'");
}

// Both ends are excluded: 0.8 passes, while 0.0, 1.0 and NaN are refused.
bool finite_in_open_unit(double v) { return std::isfinite(v) && v > 0.0 && v < 1.0; }

// Range checks common to sample and sample_walnuts. It takes plain values, so it can serve their
// two different config types. It runs after all arguments have been converted and before the model
// is looked at, so bad settings are reported without building a target.
void validate_common_adaptive_sampler_config(std::uint64_t n_chains, std::uint64_t n_samples, double target_accept,
                                             double init_jitter, std::optional<double> init_jitter_rel,
                                             std::optional<double> init_overdispersed_rel) {
  if (n_chains == 0) throw py::value_error("n_chains must be >= 1");
  if (n_samples == 0) throw py::value_error("n_samples must be >= 1");
  if (!finite_in_open_unit(target_accept)) throw py::value_error("target_accept must be finite and in (0,1)");
  if (!std::isfinite(init_jitter) || init_jitter < 0.0) throw py::value_error("init_jitter must be finite and >= 0");
  // The relative settings are switched off by leaving them None. An explicit 0.0 raises, whereas
  // init_jitter accepts 0.0 as its off value.
  if (init_jitter_rel && !(std::isfinite(*init_jitter_rel) && *init_jitter_rel > 0.0)) {
    throw py::value_error("init_jitter_rel must be finite and > 0");
  }
  if (init_overdispersed_rel && !(std::isfinite(*init_overdispersed_rel) && *init_overdispersed_rel > 0.0)) {
    throw py::value_error("init_overdispersed_rel must be finite and > 0");
  }
  // init_jitter counts as set when it is above zero, because its default is 0.0; the other two
  // count as soon as they hold a value. With init_jitter 0.1 and init_jitter_rel 0.2 the sum is 2
  // and the call raises; with 0.0 and 0.2 it is 1 and passes.
  const int n_set = (init_jitter > 0.0 ? 1 : 0) + (init_jitter_rel ? 1 : 0) + (init_overdispersed_rel ? 1 : 0);
  if (n_set > 1) throw py::value_error("init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
}

// Keeps "not given" apart from any number: None becomes an empty optional, and everything else
// must convert to a double.
std::optional<double> arg_opt_f64(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_f64(obj, name);
}

// The run size of NUTS and WALNUTS, read in signature order.
struct RunSize {
  // The order of the members is part of the contract. Callers unpack this struct with a structured
  // binding, which goes by position, and as all four members have the same type a swapped pair
  // would still compile.
  std::uint64_t n_chains;
  std::uint64_t n_warmup;
  std::uint64_t n_samples;
  std::uint64_t seed;
};

// Warm-up lengths a chain finishes within about a day on a 16-core machine at the cheapest
// target (a one-dimensional standard normal: about 1.4 us a NUTS and 0.7 us a WALNUTS
// iteration, 30 us a MAMS one); longer ones are refused before anything runs.
constexpr std::uint64_t kMaxWarmup = 100'000'000'000;
// At the 30 us an iteration given above, 3,000,000,000 iterations take 90,000 seconds, or 25
// hours. The general cap is about 33 times higher because the other two samplers have much cheaper
// iterations.
constexpr std::uint64_t kMaxMamsWarmup = 3'000'000'000;

// The conversions are separate statements, which fixes their order: when several arguments are
// bad, the first in the signature is the one reported.
RunSize arg_run_size(py::handle n_chains, py::handle n_warmup, py::handle n_samples, py::handle seed) {
  RunSize r{};
  r.n_chains = tl_py::arg_u64(n_chains, "n_chains");
  // The warm-up count alone gets its upper limit here. The chain count and the number of kept
  // draws are limited later, in sized_sampling_target, where the model's dimension is known.
  r.n_warmup = tl_py::arg_count(n_warmup, "n_warmup", kMaxWarmup);
  r.n_samples = tl_py::arg_u64(n_samples, "n_samples");
  r.seed = tl_py::arg_u64(seed, "seed");
  return r;
}

// The chain-start arguments NUTS and WALNUTS share, read in signature order; the jitter
// settings go into `config`, the names to parse and the data are returned.
struct ChainStartArgs {
  // Both names stay as text until the range checks have passed, so a call with a bad target_accept
  // and a bad metric name reports target_accept first.
  std::string init_strategy;
  std::string metric;
  std::optional<std::vector<double>> data;
};

// Works with any config type that has the four jitter members under these names; sample passes a
// NutsConfig and sample_walnuts an AdaptiveWalnutsConfig. Values are stored without range checks,
// which the callers make afterwards.
template <class Config>
ChainStartArgs arg_chain_start(Config& config, py::handle init_strategy, py::handle metric, py::handle init_jitter,
                               py::handle init_jitter_rel, py::handle init_overdispersed_rel,
                               py::handle stepsize_jitter, py::handle data) {
  ChainStartArgs a;
  a.init_strategy = tl_py::arg_str(init_strategy, "init_strategy");
  a.metric = tl_py::arg_str(metric, "metric");
  config.init_jitter = tl_py::arg_f64(init_jitter, "init_jitter");
  config.init_jitter_rel = arg_opt_f64(init_jitter_rel, "init_jitter_rel");
  config.init_overdispersed_rel = arg_opt_f64(init_overdispersed_rel, "init_overdispersed_rel");
  config.stepsize_jitter = tl_py::arg_f64(stepsize_jitter, "stepsize_jitter");
  a.data = tl_py::arg_opt_f64_seq(data, "data");
  return a;
}

// What the result dictionary reports besides the chains, worked out without the interpreter.
struct RunReport {
  // Kept in the report because it serves twice: the diagnostics are computed with it, and the
  // posterior lists are later filled from it.
  tl_inference::chain::DrawColumns columns;
  tl_inference::diagnostics::DiagnosticsResult diagnostics;
  tl_inference::diagnostics::QualitySummary quality;
};

RunReport run_report(const SamplerResult& r, std::uint64_t n_chains, std::uint64_t n_samples, bool mams) {
  namespace diag = tl_inference::diagnostics;
  // Everything inside is plain C++ data, so other Python threads can run during the computation.
  // Code added to this lambda must not create or touch Python objects.
  return tl_py::without_gil([&] {
    RunReport rep;
    // The three steps build on one another: the diagnostics need the columns, and the quality
    // summary judges the finished diagnostics.
    rep.columns = r.columns();
    rep.diagnostics = diag::compute_diagnostics(r, rep.columns);
    // The flag picks the set of gate settings for the summary: sample_mams passes true, the other
    // two samplers false. The diagnostics themselves are computed the same way for all three.
    rep.quality = diag::quality_summary(rep.diagnostics, n_chains, n_samples,
                                        mams ? diag::QualityGateConfig::mams() : diag::QualityGateConfig::standard());
    return rep;
  });
}

// One entry per chain.
template <class F>
auto per_chain(const SamplerResult& r, F&& f) {
  // The element type comes from what f returns for a chain, with references and const removed so
  // that it can be stored in a vector. decltype does not evaluate its operand, so front() is never
  // called here and a result without chains gives an empty vector.
  std::vector<std::decay_t<decltype(f(r.chains.front()))>> out;
  out.reserve(r.chains.size());
  for (const auto& ch : r.chains) out.push_back(f(ch));
  return out;
}

// The result is passed as const, so the statistics are copied out of the chains and r stays usable
// for the names and draws that the caller still needs.
SampleStatsRecord sample_stats(const SamplerResult& r) {
  SampleStatsRecord s;
  s.diverging = per_chain(r, [](const auto& ch) { return ch.divergences; });
  s.tree_depth = per_chain(r, [](const auto& ch) { return ch.tree_depths; });
  s.accept_prob = per_chain(r, [](const auto& ch) { return ch.accept_probs; });
  s.energy = per_chain(r, [](const auto& ch) { return ch.energies; });
  s.step_size = per_chain(r, [](const auto& ch) { return ch.step_size; });
  s.n_leapfrog = per_chain(r, [](const auto& ch) { return ch.n_leapfrogs; });
  s.n_leapfrog_warmup_total = per_chain(r, [](const auto& ch) { return ch.n_leapfrog_warmup_total; });
  // front() on an empty vector is undefined behaviour, so the tuning fields are read only if a
  // chain exists. Otherwise the three optionals stay unset and their keys are left out of the
  // dict.
  if (!r.chains.empty()) {
    const auto& first = r.chains.front();
    s.metric_type = first.metric_type;
    s.inv_mass_matrix = first.inv_mass_matrix;
    s.mass_diag = first.mass_diag;
  }
  return s;
}

// The result dictionary of sample, sample_walnuts and sample_mams, with its quality report.
py::dict sampler_result_to_py_gates(const SamplerResult& r, std::uint64_t n_chains, std::uint64_t n_warmup,
                                    std::uint64_t n_samples, bool mams) {
  // This local has to live until the conversion at the end of the function, because the posterior
  // field takes a pointer to its columns.
  RunReport rep = run_report(r, n_chains, n_samples, mams);
  auto& d = rep.diagnostics;
  SamplerRecord out;
  out.posterior = {&r.param_names, &rep.columns};
  out.sample_stats = sample_stats(r);
  // From here on the vectors of d are moved away, so d must not be read for them again. The
  // quality summary is not affected, as run_report finished it before returning.
  out.diagnostics.r_hat = {&r.param_names, std::move(d.r_hat)};
  out.diagnostics.ess_bulk = {&r.param_names, std::move(d.ess_bulk)};
  out.diagnostics.ess_tail = {&r.param_names, std::move(d.ess_tail)};
  out.diagnostics.divergence_rate = d.divergence_rate;
  out.diagnostics.max_treedepth_rate = d.max_treedepth_rate;
  out.diagnostics.reversibility_stop_rate = d.reversibility_stop_rate;
  out.diagnostics.ebfmi = std::move(d.ebfmi);
  out.diagnostics.quality = std::move(rep.quality);
  // A copy and not a move: r is const, and the name-keyed fields above still point at the same
  // vector.
  out.param_names = r.param_names;
  out.n_chains = n_chains;
  out.n_warmup = n_warmup;
  out.n_samples = n_samples;
  // All Python lists and dicts are built in this call, while r and rep are both alive. The
  // finished dict holds its own objects and no pointer into either of them, but the interpreter
  // lock has to be held.
  return tl_py::record_dict(out);
}

constexpr const char* kPosteriorDoc =
    "Posterior wrapper: provides constrained and unconstrained log-density evaluation.\n"
    "\n"
    "Notes:\n"
    "- Uses the model's `nll`/`grad_nll`. For HistFactory, constraint terms are already included\n"
    "  in `nll` (pyhf parity baseline), and Posterior does not double-count them.";

}  // namespace

TL_PY_ENTRY(Posterior, HybridModel) {
  tl_py::class_<PyPosterior> cls(m, "Posterior", doc("Posterior(model)", kPosteriorDoc).c_str());
  // The model is extracted once, when the object is built. The methods below work on the stored
  // p.model and do not go back to the Python object.
  cls.def(py::init([](py::object model) { return PyPosterior(tl_py::extract_posterior_model(model)); }),
          py::arg("model"), doc("__init__(self, model)").c_str());
  cls.def("dim", [](const PyPosterior& p) { return p.dim; }, doc("dim($self)", tl_py::model_doc::dim).c_str());
  // The cast builds a new Python list from the stored names, so changing that list does not alter
  // the posterior.
  cls.def(
      "parameter_names", [](const PyPosterior& p) { return py::cast(p.names); },
      doc("parameter_names($self)", tl_py::model_doc::parameter_names).c_str());
  cls.def(
      "suggested_bounds", [](const PyPosterior& p) { return tl_py::bounds_to_py(p.bounds); },
      doc("suggested_bounds($self)", tl_py::model_doc::suggested_bounds).c_str());
  cls.def(
      "suggested_init", [](const PyPosterior& p) { return py::cast(p.model.parameter_init()); },
      doc("suggested_init($self)", tl_py::model_doc::suggested_init).c_str());
  // Overwrites the entries and keeps their number. Emptying the vector instead would break the
  // setters, which write to p.priors[i] without a range check of their own.
  cls.def(
      "clear_priors", [](PyPosterior& p) { p.priors.assign(p.priors.size(), Prior::flat()); },
      doc("clear_priors($self)", "Reset every parameter's prior to flat.").c_str());
  cls.def(
      "set_prior_flat",
      [](PyPosterior& p, py::object name) {
        const std::size_t i = lookup(p, tl_py::arg_str(name, "name"));
        p.priors[i] = Prior::flat();
      },
      py::arg("name"),
      doc("set_prior_flat($self, name)", "Set the prior of parameter `name` to flat (the likelihood alone).").c_str());
  cls.def(
      "set_prior_normal",
      [](PyPosterior& p, py::object name, py::object center, py::object width) {
        // All arguments are converted first, then the name is looked up, then the values are
        // checked, and the prior is written last. A call that raises at any of these steps leaves
        // the earlier prior in place.
        const std::string n = tl_py::arg_str(name, "name");
        const double c = tl_py::arg_f64(center, "center");
        const double w = tl_py::arg_f64(width, "width");
        const std::size_t i = lookup(p, n);
        if (!std::isfinite(c)) throw py::value_error("Normal prior center must be finite");
        // Zero is refused together with negative widths, because the normal density divides by the
        // width.
        if (!(std::isfinite(w) && w > 0.0)) throw py::value_error("Normal prior width must be finite and > 0");
        p.priors[i] = Prior::normal(c, w);
      },
      py::arg("name"), py::arg("center"), py::arg("width"),
      doc("set_prior_normal($self, name, center, width)",
          "Set the prior of parameter `name` to Normal(center, width), in the parameter's own units; `width` > 0.")
          .c_str());
  cls.def(
      "priors",
      [](const PyPosterior& p) {
        py::dict out;
        for (std::size_t i = 0; i < p.names.size(); ++i) {
          PriorRecord rec{"flat", std::nullopt, std::nullopt};
          // The index test comes first so that a prior list shorter than the name list is not read
          // past its end; a parameter without an entry is shown as flat.
          if (i < p.priors.size() && p.priors[i].kind == PriorKind::Normal)
            rec = {"normal", p.priors[i].center, p.priors[i].width};
          out[py::str(p.names[i])] = tl_py::record_dict(rec);
        }
        return out;
      },
      doc("priors($self)", "The prior of every parameter, in parameter order, as dicts.").c_str());
  cls.def(
      "logpdf",
      [](const PyPosterior& p, py::object theta) {
        const std::vector<double> t = vector_arg(p, theta, "theta");
        // The prefix names the method, so a failure of the model here can be told from the same
        // failure in logpdf_unconstrained.
        const double nll = tl_py::unwrap(p.model.nll(t), "logpdf failed: ");
        // nll is a negative log-likelihood, hence the minus. A log prior of -0.5 and an nll of 12
        // give -12.5.
        return log_prior(p, t) - nll;
      },
      py::arg("theta"),
      doc("logpdf($self, theta)",
          "Log posterior density at `theta` (model parameters): −nll plus the log priors, without normalising "
          "constants.")
          .c_str());
  cls.def(
      "grad",
      [](const PyPosterior& p, py::object theta) {
        const std::vector<double> t = vector_arg(p, theta, "theta");
        return py::cast(log_density_grad(p, t, "grad failed: "));
      },
      py::arg("theta"), doc("grad($self, theta)", "Gradient of `logpdf` with respect to `theta`.").c_str());
  cls.def(
      "to_unconstrained",
      [](const PyPosterior& p, py::object theta) {
        const std::vector<double> t = vector_arg(p, theta, "theta");
        // As in to_constrained, the copy supplies an output buffer of the right length, here for
        // the opposite direction.
        std::vector<double> z(t);
        p.transform.inverse_into(t, z);
        return py::cast(z);
      },
      py::arg("theta"),
      doc("to_unconstrained($self, theta)",
          "Map model parameters to the unbounded coordinates the samplers use (log for a lower bound, logit for two "
          "bounds).")
          .c_str());
  cls.def(
      "to_constrained",
      [](const PyPosterior& p, py::object z) {
        const std::vector<double> zv = vector_arg(p, z, "z");
        return py::cast(to_constrained(p, zv));
      },
      py::arg("z"), doc("to_constrained($self, z)", "Map unbounded coordinates `z` back to model parameters.").c_str());
  cls.def(
      "logpdf_unconstrained",
      [](const PyPosterior& p, py::object z) {
        const std::vector<double> zv = vector_arg(p, z, "z");
        // The model and the priors both work in model parameters, so z is mapped once and the
        // result is used for both. The Jacobian term is evaluated at z itself.
        const std::vector<double> t = to_constrained(p, zv);
        const double nll = tl_py::unwrap(p.model.nll(t), "logpdf_unconstrained failed: ");
        const double lp = log_prior(p, t);
        // The log Jacobian accounts for how the transform stretches space. Without it, draws made
        // in z would follow a different distribution after being mapped back. For a transform
        // theta = exp(z) the term is simply z.
        return (lp - nll) + tl_inference::posterior::log_abs_det_jacobian(p.transform, zv);
      },
      py::arg("z"),
      doc("logpdf_unconstrained($self, z)",
          "Log posterior density in unbounded coordinates, including the log Jacobian of the transform.")
          .c_str());
  cls.def(
      "grad_unconstrained",
      [](const PyPosterior& p, py::object z) {
        const std::vector<double> zv = vector_arg(p, z, "z");
        const std::vector<double> t = to_constrained(p, zv);
        // This gradient is with respect to the model parameters and has no Jacobian part yet. The
        // step to unbounded coordinates is left to grad_to_unconstrained, which therefore gets the
        // transform and zv as well.
        const std::vector<double> g = log_density_grad(p, t, "grad_unconstrained failed: ");
        return py::cast(tl_inference::posterior::grad_to_unconstrained(p.transform, zv, g));
      },
      py::arg("z"),
      doc("grad_unconstrained($self, z)", "Gradient of `logpdf_unconstrained` with respect to `z`.").c_str());
}

// ---- sample, sample_walnuts, sample_mams ----------------------------------------------------

namespace {

// The model of a Posterior object (with its priors) or any other model object (with data).
struct SamplingTarget {
  // Both paths of resolve_sampling_target fill this, so sized_sampling_target and run_target
  // dereference it without a test.
  std::optional<PosteriorModel> model;
  // Whether this holds a value decides in run_target which sampler function is used. A Posterior
  // whose priors are all flat still has the vector set and takes the path with priors.
  std::optional<std::vector<Prior>> priors;  // set for a Posterior
};

// Limits on what one run keeps in memory, checked after the options and before any chain
// starts: the chain slots, and the kept draws of all chains (every draw stores its
// parameters twice plus its statistics, and becomes a list of Python floats).
constexpr std::uint64_t kMaxChains = 65536;
constexpr std::uint64_t kMaxStoredDrawValues = 100000000;

// Needs nothing but the count, so it can run before the model is resolved. Exactly 65536 chains
// still pass.
void check_chain_count(std::uint64_t n_chains) {
  if (n_chains > kMaxChains) throw py::value_error("n_chains must be <= " + std::to_string(kMaxChains));
}

// n_chains * n_samples * (dim + 1) <= kMaxStoredDrawValues, without overflow.
void check_result_size(std::uint64_t n_chains, std::uint64_t n_samples, std::size_t dim) {
  // Two 64-bit counts can give a product that wraps in 64 bits and looks small; in 128 bits it is
  // exact. As an example of the limit, 4 chains of 1000 draws with 50 parameters give 4000 * 51 =
  // 204,000 values.
  const unsigned __int128 draws = static_cast<unsigned __int128>(n_chains) * n_samples;
  // With a huge draw count this product could wrap even in 128 bits, which is why draws is also
  // tested on its own below. Once draws is at most 100,000,000, the product stays under 2^91 and
  // is exact.
  const unsigned __int128 values = draws * (static_cast<unsigned __int128>(dim) + 1);
  if (draws > kMaxStoredDrawValues || values > kMaxStoredDrawValues) {
    throw py::value_error("n_chains * n_samples * (dim + 1) must be <= " + std::to_string(kMaxStoredDrawValues) +
                          " (draws kept in memory)");
  }
}

SamplingTarget resolve_sampling_target(py::handle model, const std::optional<std::vector<double>>& data) {
  // A Posterior is recognised first because it brings its own priors. Any other object goes to the
  // general model extraction, which also receives the data.
  if (py::isinstance<PyPosterior>(model)) {
    // The test asks whether the optional is set and does not look at its length. The call raises
    // instead of dropping the data, so the caller cannot take the result for a fit to that data.
    if (data) {
      throw py::value_error(
          "data= is not supported when sampling a Posterior; build the Posterior from the desired model/data");
    }
    const auto& p = tl_py::cast_initialised<PyPosterior>(model);
    // The priors are copied here, so a setter called from another Python thread while the run has
    // released the lock does not change the priors of that run.
    return SamplingTarget{p.model.clone(), p.priors};
  }
  return SamplingTarget{tl_py::extract_posterior_model_with_data(model, data), std::nullopt};
}

// The target of a run of n_chains chains keeping n_samples draws each.
SamplingTarget sized_sampling_target(py::handle model, const std::optional<std::vector<double>>& data,
                                     std::uint64_t n_chains, std::uint64_t n_samples) {
  check_chain_count(n_chains);
  SamplingTarget t = resolve_sampling_target(model, data);
  // Has to follow the model resolution because the limit depends on the dimension. No chain has
  // been started at this point.
  check_result_size(n_chains, n_samples, t.model->dim());
  return t;
}

// Runs `plain` or `with_priors` on the target without the interpreter lock; Ctrl-C stops it.
template <class Plain, class Map>
Result<SamplerResult> run_target(SamplingTarget&& t, Plain&& plain, Map&& with_priors) {
  // The lambda moves the contents out of t, so it can be run just once. It must also stay clear of
  // Python objects, since the lock is not held while it runs.
  return tl_py::interruptible([&]() -> Result<SamplerResult> {
    PosteriorModel m = std::move(*t.model);
    // The run with priors takes over the model and the prior list, while the plain run gets a
    // const reference. In both cases m belongs to this lambda and lives until the sampler returns.
    if (t.priors) return with_priors(std::move(m), std::move(*t.priors));
    return plain(m);
  });
}

// This is text for the docstring and is not tied to the real defaults. When a py::arg default in
// the registration of sample changes, the same value has to be changed here by hand; the two
// strings below work the same way.
constexpr const char* kSampleSig =
    "sample(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, target_accept=0.8, "
    "init_strategy=\"random\", metric=\"diagonal\", init_jitter=0.0, init_jitter_rel=None, "
    "init_overdispersed_rel=None, stepsize_jitter=0.0, data=None)";

constexpr const char* kSampleWalnutsSig =
    "sample_walnuts(model, *, n_chains=4, n_warmup=500, n_samples=1000, seed=42, max_treedepth=10, "
    "max_step_halvings=4, min_micro_steps=1, max_energy_error=2.0, target_accept=0.8, target_tree_depth=4.0, "
    "init_strategy=\"random\", metric=\"diagonal\", init_jitter=0.0, init_jitter_rel=None, "
    "init_overdispersed_rel=None, stepsize_jitter=0.0, data=None, device=\"cpu\")";

// The defaults differ from the other two samplers: 3500 warm-up iterations against 500, and a
// target_accept of 0.985 against 0.8. The init_jitter family is not part of this signature.
constexpr const char* kSampleMamsSig =
    "sample_mams(model, *, n_chains=4, n_warmup=3500, n_samples=1000, seed=42, target_accept=0.985, "
    "init_strategy=\"random\", metric=\"diagonal\", init_step_size=0.0, init_l=0.0, max_leapfrog=1024, "
    "diagonal_precond=True, eps_jitter=0.0, data=None)";

}  // namespace

// The three samplers follow the same path: convert the arguments, check them, resolve the target,
// run the chains without the lock, and build the dictionary with the lock held again. Bad settings
// therefore raise before any chain starts.
TL_PY_ENTRY(sample, upper_limits) {
  m.def(
      "sample",
      [](py::object model, py::object n_chains_, py::object n_warmup_, py::object n_samples_, py::object seed_,
         py::object max_treedepth_, py::object target_accept_, py::object init_strategy_, py::object metric_,
         py::object init_jitter_, py::object init_jitter_rel_, py::object init_overdispersed_rel_,
         py::object stepsize_jitter_, py::object data_) {
        // Declared before the other locals, so it is destroyed after them, on a normal return and
        // on an exception alike.
        tl_py::LogFlush flush;
        const auto [n_chains, n_warmup, n_samples, seed] = arg_run_size(n_chains_, n_warmup_, n_samples_, seed_);
        tl_inference::nuts::NutsConfig config;
        config.max_treedepth = tl_py::arg_u64(max_treedepth_, "max_treedepth");
        config.target_accept = tl_py::arg_f64(target_accept_, "target_accept");
        // The names bind by position to the members of ChainStartArgs, while the jitter settings
        // have gone straight into config. The first two are still unparsed text.
        const auto [init_strategy, metric, data] =
            arg_chain_start(config, init_strategy_, metric_, init_jitter_, init_jitter_rel_, init_overdispersed_rel_,
                            stepsize_jitter_, data_);

        validate_common_adaptive_sampler_config(n_chains, n_samples, config.target_accept, config.init_jitter,
                                                config.init_jitter_rel, config.init_overdispersed_rel);
        // Tested here and not in the shared check, because this setting sits directly in the NUTS
        // config but one level deeper in the WALNUTS one.
        if (config.max_treedepth == 0) throw py::value_error("max_treedepth must be >= 1");
        config.init_strategy = parse_init_strategy(init_strategy);
        config.metric = parse_metric_type(metric);

        // The target is resolved as a function argument, so this happens with the lock still held,
        // as reading the Python model requires. run_target releases the lock afterwards. The
        // lambdas capture the structured bindings by reference, which needs C++20.
        auto r = run_target(
            sized_sampling_target(model, data, n_chains, n_samples),
            [&](const PosteriorModel& pm) {
              return pm.sample_nuts_multichain(n_chains, n_warmup, n_samples, seed, config);
            },
            [&](PosteriorModel&& pm, std::vector<Prior>&& priors) {
              return std::move(pm).sample_nuts_multichain_map(n_chains, n_warmup, n_samples, seed, config,
                                                              std::move(priors));
            });
        // run_target has returned, so the lock is held again and raising a Python exception is
        // allowed.
        if (!r) tl_py::raise_value_error(r.error(), "Sampling failed: ");
        return sampler_result_to_py_gates(*r, n_chains, n_warmup, n_samples, false);
      },
      py::arg("model"), py::kw_only(), py::arg("n_chains") = 4, py::arg("n_warmup") = 500, py::arg("n_samples") = 1000,
      py::arg("seed") = 42, py::arg("max_treedepth") = 10, py::arg("target_accept") = 0.8,
      py::arg("init_strategy") = "random", py::arg("metric") = "diagonal", py::arg("init_jitter") = 0.0,
      py::arg("init_jitter_rel") = py::none(), py::arg("init_overdispersed_rel") = py::none(),
      py::arg("stepsize_jitter") = 0.0, py::arg("data") = py::none(),
      doc(kSampleSig,
          "Bayesian NUTS/HMC sampling with ArviZ-compatible output.\n"
          "\n"
          "Chain i uses seed + i, so runs meant to be independent need seeds at least n_chains apart.\n"
          "\n"
          "`n_warmup` is at most 100000000000 (about a day of warm-up at the cheapest target),\n"
          "`n_chains` at most 65536 and `n_chains * n_samples * (dim + 1)` at most 100000000 (the\n"
          "draws kept in memory); larger counts raise ValueError before anything runs.")
          .c_str());
}

TL_PY_ENTRY(sample_walnuts, sample) {
  m.def(
      "sample_walnuts",
      [](py::object model, py::object n_chains_, py::object n_warmup_, py::object n_samples_, py::object seed_,
         py::object max_treedepth_, py::object max_step_halvings_, py::object min_micro_steps_,
         py::object max_energy_error_, py::object target_accept_, py::object target_tree_depth_,
         py::object init_strategy_, py::object metric_, py::object init_jitter_, py::object init_jitter_rel_,
         py::object init_overdispersed_rel_, py::object stepsize_jitter_, py::object data_, py::object device_) {
        tl_py::LogFlush flush;
        const auto [n_chains, n_warmup, n_samples, seed] = arg_run_size(n_chains_, n_warmup_, n_samples_, seed_);
        tl_inference::walnuts::AdaptiveWalnutsConfig config;
        // The trajectory settings go into the nested walnuts config, while target_accept and the
        // jitter settings sit on the outer one, where arg_chain_start expects them.
        config.walnuts.max_treedepth = tl_py::arg_u64(max_treedepth_, "max_treedepth");
        config.walnuts.max_step_halvings = tl_py::arg_u64(max_step_halvings_, "max_step_halvings");
        config.walnuts.min_micro_steps = tl_py::arg_u64(min_micro_steps_, "min_micro_steps");
        config.walnuts.max_energy_error = tl_py::arg_f64(max_energy_error_, "max_energy_error");
        config.target_accept = tl_py::arg_f64(target_accept_, "target_accept");
        config.target_tree_depth = tl_py::arg_f64(target_tree_depth_, "target_tree_depth");
        const auto [init_strategy, metric, data] =
            arg_chain_start(config, init_strategy_, metric_, init_jitter_, init_jitter_rel_, init_overdispersed_rel_,
                            stepsize_jitter_, data_);
        const std::string device = tl_py::arg_str(device_, "device");

        validate_common_adaptive_sampler_config(n_chains, n_samples, config.target_accept, config.init_jitter,
                                                config.init_jitter_rel, config.init_overdispersed_rel);
        if (config.walnuts.max_treedepth == 0) throw py::value_error("max_treedepth must be >= 1");
        if (config.walnuts.min_micro_steps == 0) throw py::value_error("min_micro_steps must be >= 1");
        const double mee = config.walnuts.max_energy_error;
        if (!(std::isfinite(mee) && mee > 0.0)) throw py::value_error("max_energy_error must be finite and > 0");
        const double ttd = config.target_tree_depth;
        if (!(std::isfinite(ttd) && ttd > 0.0)) throw py::value_error("target_tree_depth must be finite and > 0");
        const double sj = config.stepsize_jitter;
        // Closed at both ends, so the default 0.0 and the value 1.0 pass and 1.5 is refused.
        if (!(std::isfinite(sj) && sj >= 0.0 && sj <= 1.0)) {
          throw py::value_error("stepsize_jitter must be finite and in [0,1]");
        }
        config.init_strategy = parse_init_strategy(init_strategy);
        config.metric = parse_metric_type(metric);
        // Comes after the metric has been parsed because this branch looks at the parsed kind.
        // That way "diag" and "diag_e" count as diagonal here too.
        if (device == "cuda") {
          if (config.metric != MetricKind::Diagonal) {
            throw py::value_error("WALNUTS device='cuda' currently supports only metric='diagonal'");
          }
          // error_already_set takes over the Python error that is pending, so the error has to be
          // set before the throw.
          PyErr_SetString(PyExc_RuntimeError, "WALNUTS device='cuda' requires a CUDA build");
          throw py::error_already_set();
        }
        if (device != "cpu") throw py::value_error("device must be 'cpu' or 'cuda', got '" + device + "'");
        // Bounds the work of one leaf (the chain refuses it too).
        if (config.walnuts.min_micro_steps > tl_inference::walnuts::kMaxMicroSteps) {
          throw py::value_error("min_micro_steps must be <= " + std::to_string(tl_inference::walnuts::kMaxMicroSteps));
        }

        auto r = run_target(
            sized_sampling_target(model, data, n_chains, n_samples),
            [&](const PosteriorModel& pm) {
              return pm.sample_walnuts_multichain(n_chains, n_warmup, n_samples, seed, config);
            },
            [&](PosteriorModel&& pm, std::vector<Prior>&& priors) {
              return std::move(pm).sample_walnuts_multichain_map(n_chains, n_warmup, n_samples, seed, config,
                                                                 std::move(priors));
            });
        if (!r) tl_py::raise_value_error(r.error(), "Sampling failed: ");
        return sampler_result_to_py_gates(*r, n_chains, n_warmup, n_samples, false);
      },
      py::arg("model"), py::kw_only(), py::arg("n_chains") = 4, py::arg("n_warmup") = 500, py::arg("n_samples") = 1000,
      py::arg("seed") = 42, py::arg("max_treedepth") = 10, py::arg("max_step_halvings") = 4,
      py::arg("min_micro_steps") = 1, py::arg("max_energy_error") = 2.0, py::arg("target_accept") = 0.8,
      py::arg("target_tree_depth") = 4.0, py::arg("init_strategy") = "random", py::arg("metric") = "diagonal",
      py::arg("init_jitter") = 0.0, py::arg("init_jitter_rel") = py::none(),
      py::arg("init_overdispersed_rel") = py::none(), py::arg("stepsize_jitter") = 0.0, py::arg("data") = py::none(),
      py::arg("device") = "cpu",
      doc(kSampleWalnutsSig,
          "Adaptive WALNUTS sampling with ArviZ-compatible output.\n"
          "\n"
          "Stable public surface:\n"
          "- `device=\"cpu\"` for the general WALNUTS product surface\n"
          "- `device=\"cuda\"` for the narrow supported model subset on diagonal metric\n"
          "\n"
          "Chain i uses seed + i, so runs meant to be independent need seeds at least n_chains apart.\n"
          "\n"
          "`n_warmup` is at most 100000000000 (about a day of warm-up at the cheapest target),\n"
          "`n_chains` at most 65536 and `n_chains * n_samples * (dim + 1)` at most 100000000 (the\n"
          "draws kept in memory); larger counts raise ValueError before anything runs.")
          .c_str());
}

TL_PY_ENTRY(sample_mams, sample_walnuts) {
  m.def(
      "sample_mams",
      [](py::object model, py::object n_chains_, py::object n_warmup_, py::object n_samples_, py::object seed_,
         py::object target_accept_, py::object init_strategy_, py::object metric_, py::object init_step_size_,
         py::object init_l_, py::object max_leapfrog_, py::object diagonal_precond_, py::object eps_jitter_,
         py::object data_) {
        tl_py::LogFlush flush;
        // The run size is read piece by piece and not through arg_run_size, because the warm-up
        // cap is different and two of the counts belong in the config. The order still follows the
        // signature.
        const std::uint64_t n_chains = tl_py::arg_u64(n_chains_, "n_chains");
        tl_inference::mams::MamsConfig config;
        config.n_warmup = tl_py::arg_count(n_warmup_, "n_warmup", kMaxMamsWarmup);
        config.n_samples = tl_py::arg_u64(n_samples_, "n_samples");
        const std::uint64_t seed = tl_py::arg_u64(seed_, "seed");
        config.target_accept = tl_py::arg_f64(target_accept_, "target_accept");
        const std::string init_strategy = tl_py::arg_str(init_strategy_, "init_strategy");
        const std::string metric = tl_py::arg_str(metric_, "metric");
        config.init_step_size = tl_py::arg_f64(init_step_size_, "init_step_size");
        config.init_l = tl_py::arg_f64(init_l_, "init_l");
        config.max_leapfrog = tl_py::arg_u64(max_leapfrog_, "max_leapfrog");
        config.diagonal_precond = tl_py::arg_bool(diagonal_precond_, "diagonal_precond");
        config.eps_jitter = tl_py::arg_f64(eps_jitter_, "eps_jitter");
        const auto data = tl_py::arg_opt_f64_seq(data_, "data");

        // The shared check is not used, as MAMS has no init_jitter settings to pass to it. These
        // three tests repeat its wording, so a changed message has to be changed in both places.
        if (n_chains == 0) throw py::value_error("n_chains must be >= 1");
        if (config.n_samples == 0) throw py::value_error("n_samples must be >= 1");
        if (!finite_in_open_unit(config.target_accept)) {
          throw py::value_error("target_accept must be finite and in (0,1)");
        }
        config.init_strategy = parse_init_strategy(init_strategy);
        // Names known to the other samplers are caught first and get a message about what MAMS
        // supports; an unknown word falls through to the next test. The metric is only checked
        // here and is not stored in config.
        if (metric == "dense" || metric == "dense_e" || metric == "auto") {
          throw py::value_error(
              "MAMS currently supports only metric='diagonal'; dense/auto are not part of the stable public surface "
              "yet");
        }
        if (metric != "diagonal" && metric != "diag" && metric != "diag_e") {
          throw py::value_error("metric must be 'diagonal', got '" + metric + "' for MAMS");
        }

        auto r = run_target(
            sized_sampling_target(model, data, n_chains, config.n_samples),
            [&](const PosteriorModel& pm) { return pm.sample_mams_mc(n_chains, seed, config); },
            [&](PosteriorModel&& pm, std::vector<Prior>&& priors) {
              return std::move(pm).sample_mams_mc_map(n_chains, seed, config, std::move(priors));
            });
        if (!r) tl_py::raise_value_error(r.error(), "MAMS sampling failed: ");
        // The counts come from config, where they were stored at the start, and true selects the
        // MAMS quality gate.
        return sampler_result_to_py_gates(*r, n_chains, config.n_warmup, config.n_samples, true);
      },
      py::arg("model"), py::kw_only(), py::arg("n_chains") = 4, py::arg("n_warmup") = 3500, py::arg("n_samples") = 1000,
      py::arg("seed") = 42, py::arg("target_accept") = 0.985, py::arg("init_strategy") = "random",
      py::arg("metric") = "diagonal", py::arg("init_step_size") = 0.0, py::arg("init_l") = 0.0,
      py::arg("max_leapfrog") = 1024, py::arg("diagonal_precond") = true, py::arg("eps_jitter") = 0.0,
      py::arg("data") = py::none(),
      doc(kSampleMamsSig,
          "MAMS (Metropolis-Adjusted Microcanonical Sampler) with ArviZ-compatible output.\n"
          "\n"
          "Uses microcanonical dynamics (Sundman leapfrog, norm-preserving partial refresh)\n"
          "for improved ESS/gradient on funnel and multiscale geometries.\n"
          "\n"
          "The stable CPU MAMS surface currently supports diagonal preconditioning only.\n"
          "\n"
          "Chain i uses seed + i, so runs meant to be independent need seeds at least n_chains apart.\n"
          "\n"
          "`n_warmup` is at most 3000000000 (about a day of warm-up at the cheapest target),\n"
          "`n_chains` at most 65536 and `n_chains * n_samples * (dim + 1)` at most 100000000 (the\n"
          "draws kept in memory); larger counts raise ValueError before anything runs.")
          .c_str());
}
