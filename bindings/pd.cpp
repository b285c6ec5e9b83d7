// The pharmacodynamic functions: Emax and sigmoid Emax prediction and likelihood, and the
// indirect-response simulation and likelihood.
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/pk/pd.hpp"

namespace py = pybind11;

namespace {

namespace pk = tl_inference::pk;
namespace pd = tl_inference::pd;
using tl_py::doc;

template <class T>
T plain(tl_core::Result<T>&& r) {
  if (!r) throw py::value_error(r.error().message());
  return std::move(*r);
}

std::optional<double> arg_opt_f64(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_f64(obj, name);
}

// The parsed error model, checked: a sigma of zero or below is refused rather than giving an
// infinite or NaN likelihood.
pk::ErrorModel checked_error_model(py::object error_model, double sigma, std::optional<double> sigma_add,
                                   const char* prefix) {
  const pk::ErrorModel em = plain(pk::parse_error_model(tl_py::arg_str(error_model, "error_model"), sigma, sigma_add));
  tl_py::unwrap(em.validate(), prefix);
  return em;
}

py::dict predictions(std::vector<double>&& v) {
  py::dict d;
  d["predictions"] = py::cast(v);
  return d;
}

struct IdrArgs {
  pd::IndirectResponseModel model;
  std::vector<std::pair<double, double>> profile;
};

}  // namespace

TL_PY_ENTRY(emax_predict, gjr_garch11_fit) {
  m.def(
      "emax_predict",
      [](py::object e0, py::object emax, py::object ec50, py::object conc) {
        const double a = tl_py::arg_f64(e0, "e0"), b = tl_py::arg_f64(emax, "emax"), c = tl_py::arg_f64(ec50, "ec50");
        const std::vector<double> cv = tl_py::arg_f64_seq(conc, "conc");
        const pd::EmaxModel model = tl_py::unwrap(pd::EmaxModel::create(a, b, c), "EmaxModel: ");
        tl_py::unwrap(tl_core::check_finite({}, "conc", cv), "EmaxModel: ");
        std::vector<double> out(cv.size());
        for (std::size_t i = 0; i < cv.size(); ++i) out[i] = model.predict(cv[i]);
        return predictions(std::move(out));
      },
      py::arg("e0"), py::arg("emax"), py::arg("ec50"), py::arg("conc"),
      doc("emax_predict(e0, emax, ec50, conc)",
          "Emax model effects E = e0 + emax * C / (ec50 + C); returns {\"predictions\": [...]}.")
          .c_str());
}

TL_PY_ENTRY(emax_nll, emax_predict) {
  m.def(
      "emax_nll",
      [](py::object e0, py::object emax, py::object ec50, py::object conc, py::object obs, py::object error_model,
         py::object sigma, py::object sigma_add) {
        const double a = tl_py::arg_f64(e0, "e0"), b = tl_py::arg_f64(emax, "emax"), c = tl_py::arg_f64(ec50, "ec50");
        const std::vector<double> cv = tl_py::arg_f64_seq(conc, "conc");
        const std::vector<double> ov = tl_py::arg_f64_seq(obs, "obs");
        const double sg = tl_py::arg_f64(sigma, "sigma");
        const std::optional<double> sa = arg_opt_f64(sigma_add, "sigma_add");
        const pd::EmaxModel model = tl_py::unwrap(pd::EmaxModel::create(a, b, c), "EmaxModel: ");
        const pk::ErrorModel em = checked_error_model(error_model, sg, sa, "emax_nll: ");
        return tl_py::unwrap(model.nll(cv, ov, em), "emax_nll: ");
      },
      py::arg("e0"), py::arg("emax"), py::arg("ec50"), py::arg("conc"), py::arg("obs"), py::kw_only(),
      py::arg("error_model") = "additive", py::arg("sigma") = 0.05, py::arg("sigma_add") = py::none(),
      doc("emax_nll(e0, emax, ec50, conc, obs, *, error_model=\"additive\", sigma=0.05, sigma_add=None)",
          "Negative log-likelihood of observed effects under the Emax model (without the 0.5 ln 2pi terms).")
          .c_str());
}

