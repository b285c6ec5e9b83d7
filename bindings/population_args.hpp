// Argument conversions shared by the population estimators' and the PK tools' entry points:
// optional floats, sizes, optional list/dict arguments of a fixed Python type, square
// covariance rows, rows back to nested lists, and the keys every population fit reports.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "helpers/convert.hpp"
#include "inference/pk/error_model.hpp"
#include "inference/population/records.hpp"

namespace tl_py {

namespace py = pybind11;

inline std::optional<double> opt_f64(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64(obj, name);
}

inline std::size_t size_arg(py::handle obj, const char* name) { return static_cast<std::size_t>(arg_u64(obj, name)); }

// None, or an object of the given Python type (TypeError naming the argument otherwise).
inline std::optional<py::object> opt_typed(py::handle obj, const char* name, bool dict) {
  if (obj.is_none()) return std::nullopt;
  const bool ok = dict ? py::isinstance<py::dict>(obj) : py::isinstance<py::list>(obj);
  if (!ok) {
    raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                     "' object cannot be converted to '" + (dict ? "dict" : "list") + "'");
  }
  return py::reinterpret_borrow<py::object>(obj);
}

// The Cholesky factorisation reads row i up to column i: a ragged matrix is refused first.
inline void require_square(const std::vector<std::vector<double>>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != rows.size()) {
      throw py::value_error("omega_matrix must be square: row " + std::to_string(i) + " has " +
                            std::to_string(rows[i].size()) + " entries, expected " + std::to_string(rows.size()));
    }
  }
}

// The arguments the SAEM fits and the PK simulation tools open with, converted in their order:
// the observations, the subject count, the model's name, the doses and the bioavailability.
struct SubjectArgs {
  std::vector<double> t, yv;
  std::vector<std::uint64_t> idx;
  std::size_t n;
  std::string model_name;
  std::vector<double> doses;
  double f;

  SubjectArgs(py::handle times, py::handle y, py::handle subject_idx, py::handle n_subjects, py::handle model,
              py::handle dose_arg, py::handle bioavailability)
      : t(arg_f64_seq(times, "times")),
        yv(arg_f64_seq(y, "y")),
        idx(arg_u64_seq(subject_idx, "subject_idx")),
        n(size_arg(n_subjects, "n_subjects")),
        model_name(arg_str(model, "model")),
        doses(arg_f64_seq(dose_arg, "doses")),
        f(arg_f64(bioavailability, "bioavailability")) {}
};

// The error model of a fit's arguments; its parse error's message raised as ValueError as it is.
inline tl_inference::pk::ErrorModel error_model_arg(const std::string& name, double sigma,
                                                    std::optional<double> sigma_add) {
  auto em = tl_inference::pk::parse_error_model(name, sigma, sigma_add);
  if (!em) throw py::value_error(em.error().message());
  return *em;
}

// A single dose is given to every subject. The subject count then sizes the dose list and the
// fit's per-subject state with nothing else in the input behind it, so it is refused above the
// larger of the observation count and this many subjects (a list with one dose per subject is
// taken at any length).
inline constexpr std::size_t kMaxBroadcastSubjects = 1000000;

inline void broadcast_population_doses(std::vector<double>& doses, std::size_t n_subjects, std::size_t n_obs) {
  if (doses.size() != 1) return;
  if (n_subjects > kMaxBroadcastSubjects && n_subjects > n_obs) {
    raise_value_error(tl_core::Error::validation(
        "n_subjects=" + std::to_string(n_subjects) + " with one dose is more than both the observations (" +
        std::to_string(n_obs) + ") and " + std::to_string(kMaxBroadcastSubjects) + ": give one dose per subject"));
  }
  doses.assign(n_subjects, doses[0]);
}

inline py::list rows_to_py(const std::vector<std::vector<double>>& m) {
  py::list out(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f64_list(m[i]).release().ptr());
  }
  return out;
}

// The keys a population fit's dictionary starts with, in their order.
inline void put_fit_keys(py::dict& d, const tl_inference::foce::FoceResult& r) {
  d["theta"] = f64_list(r.theta);
  d["omega"] = f64_list(r.omega);
  d["omega_matrix"] = rows_to_py(r.omega_matrix.to_matrix());
  d["correlation"] = rows_to_py(r.correlation);
  d["eta"] = rows_to_py(r.eta);
  d["ofv"] = r.ofv;
  d["converged"] = r.converged;
  d["n_iter"] = r.n_iter;
  d["sigma"] = r.sigma;
  d["sigma_init"] = r.sigma_init;
}

}  // namespace tl_py
