// The Python class Posterior and the multi-chain samplers sample, sample_walnuts and
// sample_mams with their result dictionary.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "support/numtext.hpp"

namespace py = pybind11;

using tl_inference::posterior::Prior;
using tl_inference::posterior::PriorKind;
using tl_py::doc;
using tl_py::PyPosterior;

namespace {

// ---- Posterior ---------------------------------------------------------------------------

// The name as a quoted string literal: quote and backslash escaped, control characters as
// escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::size_t lookup(const PyPosterior& p, const std::string& name) {
  auto it = p.index.find(name);
  if (it == p.index.end()) throw py::value_error("Unknown parameter name " + quoted(name));
  return it->second;
}

std::vector<double> vector_arg(const PyPosterior& p, py::handle obj, const char* name) {
  std::vector<double> v = tl_py::extract_f64_vec(obj);
  tl_py::validate_f64_vec(name, v, p.dim);
  return v;
}

void check_width(double width) {
  if (!(std::isfinite(width) && width > 0.0)) {
    throw py::value_error("Normal prior width must be finite and > 0, got " + tl_support::fmt_float(width));
  }
}

double log_prior(const PyPosterior& p, std::span<const double> theta) {
  double lp = 0.0;
  const std::size_t n = std::min(p.priors.size(), theta.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& pr = p.priors[i];
    if (pr.kind != PriorKind::Normal) continue;
    check_width(pr.width);
    const double u = (theta[i] - pr.center) / pr.width;
    lp += -0.5 * u * u;
  }
  return lp;
}

void add_prior_grad(const PyPosterior& p, std::span<const double> theta, std::vector<double>& g) {
  const std::size_t n = std::min({p.priors.size(), theta.size(), g.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const Prior& pr = p.priors[i];
    if (pr.kind != PriorKind::Normal) continue;
    check_width(pr.width);
    g[i] += -(theta[i] - pr.center) / (pr.width * pr.width);
  }
}

// -grad_nll(θ) plus the prior gradient.
std::vector<double> log_density_grad(const PyPosterior& p, std::span<const double> theta, const char* prefix) {
  std::vector<double> g = tl_py::unwrap(p.model.grad_nll(theta), prefix);
  for (double& v : g) v = -v;
  add_prior_grad(p, theta, g);
  return g;
}

std::vector<double> to_constrained(const PyPosterior& p, std::span<const double> z) {
  std::vector<double> theta(z.begin(), z.end());
  p.transform.forward_into(z, theta);
  return theta;
}

constexpr const char* kPosteriorDoc =
    "Posterior wrapper: provides constrained and unconstrained log-density evaluation.\n"
    "\n"
    "Notes:\n"
    "- Uses the model's `nll`/`grad_nll`. For HistFactory, constraint terms are already included\n"
    "  in `nll` (pyhf parity baseline), and Posterior does not double-count them.";

}  // namespace

