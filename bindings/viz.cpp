// Plot artifacts built from inference results: the CLs curve with its expected band and
// limits, and the profile-likelihood scan (plain or as a plot-ready curve). Both run on the
// calling thread with the interpreter lock held.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "compute/switches.hpp"
#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/logging.hpp"
#include "helpers/registry.hpp"
#include "inference/frequentist/hypotest.hpp"
#include "inference/frequentist/profile_scan.hpp"
#include "inference/histfactory/model.hpp"
#include "unbinned_model.hpp"
#include "viz/cls.hpp"
#include "viz/profile.hpp"

namespace py = pybind11;

using tl_inference::mle::MaximumLikelihoodEstimator;
using tl_py::doc;
using tl_translate::pyhf::model::HistFactoryModel;

namespace {

// The model a call works on: a copy, carrying `data` as main-bin observations when given.
// A NaN or infinite count would only give meaningless fits.
HistFactoryModel working_copy(const HistFactoryModel& model, const std::optional<std::vector<double>>& data) {
  // Without data the model keeps its own observations. An empty list still counts as an override
  // and goes on to with_observed_main.
  if (!data) return model;
  for (double v : *data) {
    if (!std::isfinite(v)) {
      // Uses the same prefix as the failure of with_observed_main below, so both read as one kind
      // of error to the Python caller.
      tl_py::raise_value_error(tl_core::Error::validation("data must contain only finite values"),
                               "Failed to set observed data: ");
    }
  }
  return tl_py::unwrap(model.with_observed_main(*data), "Failed to set observed data: ");
}

py::list float_list(std::span<const double> v) {
  // A list made with a size has empty slots until they are assigned, so the loop must fill every
  // index before the list is handed out.
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
  return out;
}

template <std::size_t N>
py::list float_list(const std::array<double, N>& v) {
  // The explicit span selects the overload above. Passing v itself would match this template again
  // and recurse without end.
  return float_list(std::span<const double>(v));
}

// Copies the artifact into Python objects, so the dict stays valid after the artifact is gone. It
// offers whole columns for plotting and a list of points with one dict per scan value.
py::dict cls_curve_dict(const tl_viz::cls::ClsCurveArtifact& a) {
  py::dict d;
  d["alpha"] = py::float_(a.alpha);
  py::list order;
  for (const std::int32_t n : a.nsigma_order) order.append(py::int_(n));
  d["nsigma_order"] = order;
  d["obs_limit"] = py::float_(a.obs_limit);
  d["exp_limits"] = float_list(a.exp_limits);
  d["mu_values"] = float_list(a.mu_values);
  d["cls_obs"] = float_list(a.cls_obs);
  py::list exp;
  // Gives a list of lists, one inner list per column and in the artifact's order. The points below
  // instead carry their own expected values, one list per point.
  for (const auto& column : a.cls_exp) exp.append(float_list(column));
  d["cls_exp"] = exp;
  py::list points(a.points.size());
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    const auto& p = a.points[i];
    // A fresh dict is needed on each turn: the list slot holds a reference, so a dict shared
    // between turns would make every point show the last values.
    py::dict pd;
    pd["mu"] = py::float_(p.mu);
    pd["cls"] = py::float_(p.cls);
    pd["expected"] = float_list(p.expected);
    points[i] = pd;
  }
  d["points"] = points;
  return d;
}

// One scan point as a dict. The first five keys are present in any case, while the diagnostic keys
// depend on both the request and the point.
py::dict profile_point_dict(const tl_inference::profile_likelihood::ProfilePoint& p, bool with_diag) {
  py::dict d;
  d["mu"] = py::float_(p.mu);
  d["q_mu"] = py::float_(p.q_mu);
  d["nll_mu"] = py::float_(p.nll_mu);
  d["converged"] = py::bool_(p.converged);
  d["n_iter"] = py::int_(p.n_iter);
  // Diagnostics need the caller's request and a point that carries them. Otherwise these keys are
  // absent rather than None, so a reader must test for the key.
  if (with_diag && p.diag) {
    const auto& g = *p.diag;
    d["params"] = float_list(g.params);
    d["message"] = py::str(g.message);
    d["n_fev"] = py::int_(g.n_fev);
    d["n_gev"] = py::int_(g.n_gev);
    d["initial_cost"] = py::float_(g.initial_cost);
    // Here the key is present and None marks a missing gradient norm. Both branches are wrapped as
    // py::object because the conditional operator needs one common type.
    d["grad_l2"] = g.grad_l2 ? py::object(py::float_(*g.grad_l2)) : py::object(py::none());
  }
  return d;
}

