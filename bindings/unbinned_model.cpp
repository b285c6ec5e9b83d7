// The Python class UnbinnedModel: event-level likelihoods compiled from spec documents.
#include <pybind11/stl.h>

#include <cmath>
#include <string>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/unbinned/model.hpp"
#include "inference/unbinned/spec.hpp"
#include "model_ops.hpp"
#include "unbinned_model.hpp"

namespace py = pybind11;

using tl_py::doc;
using tl_unbinned::model::UnbinnedModel;

// Compiles an event-level likelihood from a spec file and exposes it to Python as a model paired
// with the schema version it came from. from_config reads the spec, compiles it and moves the
// result into the wrapper; def_model_methods attaches the shared model methods, and the remaining
// ones read the stored pair. with_fixed_param builds a new wrapper, so the receiver keeps its own
// bounds. Other bindings reach the wrapped model through borrow_py_unbinned.
TL_PY_BORROW_MODEL(PyUnbinnedModel, UnbinnedModel)
TL_PY_MODEL_OPS(UnbinnedModel, UnbinnedModel)

namespace tl_py {

// A copy whose parameter param_idx is pinned to value (init and both bounds). An index past
// the end or a non-finite value is refused rather than returning an unchanged or unusable
// copy that the caller would take for a fixed one.
UnbinnedModel unbinned_with_fixed_param(const UnbinnedModel& m, std::uint64_t idx, double value) {
  // Tested on the 64-bit index, before the cast to size_t below could narrow it. With dim() equal
  // to 3, index 2 passes and 3 is refused.
  if (idx >= m.dim()) {
    throw py::value_error("param_idx out of range: " + std::to_string(idx) + " >= " + std::to_string(m.dim()));
  }
  if (!std::isfinite(value)) throw py::value_error("value must be finite");
  return unwrap(tl_with_parameter_pinned(m, static_cast<std::size_t>(idx), value));
}

const PyUnbinnedModel* borrow_py_unbinned(py::handle obj) {
  // Null lets a caller go on to report or try another type, as profile_scan does. The returned
  // pointer refers into the Python object, so obj must outlive its use.
  if (!py::isinstance<PyUnbinnedModel>(obj)) return nullptr;
  return &cast_initialised<PyUnbinnedModel>(obj);
}

}  // namespace tl_py

TL_PY_ENTRY(UnbinnedModel, HistFactoryModel) {
  tl_py::class_<PyUnbinnedModel> cls(m, "UnbinnedModel",
                                     "Python wrapper for `tl-unbinned::UnbinnedModel` (event-level likelihood).");
  cls.def_static(
      "from_config",
      [](py::object path) {
        const std::string p = tl_py::arg_str(path, "path");
        auto spec = tl_unbinned::spec::read_unbinned_spec(p);
        if (!spec) throw py::value_error("Failed to read unbinned spec: " + spec.error().message());
        auto model = tl_unbinned::spec::compile_unbinned_model(*spec, p);
        // Reading and compiling have separate prefixes, so the ValueError tells which of the two
        // steps refused the spec.
        if (!model) throw py::value_error("Failed to compile unbinned model: " + model.error().message());
        return PyUnbinnedModel{std::move(*model), spec->schema_version};
      },
      py::arg("path"),
      doc("from_config(path)", "Compile an UnbinnedModel from a JSON/YAML spec file (`unbinned_spec_v0`).").c_str());
  tl_py::def_model_methods(cls, tl_py::EvalErrorText::Prefixed, [](auto& c) {
    c.def(
        "schema_version", [](const PyUnbinnedModel& s) { return s.schema_version; },
        doc("schema_version($self)", "Spec `schema_version` used to construct this model.").c_str());
  });
  cls.def(
      "poi_index",
      [](const PyUnbinnedModel& s) -> py::object {
        // The optional itself is tested, not the index, so a POI at index 0 gives 0 and not None.
        if (auto i = s.model.poi_index()) return py::int_(*i);
        return py::none();
      },
      doc("poi_index($self)", "Get POI index in Talvoris order (if the model document names one).").c_str());
  cls.def(
      "with_fixed_param",
      [](const PyUnbinnedModel& s, py::object param_idx, py::object value) {
        const std::uint64_t i = tl_py::arg_u64(param_idx, "param_idx");
        const double v = tl_py::arg_f64(value, "value");
        // The copy comes from the same spec, so it carries the schema version along.
        return PyUnbinnedModel{tl_py::unbinned_with_fixed_param(s.model, i, v), s.schema_version};
      },
      py::arg("param_idx"), py::arg("value"),
      doc("with_fixed_param($self, param_idx, value)",
          "Return a copy of the model with a fixed parameter (bounds clamped to `(value, value)`).")
          .c_str());
}