TL_PY_ENTRY(Posterior) {
  py::class_<PyPosterior> cls(m, "Posterior", doc("Posterior(model)", kPosteriorDoc).c_str());
  cls.def(py::init([](py::object model) { return PyPosterior(tl_py::extract_posterior_model(model)); }),
          py::arg("model"), doc("__init__(self, model)").c_str());
  cls.def("dim", [](const PyPosterior& p) { return p.dim; }, doc("dim($self)").c_str());
  cls.def(
      "parameter_names", [](const PyPosterior& p) { return py::cast(p.names); },
      doc("parameter_names($self)").c_str());
  cls.def(
      "suggested_bounds", [](const PyPosterior& p) { return tl_py::bounds_to_py(p.bounds); },
      doc("suggested_bounds($self)").c_str());
  cls.def(
      "suggested_init", [](const PyPosterior& p) { return py::cast(p.model.parameter_init()); },
      doc("suggested_init($self)").c_str());
  cls.def(
      "clear_priors", [](PyPosterior& p) { p.priors.assign(p.priors.size(), Prior::flat()); },
      doc("clear_priors($self)").c_str());
  cls.def(
      "set_prior_flat",
      [](PyPosterior& p, py::object name) {
        const std::size_t i = lookup(p, tl_py::arg_str(name, "name"));
        p.priors[i] = Prior::flat();
      },
      py::arg("name"), doc("set_prior_flat($self, name)").c_str());
  cls.def(
      "set_prior_normal",
      [](PyPosterior& p, py::object name, py::object center, py::object width) {
        const std::string n = tl_py::arg_str(name, "name");
        const double c = tl_py::arg_f64(center, "center");
        const double w = tl_py::arg_f64(width, "width");
        const std::size_t i = lookup(p, n);
        if (!std::isfinite(c)) throw py::value_error("Normal prior center must be finite");
        if (!(std::isfinite(w) && w > 0.0)) throw py::value_error("Normal prior width must be finite and > 0");
        p.priors[i] = Prior::normal(c, w);
      },
      py::arg("name"), py::arg("center"), py::arg("width"), doc("set_prior_normal($self, name, center, width)").c_str());
  cls.def(
      "priors",
      [](const PyPosterior& p) {
        py::dict out;
        for (std::size_t i = 0; i < p.names.size(); ++i) {
          py::dict d;
          if (i < p.priors.size() && p.priors[i].kind == PriorKind::Normal) {
            d["type"] = "normal";
            d["center"] = p.priors[i].center;
            d["width"] = p.priors[i].width;
          } else {
            d["type"] = "flat";
          }
          out[py::str(p.names[i])] = d;
        }
        return out;
      },
      doc("priors($self)").c_str());
  cls.def(
      "logpdf",
      [](const PyPosterior& p, py::object theta) {
        const std::vector<double> t = vector_arg(p, theta, "theta");
        const double nll = tl_py::unwrap(p.model.nll(t), "logpdf failed: ");
        return log_prior(p, t) - nll;
      },
      py::arg("theta"), doc("logpdf($self, theta)").c_str());
  cls.def(
      "grad",
      [](const PyPosterior& p, py::object theta) {
        const std::vector<double> t = vector_arg(p, theta, "theta");
        return py::cast(log_density_grad(p, t, "grad failed: "));
      },
      py::arg("theta"), doc("grad($self, theta)").c_str());
  cls.def(
      "to_unconstrained",
      [](const PyPosterior& p, py::object theta) {
        const std::vector<double> t = vector_arg(p, theta, "theta");
        std::vector<double> z(t);
        p.transform.inverse_into(t, z);
        return py::cast(z);
      },
      py::arg("theta"), doc("to_unconstrained($self, theta)").c_str());
  cls.def(
      "to_constrained",
      [](const PyPosterior& p, py::object z) {
        const std::vector<double> zv = vector_arg(p, z, "z");
        return py::cast(to_constrained(p, zv));
      },
      py::arg("z"), doc("to_constrained($self, z)").c_str());
  cls.def(
      "logpdf_unconstrained",
      [](const PyPosterior& p, py::object z) {
        const std::vector<double> zv = vector_arg(p, z, "z");
        const std::vector<double> t = to_constrained(p, zv);
        const double nll = tl_py::unwrap(p.model.nll(t), "logpdf_unconstrained failed: ");
        const double lp = log_prior(p, t);
        double jac = 0.0;
        const auto& bij = p.transform.bijectors();
        const std::size_t n = std::min(bij.size(), zv.size());
        for (std::size_t i = 0; i < n; ++i) jac += bij[i].log_abs_det_jacobian(zv[i]);
        return (lp - nll) + jac;
      },
      py::arg("z"), doc("logpdf_unconstrained($self, z)").c_str());
  cls.def(
      "grad_unconstrained",
      [](const PyPosterior& p, py::object z) {
        const std::vector<double> zv = vector_arg(p, z, "z");
        const std::vector<double> t = to_constrained(p, zv);
        const std::vector<double> g = log_density_grad(p, t, "grad_unconstrained failed: ");
        const std::vector<double> jd = p.transform.jacobian_diag(zv);
        const std::vector<double> h = p.transform.grad_log_abs_det_jacobian(zv);
        std::vector<double> out(std::min({g.size(), jd.size(), h.size()}));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = g[i] * jd[i] + h[i];
        return py::cast(out);
      },
      py::arg("z"), doc("grad_unconstrained($self, z)").c_str());
}