TL_PY_ENTRY(sigmoid_emax_predict, emax_nll) {
  m.def(
      "sigmoid_emax_predict",
      [](py::object e0, py::object emax, py::object ec50, py::object gamma, py::object conc) {
        const double a = tl_py::arg_f64(e0, "e0"), b = tl_py::arg_f64(emax, "emax"), c = tl_py::arg_f64(ec50, "ec50");
        const double g = tl_py::arg_f64(gamma, "gamma");
        const std::vector<double> cv = tl_py::arg_f64_seq(conc, "conc");
        const pd::SigmoidEmaxModel model =
            tl_py::unwrap(pd::SigmoidEmaxModel::create(a, b, c, g), "SigmoidEmaxModel: ");
        tl_py::unwrap(tl_core::check_finite({}, "conc", cv), "SigmoidEmaxModel: ");
        const double ep = model.ec50_pow();
        std::vector<double> out(cv.size());
        for (std::size_t i = 0; i < cv.size(); ++i) out[i] = model.predict_with(cv[i], ep);
        return predictions(std::move(out));
      },
      py::arg("e0"), py::arg("emax"), py::arg("ec50"), py::arg("gamma"), py::arg("conc"),
      doc("sigmoid_emax_predict(e0, emax, ec50, gamma, conc)",
          "Sigmoid (Hill) Emax effects E = e0 + emax * C^gamma / (ec50^gamma + C^gamma); returns\n"
          "{\"predictions\": [...]}.")
          .c_str());
}

TL_PY_ENTRY(sigmoid_emax_nll, sigmoid_emax_predict) {
  m.def(
      "sigmoid_emax_nll",
      [](py::object e0, py::object emax, py::object ec50, py::object gamma, py::object conc, py::object obs,
         py::object error_model, py::object sigma, py::object sigma_add) {
        const double a = tl_py::arg_f64(e0, "e0"), b = tl_py::arg_f64(emax, "emax"), c = tl_py::arg_f64(ec50, "ec50");
        const double g = tl_py::arg_f64(gamma, "gamma");
        const std::vector<double> cv = tl_py::arg_f64_seq(conc, "conc");
        const std::vector<double> ov = tl_py::arg_f64_seq(obs, "obs");
        const double sg = tl_py::arg_f64(sigma, "sigma");
        const std::optional<double> sa = arg_opt_f64(sigma_add, "sigma_add");
        const pd::SigmoidEmaxModel model =
            tl_py::unwrap(pd::SigmoidEmaxModel::create(a, b, c, g), "SigmoidEmaxModel: ");
        const pk::ErrorModel em = checked_error_model(error_model, sg, sa, "sigmoid_emax_nll: ");
        return tl_py::unwrap(model.nll(cv, ov, em), "sigmoid_emax_nll: ");
      },
      py::arg("e0"), py::arg("emax"), py::arg("ec50"), py::arg("gamma"), py::arg("conc"), py::arg("obs"), py::kw_only(),
      py::arg("error_model") = "additive", py::arg("sigma") = 0.05, py::arg("sigma_add") = py::none(),
      doc("sigmoid_emax_nll(e0, emax, ec50, gamma, conc, obs, *, error_model=\"additive\", sigma=0.05, "
          "sigma_add=None)",
          "Negative log-likelihood of observed effects under the sigmoid Emax model.")
          .c_str());
}

namespace {

// Type, then the model, then (for the likelihood) the error model, then the profile lengths.
pd::IndirectResponseModel idr_model(const std::string& type, double kin, double kout, double max_effect, double c50) {
  const pd::IdrType t = plain(pd::parse_idr_type(type));
  return tl_py::unwrap(pd::IndirectResponseModel::create(t, kin, kout, max_effect, c50), "IndirectResponseModel: ");
}

std::vector<std::pair<double, double>> idr_profile(const std::vector<double>& times, const std::vector<double>& conc) {
  if (times.size() != conc.size()) throw py::value_error("conc_times and conc_values must have the same length");
  std::vector<std::pair<double, double>> p(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) p[i] = {times[i], conc[i]};
  return p;
}

}  // namespace

