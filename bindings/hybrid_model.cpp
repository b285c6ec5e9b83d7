// The Python class HybridModel: a HistFactory model and an unbinned model over shared
// parameters.
#include <pybind11/stl.h>

#include <cmath>
#include <string>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/histfactory/model.hpp"
#include "inference/unbinned/hybrid.hpp"
#include "model_ops.hpp"
#include "unbinned_model.hpp"

namespace py = pybind11;

namespace {

using tl_inference::hybrid::HybridLikelihood;
using tl_inference::hybrid::PoiFrom;
using tl_inference::hybrid::SharedParameterMap;
using tl_py::doc;
using HistFactoryModel = tl_translate::pyhf::model::HistFactoryModel;
using Hybrid = HybridLikelihood<HistFactoryModel>;

// The value behind the Python object. The methods bound below take it const, and with_fixed_param
// builds a second wrapper, so Python code holding the first one sees no change.
struct PyHybridModel {
  Hybrid model;
};

}  // namespace

// Declared ahead of its first use in from_models: without this line the call there would pick the
// primary template instead of the specialization defined elsewhere.
template <>
const HistFactoryModel* tl_py::borrow_model<HistFactoryModel>(py::handle obj);

TL_PY_BORROW_MODEL(PyHybridModel, Hybrid)
TL_PY_MODEL_OPS(HybridModel, Hybrid)

TL_PY_ENTRY(HybridModel, UnbinnedModel) {
  tl_py::class_<PyHybridModel> cls(
      m, "HybridModel",
      "Python wrapper for a hybrid binned (HistFactory) plus unbinned likelihood.\n\nBuilt by `from_models(binned, "
      "unbinned, poi_from=\"binned\")`: parameters of the same name are shared, the NLL is the sum of both models' "
      "NLLs, and the parameter of interest is taken from the model `poi_from` names.");
  cls.def_static(
      "from_models",
      [](py::object binned, py::object unbinned, py::object poi_from) {
        // The pointer is only borrowed; the binned argument keeps its Python object alive until
        // the call ends. Null means the object is of another class, and the error then names the
        // class that was passed.
        const HistFactoryModel* a = tl_py::borrow_model<HistFactoryModel>(binned);
        if (a == nullptr) {
          tl_py::raise_type_error(std::string("argument 'binned': '") + Py_TYPE(binned.ptr())->tp_name +
                                  "' object cannot be converted to 'HistFactoryModel'");
        }
        const PyUnbinnedModel* b = tl_py::borrow_py_unbinned(unbinned);
        if (b == nullptr) {
          tl_py::raise_type_error(std::string("argument 'unbinned': '") + Py_TYPE(unbinned.ptr())->tp_name +
                                  "' object cannot be converted to 'UnbinnedModel'");
        }
        const std::string from = tl_py::arg_str(poi_from, "poi_from");
        // Names, starting values and bounds are parallel arrays for each model, so entry i of all
        // three describes the same parameter. The map is built from both sets, and the names
        // decide which parameters are shared.
        const auto na = a->parameter_names(), nb = b->model.parameter_names();
        const auto ia = a->parameter_init(), ib = b->model.parameter_init();
        const auto ba = a->parameter_bounds(), bb = b->model.parameter_bounds();
        // Any text other than "unbinned" counts as Binned for the build. The spelling is checked
        // only after the map exists, so a map error is reported ahead of an unknown poi_from.
        const PoiFrom pf = from == "unbinned" ? PoiFrom::Unbinned : PoiFrom::Binned;
        auto map = SharedParameterMap::build(na, ia, ba, a->poi_index, nb, ib, bb, b->model.poi_index(), pf);
        if (!map) tl_py::raise_value_error(map.error(), "SharedParameterMap build failed: ");
        if (from != "binned" && from != "unbinned") {
          throw py::value_error("poi_from must be 'binned' or 'unbinned', got '" + from + "'");
        }
        return PyHybridModel{Hybrid(*a, b->model, std::move(*map))};
      },
      py::arg("binned"), py::arg("unbinned"), py::arg("poi_from") = "binned",
      doc("from_models(binned, unbinned, poi_from=\"binned\")",
          "Build a hybrid model from a binned workspace and an unbinned spec.\n"
          "\n"
          "Args:\n"
          "    binned: `HistFactoryModel` (binned component).\n"
          "    unbinned: `UnbinnedModel` (unbinned component).\n"
          "    poi_from: Which model provides the POI: `\"binned\"` (default) or `\"unbinned\"`.")
          .c_str());
  tl_py::def_model_methods(cls);
  cls.def(
      "poi_index",
      [](const PyHybridModel& s) -> py::object {
        // Tests whether an index is present, not its value, so a parameter of interest at global
        // index 0 comes back as 0 and None means there is none.
        if (auto i = s.model.map().poi) return py::int_(*i);
        return py::none();
      },
      doc("poi_index($self)",
          "Get POI index in the global order: the binned or the unbinned model's, as `poi_from` chose.")
          .c_str());
  cls.def(
      "n_shared", [](const PyHybridModel& s) { return s.model.map().n_shared(); },
      doc("n_shared($self)", "Number of shared parameters between binned and unbinned components.").c_str());
  cls.def(
      "with_fixed_param",
      [](const PyHybridModel& s, py::object param_idx, py::object value) {
        const std::uint64_t i = tl_py::arg_u64(param_idx, "param_idx");
        const double v = tl_py::arg_f64(value, "value");
        const auto& map0 = s.model.map();
        // Must run before the index is used on the map's vectors. With a dimension of 5, indices 0
        // to 4 pass and 5 raises "param_idx out of range: 5 >= 5".
        if (i >= map0.dim()) {
          throw py::value_error("param_idx out of range: " + std::to_string(i) + " >= " + std::to_string(map0.dim()));
        }
        if (!std::isfinite(v)) throw py::value_error("value must be finite");
        // Edits go to copies of the map and of both components. All three must carry the same
        // value, or the global view and a component would disagree about the fixed parameter.
        SharedParameterMap map = map0;
        map.init[i] = v;
        map.bounds[i] = {v, v};
        HistFactoryModel a = s.model.a();
        // A global parameter may be missing from one component, in which case its entry is empty
        // and that model stays as it is. For a shared parameter with global index 3, binned index
        // 3 and unbinned index 0, both this branch and the unbinned one below apply.
        if (const auto k = map.global_to_a[i]; k && *k < a.parameters.size()) {
          a.parameters[*k].init = v;
          a.parameters[*k].bounds = {v, v};
        }
        tl_unbinned::model::UnbinnedModel b = s.model.b();
        if (const auto j = map.global_to_b[i]; j && *j < b.dim()) b = tl_py::unbinned_with_fixed_param(b, *j, v);
        return PyHybridModel{Hybrid(std::move(a), std::move(b), std::move(map))};
      },
      py::arg("param_idx"), py::arg("value"),
      doc("with_fixed_param($self, param_idx, value)",
          "Return a copy of the model with global parameter `param_idx` fixed at `value` (bounds clamped to "
          "`(value, value)`) in both components.")
          .c_str());
}