// The plain result of a scan; that of an unbinned model starts with its schema version.
py::dict profile_scan_dict(const tl_inference::profile_likelihood::ProfileLikelihoodScan& scan, bool with_diag,
                           const std::string* schema_version) {
  py::dict out;
  // Inserted before the other keys because a Python dict keeps insertion order. A null pointer, as
  // passed for a HistFactoryModel, leaves the key out.
  if (schema_version != nullptr) out["input_schema_version"] = py::str(*schema_version);
  out["poi_index"] = py::int_(scan.poi_index);
  out["mu_hat"] = py::float_(scan.mu_hat);
  out["nll_hat"] = py::float_(scan.nll_hat);
  py::list points(scan.points.size());
  for (std::size_t i = 0; i < scan.points.size(); ++i) points[i] = profile_point_dict(scan.points[i], with_diag);
  out["points"] = points;
  return out;
}

// The plot-ready counterpart of profile_scan_dict: the same fit summary, then parallel arrays over
// the scan, then the points. The points here have only the five basic keys and no diagnostics.
py::dict profile_curve_dict(const tl_viz::profile::ProfileCurveArtifact& a) {
  py::dict d;
  d["poi_index"] = py::int_(a.poi_index.value);
  d["mu_hat"] = py::float_(a.mu_hat);
  d["nll_hat"] = py::float_(a.nll_hat);
  d["mu_values"] = float_list(a.mu_values);
  d["q_mu_values"] = float_list(a.q_mu_values);
  d["twice_delta_nll"] = float_list(a.twice_delta_nll);
  py::list points(a.points.size());
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    const auto& p = a.points[i];
    py::dict pd;
    pd["mu"] = py::float_(p.mu);
    pd["q_mu"] = py::float_(p.q_mu);
    pd["nll_mu"] = py::float_(p.nll_mu);
    pd["converged"] = py::bool_(p.converged);
    pd["n_iter"] = py::int_(p.n_iter);
    points[i] = pd;
  }
  d["points"] = points;
  return d;
}

constexpr const char* kProfileScanDoc =
    "Profile likelihood scan over POI values (q_mu).\n"
    "Dispatches on model type: HistFactoryModel (CPU/CUDA) or UnbinnedModel (CPU only).\n"
    "Pass `return_curve=True` for plot-friendly arrays (mu_values, q_mu_values, twice_delta_nll).";

}  // namespace

// Arguments are converted and checked before any fit. The asymptotic context is then built once
// from the working copy, and the whole grid is evaluated against that one context.
TL_PY_ENTRY(cls_curve, sample_mams) {
  m.def(
      "cls_curve",
      [](py::object model, py::object scan, py::object alpha, py::object data) {
        // Declared first so that it is destroyed last, after the fits below and also when one of
        // them throws.
        tl_py::LogFlush flush;
        const HistFactoryModel* hf = tl_py::borrow_model<HistFactoryModel>(model);
        // Null means an object of another type. An UnbinnedModel is refused here too, whereas
        // profile_scan accepts it.
        if (hf == nullptr) {
          tl_py::raise_type_error(std::string("argument 'model': '") + Py_TYPE(model.ptr())->tp_name +
                                  "' object cannot be converted to 'HistFactoryModel'");
        }
        const std::vector<double> grid = tl_py::arg_f64_seq(scan, "scan");
        const double a = tl_py::arg_f64(alpha, "alpha");
        const auto d = tl_py::arg_opt_f64_seq(data, "data");
        // An empty or one-point grid is refused here, before the working copy is made and the
        // context is fitted.
        if (grid.size() < 2) throw py::value_error("scan must have at least 2 points");
        const HistFactoryModel work = working_copy(*hf, d);
        const MaximumLikelihoodEstimator mle;
        // Observations given through data reach the context by way of work, so the Python model
        // keeps its own.
        const auto ctx = tl_py::unwrap(tl_inference::hypotest::AsymptoticCLsContext<HistFactoryModel>::build(mle, work),
                                       "Failed to build asymptotic context: ");
        const auto artifact =
            tl_py::unwrap(tl_viz::cls::ClsCurveArtifact::from_scan(ctx, mle, grid, a), "CLs curve failed: ");
        return cls_curve_dict(artifact);
      },
      py::arg("model"), py::arg("scan"), py::kw_only(), py::arg("alpha") = 0.05, py::arg("data") = py::none(),
      doc("cls_curve(model, scan, *, alpha=0.05, data=None)",
          "Plot-friendly CLs curve + Brazil band artifact over a scan grid.")
          .c_str());
}

