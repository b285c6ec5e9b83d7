// The unbinned arms of hypotest, fit_toys and ranking: fits of private model copies with the
// interpreter lock released.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/fit_result.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/record_dict.hpp"
#include "inference/estimators/mle.hpp"
#include "inference/frequentist/asymptotics.hpp"
#include "inference/frequentist/ranking.hpp"
#include "inference/frequentist/toybased_impl.hpp"
#include "inference/unbinned/batch_toys.hpp"
#include "unbinned_model.hpp"

namespace py = pybind11;

namespace tl_py {

namespace {

using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_unbinned::model::UnbinnedModel;
// Stands for a POI estimate that cannot be read because the index lies beyond the fitted vector.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The events are part of the model: the data argument of the HEP entry points has no meaning.
void refuse_data_override(bool data_given) {
  // Raising is deliberate: silently ignoring the argument would let a caller believe the fit had
  // used other data.
  if (data_given) throw py::value_error("data override is not supported for UnbinnedModel (data is in the model spec)");
}

// The part of a minimisation that the hypothesis test reports. It holds plain C++ values, so it
// can be filled while the interpreter lock is released.
struct FitOut {
  double nll = 0.0;
  std::vector<double> x;
  bool converged = false;
  std::uint64_t n_iter = 0;
};

// Runs one minimisation from the given start. A failed fit comes back as an error, while a fit
// that merely did not converge is a normal result with converged set to false.
tl_core::Result<FitOut> fit_from(const MaximumLikelihoodEstimator& mle, const UnbinnedModel& m,
                                 std::span<const double> start) {
  auto r = mle.fit_minimum_from(m, start);
  if (!r) return tl_core::fail(std::move(r).error());
  return FitOut{r->fval, std::move(r->x), r->converged, r->n_iter};
}

// The conditional fit with the POI pinned at mu, started from the free fit.
tl_core::Result<FitOut> fit_at(const MaximumLikelihoodEstimator& mle, const UnbinnedModel& m, std::size_t poi,
                               double mu, std::vector<double> start) {
  auto fixed = tl_with_parameter_pinned(m, poi, mu);
  if (!fixed) return tl_core::fail(std::move(fixed).error());
  // The start vector is a by-value copy, so the caller's free-fit point stays intact. Its POI
  // entry must equal the pinned value, and poi must be a valid index into it.
  start[poi] = mu;
  return fit_from(mle, *fixed, start);
}

}  // namespace

// Runs up to three fits: free, POI pinned at mu, and POI pinned at zero. Their likelihood
// differences become q_mu and q0, and the Python dict is built only after all fits are done.
py::object unbinned_hypotest(double mu, const PyUnbinnedModel& py_model, bool data_given) {
  refuse_data_override(data_given);
  const auto poi_opt = py_model.model.poi_index();
  if (!poi_opt) throw py::value_error("UnbinnedModel has no POI (spec.model.poi is required for hypotest)");
  const std::size_t poi = *poi_opt;
  // Copied while the lock is still held, so the fits never touch the object that Python owns and
  // other threads may use.
  UnbinnedModel copy = py_model.model;
  struct Out {
    FitOut hat, at_mu;
    std::optional<FitOut> at0;
  };
  // No Python exception is raised inside: errors travel out as a Result and become a ValueError
  // only after the lambda has returned.
  auto r = without_gil([&]() -> tl_core::Result<Out> {
    const MaximumLikelihoodEstimator mle;
    Out out;
    auto hat = fit_from(mle, copy, copy.parameter_init());
    if (!hat) return tl_core::fail(std::move(hat).error());
    out.hat = std::move(*hat);
    auto at = fit_at(mle, copy, poi, mu, out.hat.x);
    if (!at) return tl_core::fail(std::move(at).error());
    out.at_mu = std::move(*at);
    const auto b = copy.parameter_bounds()[poi];
    // The background-only fit makes sense only if zero is an allowed POI value. Bounds of (0, 10)
    // include it; with (0.5, 10) at0 stays empty and q0 and nll_mu0 are returned as None.
    if (b.first <= 0.0 && 0.0 <= b.second) {
      auto z = fit_at(mle, copy, poi, 0.0, out.hat.x);
      if (!z) return tl_core::fail(std::move(z).error());
      out.at0 = std::move(*z);
    }
    return out;
  });
  if (!r) raise_value_error(r.error(), "Unbinned hypotest failed: ");
  const double mu_hat = poi < r->hat.x.size() ? r->hat.x[poi] : kNaN;
  // One-sided statistic: an estimate above mu does not count against mu, so the result is 0.
  // Otherwise nll values of 105 at mu and 103 at the free minimum give 4. The max removes small
  // negative values that arise when the free fit stops slightly above the pinned one.
  const double q_mu = mu_hat > mu ? 0.0 : std::max(2.0 * (r->at_mu.nll - r->hat.nll), 0.0);
  py::dict d;
  d["input_schema_version"] = py_model.schema_version;
  d["poi_index"] = poi;
  d["mu_test"] = mu;
  d["mu_hat"] = mu_hat;
  d["nll_hat"] = r->hat.nll;
  d["nll_mu"] = r->at_mu.nll;
  d["q_mu"] = q_mu;
  if (r->at0) {
    // The mirror case for discovery: a negative estimate is no evidence for a signal, so q0 is 0.
    d["q0"] = mu_hat >= 0.0 ? std::max(2.0 * (r->at0->nll - r->hat.nll), 0.0) : 0.0;
    d["nll_mu0"] = r->at0->nll;
  } else {
    d["q0"] = py::none();
    d["nll_mu0"] = py::none();
  }
  d["converged_hat"] = r->hat.converged;
  d["converged_mu"] = r->at_mu.converged;
  d["n_iter_hat"] = r->hat.n_iter;
  d["n_iter_mu"] = r->at_mu.n_iter;
  return d;
}

py::object unbinned_fit_toys(const PyUnbinnedModel& py_model, std::vector<double> params, std::uint64_t n,
                             std::uint64_t seed, const std::string& device, bool compute_hessian,
                             std::uint64_t max_retries, std::uint64_t max_iter,
                             std::optional<std::vector<double>> init_params) {
  if (device != "cpu") throw py::value_error("UnbinnedModel fit_toys only supports device='cpu'.");
  UnbinnedModel copy = py_model.model;
  // The lambda works on the local copy, and its result is checked only after interruptible
  // returns.
  auto r = interruptible([&] {
    const MaximumLikelihoodEstimator mle{max_iter, 1e-6, 0, false};
    std::optional<std::vector<double>> start = std::move(init_params);
    // Without a start from the caller, a fit to the model's own data supplies one. This fit is
    // only a help: if it fails, the model's initial values are used and no error is raised, and
    // its convergence flag is not consulted.
    if (!start) {
      auto fit = mle.fit_minimum_from(copy, copy.parameter_init());
      start = fit ? std::move(fit->x) : copy.parameter_init();
    }
    const auto settings =
        tl_inference::unbinned_batch_cpu::BatchSettings::with_max_iter(max_iter, compute_hessian, max_retries);
    return tl_inference::unbinned_batch_cpu::fit_unbinned_toys_batch_cpu(copy, params, n, seed, settings,
                                                                         std::move(start));
  });
  if (!r) raise_value_error(r.error(), "Unbinned toy fit failed: ");
  return make_fit_result_list(std::move(*r), "Unbinned toy fit failed: ");
}

tl_inference::profile_likelihood::ProfileLikelihoodScan unbinned_profile_scan(const PyUnbinnedModel& py_model,
                                                                              std::span<const double> mu_values,
                                                                              bool data_given,
                                                                              const std::string& device) {
  refuse_data_override(data_given);
  if (device != "cpu") throw py::value_error("UnbinnedModel profile scan only supports device='cpu'.");
  // A reference is enough here, since this function fits on the calling thread and does not
  // release the lock itself.
  const UnbinnedModel& model = py_model.model;
  const MaximumLikelihoodEstimator mle;
  // Called on the spot; the lambda exists so that TL_TRY can leave early with an error, which
  // unwrap then raises.
  auto scan = [&]() -> tl_core::Result<tl_inference::profile_likelihood::ProfileLikelihoodScan> {
    const std::size_t poi = TL_TRY(tl_poi_index(model));
    const auto free_fit = TL_TRY(mle.fit_minimum_from(model, model.parameter_init()));
    tl_inference::profile_likelihood::ProfileLikelihoodScan out;
    out.poi_index = poi;
    out.mu_hat = free_fit.x[poi];
    out.nll_hat = free_fit.fval;
    out.points.reserve(mu_values.size());
    for (const double mu : mu_values) {
      // Each point starts from the pinned model's initial values, not from the previous point, so
      // results do not depend on the order of mu_values. An error at one point fails the whole
      // scan, but a fit that did not converge is kept with its flag.
      const UnbinnedModel pinned = TL_TRY(tl_with_parameter_pinned(model, poi, mu));
      const auto fit = TL_TRY(mle.fit_minimum_from(pinned, pinned.parameter_init()));
      tl_inference::profile_likelihood::ProfilePoint p;
      p.mu = mu;
      p.q_mu = tl_inference::asymptotics::one_sided_q(fit.fval, out.nll_hat, out.mu_hat, mu);
      p.nll_mu = fit.fval;
      p.converged = fit.converged;
      p.n_iter = fit.n_iter;
      out.points.push_back(std::move(p));
    }
    return out;
  }();
  return unwrap(std::move(scan), "Profile scan failed: ");
}

tl_inference::toybased::HypotestToysResult unbinned_hypotest_toys(double mu, const PyUnbinnedModel& py_model,
                                                                  bool data_given, std::uint64_t n_toys,
                                                                  std::uint64_t seed, bool expected_set) {
  refuse_data_override(data_given);
  const UnbinnedModel copy = py_model.model;
  const MaximumLikelihoodEstimator mle;
  // Tells the generic toy routine how to draw a data set from this model type; the seed of each
  // toy is handed in by that routine.
  const auto sampler = [](const UnbinnedModel& m, std::span<const double> params, std::uint64_t toy_seed) {
    return m.sample_poisson_toy(params, toy_seed);
  };
  return unwrap(interruptible([&] {
                  return tl_inference::toybased::hypotest_qtilde_toys_with_sampler_impl(
                      mle, copy, mu, static_cast<std::size_t>(n_toys), seed, expected_set, sampler);
                }),
                "Toy-based hypotest failed: ");
}

// For each constrained parameter, refits with it pinned one sigma up and down and records how far
// the POI moves from its nominal estimate.
py::list unbinned_ranking(const PyUnbinnedModel& py_model, const std::string& device) {
  if (device != "cpu") throw py::value_error("UnbinnedModel ranking only supports device='cpu'.");
  const auto poi_opt = py_model.model.poi_index();
  if (!poi_opt) throw py::value_error("UnbinnedModel has no POI (spec.model.poi is required for ranking)");
  const std::size_t poi = *poi_opt;
  UnbinnedModel copy = py_model.model;
  auto rows = without_gil([&]() -> tl_core::Result<std::vector<tl_inference::ranking::RankingEntry>> {
    const MaximumLikelihoodEstimator mle;
    // The full fit is needed here because the rows below also use the parameter uncertainties.
    auto nominal = mle.fit(copy);
    if (!nominal) return tl_core::fail(std::move(nominal).error());
    const double mu0 = poi < nominal->parameters.size() ? nominal->parameters[poi] : kNaN;
    std::vector<tl_inference::ranking::RankingEntry> out;
    const auto& ps = copy.parameters();
    for (std::size_t i = 0; i < ps.size(); ++i) {
      if (i == poi || !ps[i].constraint) continue;
      const auto [lo, hi] = ps[i].bounds;
      const double c = ps[i].constraint->mean, s = ps[i].constraint->sigma;
      // Skips parameters held fixed by equal bounds, and widths that are zero, negative, NaN or
      // infinite, since s is a divisor below.
      if (std::abs(lo - hi) < 1e-12 || !std::isfinite(s) || !(s > 0.0)) continue;
      // Returns the refitted POI with parameter i pinned at v, starting from the nominal point. An
      // error or a fit that did not converge gives nullopt.
      auto side = [&](double v) -> std::optional<double> {
        auto fixed = tl_with_parameter_pinned(copy, i, v);
        if (!fixed) return std::nullopt;
        std::vector<double> start = nominal->parameters;
        start[i] = v;
        auto f = mle.fit_minimum_from(*fixed, start);
        if (!f || !f->converged || poi >= f->x.size()) return std::nullopt;
        return f->x[poi];
      };
      // The shifts are cut at the bounds: with c = 0, s = 1 and hi = 0.8 the upward fit uses 0.8,
      // so its impact belongs to a smaller step than one sigma.
      const auto up = side(std::min(c + s, hi));
      const auto down = side(std::max(c - s, lo));
      // A row needs both sides, so a parameter with one failed refit is left out of the ranking
      // and does not stop it.
      if (!up || !down) continue;
      // The last two values are in units of the constraint width: a fitted value of 1 with c = 0
      // and s = 2 gives a pull of 0.5, and an uncertainty of 1.8 gives 0.9.
      out.push_back(
          {ps[i].name, *up - mu0, *down - mu0, (nominal->parameters[i] - c) / s, nominal->uncertainties[i] / s});
    }
    // Ranks by the larger absolute shift, so +0.1 and -0.3 give 0.3. If one side is NaN, the other
    // decides.
    auto key = [](const tl_inference::ranking::RankingEntry& e) {
      const double u = std::abs(e.delta_mu_up), d = std::abs(e.delta_mu_down);
      if (std::isnan(u)) return d;
      if (std::isnan(d)) return u;
      return std::max(u, d);
    };
    // Largest impact first; equal impacts are ordered by name, which keeps the output
    // reproducible.
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      const double ka = key(a), kb = key(b);
      if (ka > kb) return true;
      if (ka < kb) return false;
      return a.name < b.name;
    });
    return out;
  });
  if (!rows) raise_value_error(rows.error(), "Unbinned ranking failed: ");
  return record_dicts(*rows);
}

}  // namespace tl_py