TL_PY_ENTRY(idr_simulate, sigmoid_emax_nll) {
  m.def(
      "idr_simulate",
      [](py::object idr_type, py::object kin, py::object kout, py::object max_effect, py::object c50,
         py::object conc_times, py::object conc_values, py::object output_times, py::object r0) {
        const std::string type = tl_py::arg_str(idr_type, "idr_type");
        const double ki = tl_py::arg_f64(kin, "kin"), ko = tl_py::arg_f64(kout, "kout");
        const double me = tl_py::arg_f64(max_effect, "max_effect"), c = tl_py::arg_f64(c50, "c50");
        const std::vector<double> ct = tl_py::arg_f64_seq(conc_times, "conc_times");
        const std::vector<double> cv = tl_py::arg_f64_seq(conc_values, "conc_values");
        const std::vector<double> out_t = tl_py::arg_f64_seq(output_times, "output_times");
        const std::optional<double> r = arg_opt_f64(r0, "r0");
        const pd::IndirectResponseModel model = idr_model(type, ki, ko, me, c);
        const auto profile = idr_profile(ct, cv);
        std::vector<double> resp = tl_py::unwrap(model.simulate(profile, out_t, r), "idr_simulate: ");
        py::dict d;
        d["times"] = py::cast(out_t);
        d["response"] = py::cast(resp);
        d["baseline"] = model.baseline();
        return d;
      },
      py::arg("idr_type"), py::arg("kin"), py::arg("kout"), py::arg("max_effect"), py::arg("c50"),
      py::arg("conc_times"), py::arg("conc_values"), py::arg("output_times"), py::kw_only(), py::arg("r0") = py::none(),
      doc("idr_simulate(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, output_times, *, r0=None)",
          "Simulate an indirect-response (turnover) model driven by a concentration profile.\n"
          "\n"
          "Returns a dict with `times`, `response` (one value per output time) and `baseline`\n"
          "(kin / kout).")
          .c_str());
}

TL_PY_ENTRY(idr_nll, idr_simulate) {
  m.def(
      "idr_nll",
      [](py::object idr_type, py::object kin, py::object kout, py::object max_effect, py::object c50,
         py::object conc_times, py::object conc_values, py::object obs_times, py::object obs_values,
         py::object error_model, py::object sigma, py::object sigma_add, py::object r0) {
        const std::string type = tl_py::arg_str(idr_type, "idr_type");
        const double ki = tl_py::arg_f64(kin, "kin"), ko = tl_py::arg_f64(kout, "kout");
        const double me = tl_py::arg_f64(max_effect, "max_effect"), c = tl_py::arg_f64(c50, "c50");
        const std::vector<double> ct = tl_py::arg_f64_seq(conc_times, "conc_times");
        const std::vector<double> cv = tl_py::arg_f64_seq(conc_values, "conc_values");
        const std::vector<double> ot = tl_py::arg_f64_seq(obs_times, "obs_times");
        const std::vector<double> ov = tl_py::arg_f64_seq(obs_values, "obs_values");
        const double sg = tl_py::arg_f64(sigma, "sigma");
        const std::optional<double> sa = arg_opt_f64(sigma_add, "sigma_add");
        const std::optional<double> r = arg_opt_f64(r0, "r0");
        const pd::IndirectResponseModel model = idr_model(type, ki, ko, me, c);
        const pk::ErrorModel em = checked_error_model(error_model, sg, sa, "idr_nll: ");
        const auto profile = idr_profile(ct, cv);
        return tl_py::unwrap(model.nll(profile, ot, ov, em, r), "idr_nll: ");
      },
      py::arg("idr_type"), py::arg("kin"), py::arg("kout"), py::arg("max_effect"), py::arg("c50"),
      py::arg("conc_times"), py::arg("conc_values"), py::arg("obs_times"), py::arg("obs_values"), py::kw_only(),
      py::arg("error_model") = "additive", py::arg("sigma") = 0.05, py::arg("sigma_add") = py::none(),
      py::arg("r0") = py::none(),
      doc("idr_nll(idr_type, kin, kout, max_effect, c50, conc_times, conc_values, obs_times, obs_values, *, "
          "error_model=\"additive\", sigma=0.05, sigma_add=None, r0=None)",
          "Negative log-likelihood of observed responses under the indirect-response model.")
          .c_str());
}