// Converts the arguments, then picks the route by model type: HistFactoryModel is tried first,
// then UnbinnedModel, and anything else is a TypeError. The two routes use different scan
// functions but share profile_scan_dict for the plain result.
TL_PY_ENTRY(profile_scan, hypotest_toys) {
  m.def(
      "profile_scan",
      [](py::object model, py::object mu_values, py::object data, py::object device, py::object return_params,
         py::object return_curve) {
        tl_py::LogFlush flush;
        const std::vector<double> mus = tl_py::arg_f64_seq(mu_values, "mu_values");
        const auto d = tl_py::arg_opt_f64_seq(data, "data");
        const std::string dev = tl_py::arg_str(device, "device");
        const bool params = tl_py::arg_bool(return_params, "return_params");
        const bool curve = tl_py::arg_bool(return_curve, "return_curve");
        const HistFactoryModel* hf = tl_py::borrow_model<HistFactoryModel>(model);
        if (hf == nullptr) {
          const PyUnbinnedModel* ub = tl_py::borrow_py_unbinned(model);
          if (ub == nullptr) throw py::type_error("Expected HistFactoryModel or UnbinnedModel");
          // Only the fact that data was given is passed on, because the unbinned scan refuses an
          // override whatever its values. The pointer to the schema version makes it the first key
          // of the result.
          return profile_scan_dict(tl_py::unbinned_profile_scan(*ub, mus, d.has_value(), dev), false,
                                   &ub->schema_version);
        }
        // Built with explicit settings, while cls_curve uses a default-constructed estimator, so
        // changing one leaves the other as it is.
        const MaximumLikelihoodEstimator mle{20000, 1e-6, 20, false};
        // Comes before the device test, so non-finite data is reported first even when the device
        // is "cuda".
        const HistFactoryModel work = working_copy(*hf, d);
        if (dev == "cuda") {
          // This branch raises in either case. return_params is tested first only to give the more
          // specific message.
          if (params)
            throw py::value_error("return_params is not supported for device='cuda' yet (cpu-only debug surface)");
          throw py::value_error("Device 'cuda' not available. Build with --features cuda.");
        }
        // The mode is read once and handed to the scan, so the value passed in applies to the scan
        // as a whole.
        const bool parity = tl_compute::eval_mode() == tl_compute::EvalMode::Parity;
        auto scan = tl_py::unwrap(tl_inference::profile_likelihood::scan_impl(mle, work, mus, parity, params),
                                  "Profile scan failed: ");
        // The scan is moved into the artifact and must not be read afterwards, which is why this
        // branch returns at once and scan is not const.
        if (curve) return profile_curve_dict(tl_viz::profile::ProfileCurveArtifact::from_scan(std::move(scan)));
        return profile_scan_dict(scan, params, nullptr);
      },
      py::arg("model"), py::arg("mu_values"), py::kw_only(), py::arg("data") = py::none(), py::arg("device") = "cpu",
      py::arg("return_params") = false, py::arg("return_curve") = false,
      doc("profile_scan(model, mu_values, *, data=None, device=\"cpu\", return_params=False, return_curve=False)",
          kProfileScanDoc)
          .c_str());
}
