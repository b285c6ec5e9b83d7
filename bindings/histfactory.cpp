// The Python class HistFactoryModel and the module functions from_pyhf and asimov_data.
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/logging.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "histfactory_xml.hpp"
#include "hs3.hpp"
#include "inference/histfactory/model.hpp"
#include "inference/histfactory/plain_nll.hpp"
#include "model_ops.hpp"
#include "translate/detect.hpp"
#include "translate/pyhf/schema.hpp"
#include "translate/simplified/convert.hpp"
#include "translate/simplified/schema.hpp"

namespace py = pybind11;

using tl_py::doc;
using tl_translate::pyhf::model::HistFactoryModel;

namespace {

// The plain likelihood's tables for repeated `nll` and `grad_nll` calls, built on the first
// call and again after the model changed in place (set_sample_nominal here, the nominal-yield
// losses). A copy of the instance starts without them: they borrow the model they were built
// for.
class NllCache {
 public:
  // Has to be spelled out, because declaring a copy constructor removes the implicit default one.
  NllCache() = default;
  // Copies nothing on purpose. The evaluator refers to the source's model, so sharing it would tie
  // the copy to another object's lifetime. As a copy constructor is declared, no move constructor
  // is generated, and moving a wrapper also ends up here: the moved model has a new address and
  // starts with an empty cache.
  NllCache(const NllCache&) {}
  // The reset is needed because assigning a wrapper replaces its model in place. The address stays
  // the same, and if both models carry the same revision, the test in get would take the old
  // tables for current.
  NllCache& operator=(const NllCache&) {
    reset();
    return *this;
  }
  // Callers hold the interpreter lock, which serialises the calls on one instance.
  tl_translate::pyhf::model::PlainNllEvaluator& get(const HistFactoryModel& model) {
    // The null test comes first because the other two read through eval_. The address test catches
    // a cache asked about a different model object, the revision test a model edited in place. The
    // reference returned stays valid until the next rebuild or reset, so callers use it at once
    // and do not keep it.
    if (!eval_ || &eval_->model() != &model || eval_->revision() != model.revision) {
      eval_ = std::make_unique<tl_translate::pyhf::model::PlainNllEvaluator>(model);
    }
    return *eval_;
  }
  void reset() { eval_.reset(); }

 private:
  std::unique_ptr<tl_translate::pyhf::model::PlainNllEvaluator> eval_;
};

struct PyHistFactoryModel {
  // Declared before the cache so that it is destroyed after it: members go in reverse order, and
  // the evaluator refers to this model.
  HistFactoryModel model;
  // Mutable because nll and grad_nll take the wrapper as const and still have to build the tables.
  // The empty initialiser lets the rest of the code write PyHistFactoryModel{model} without naming
  // the cache.
  mutable NllCache nll_cache{};
};

// A simplified likelihood compiles with normsys code1 and histosys code0, unlike a
// HistFactory JSON workspace.
HistFactoryModel model_from_simplified_text(const std::string& text) {
  // Three stages follow: parse the text, convert it to a workspace, compile the workspace. A parse
  // failure has its own prefix; the other two share kPrefix, as both mean that the document was
  // readable but gave no model.
  auto doc = tl_translate::simplified::schema::parse_simplified_likelihood(text);
  if (!doc) throw py::value_error("Failed to parse simplified-likelihood workspace: " + doc.error().message());
  constexpr const char* kPrefix = "Failed to create model from simplified likelihood: ";
  const auto ws = tl_py::unwrap(tl_translate::simplified::convert::simplified_to_workspace(*doc), kPrefix);
  // In pyhf's naming, code1 interpolates normalisations exponentially and code0 interpolates
  // shapes linearly, piece by piece. Using the codes of the plain workspace path here would change
  // the likelihood between and beyond the ±1σ points.
  return tl_py::unwrap(HistFactoryModel::from_workspace_impl(ws, tl_translate::pyhf::model::kNormsysCode1,
                                                             tl_translate::pyhf::model::kHistosysCode0),
                       kPrefix);
}

// Shared by from_workspace and from_pyhf, so both accept every format handled here, whatever their
// names say. Errors come out as Python exceptions with a prefix that tells parsing from model
// building.
HistFactoryModel model_from_workspace_text(const std::string& text) {
  // A named local, so that it lives until the function returns or throws and spans parsing as well
  // as compilation.
  tl_py::LogFlush flush;
  using tl_translate::detect::WorkspaceFormat;
  switch (tl_translate::detect::detect_format(text)) {
    case WorkspaceFormat::Hs3:
      // The two empty options ask for the default analysis and parameter points. A caller who
      // needs to choose them has to use from_hs3.
      return tl_py::model_from_hs3(text, std::nullopt, std::nullopt);
    case WorkspaceFormat::SimplifiedLikelihood:
      return model_from_simplified_text(text);
    case WorkspaceFormat::Pyhf:
    // Unrecognised text is treated as pyhf on purpose of control flow: both cases leave the
    // switch, and the workspace parser below then reports what it cannot read.
    case WorkspaceFormat::Unrecognized:
      break;
  }
  auto ws = tl_translate::pyhf::schema::Workspace::from_json_str(text);
  if (!ws) throw py::value_error("Failed to parse workspace: " + ws.error().message());
  // Code4 and code4p are smooth around the nominal point: polynomial inside ±1σ, then exponential
  // for normalisations and linear for shapes outside.
  return tl_py::unwrap(HistFactoryModel::from_workspace_impl(*ws, tl_translate::pyhf::model::kNormsysCode4,
                                                             tl_translate::pyhf::model::kHistosysCode4p),
                       "Failed to create model: ");
}

// Tests the type first so that a wrong object gives a TypeError with the argument's name and the
// actual type, for example 'list'. The result is a reference into the Python object, so the caller
// must hold that object while using it.
const PyHistFactoryModel& model_arg(py::handle obj, const char* name) {
  if (!py::isinstance<PyHistFactoryModel>(obj)) {
    tl_py::raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'HistFactoryModel'");
  }
  return tl_py::cast_initialised<PyHistFactoryModel>(obj);
}

constexpr const char* kFromHs3Doc =
    "Load model from HS3 JSON string.\n"
    "\n"
    "Args:\n"
    "    json_str: HS3 JSON string.\n"
    "    analysis: Optional analysis name (default: first analysis).\n"
    "    param_points: Optional parameter points set name (default: \"default_values\").";

constexpr const char* kWithObservedDoc =
    "Return a copy of the model with overridden **main observations** (main bins only).\n"
    "\n"
    "Auxiliary constraints remain unchanged (consistent with Phase 1 toy smoke tests policy).";

constexpr const char* kObservedByChannelDoc =
    "Observed main-bin counts per channel.\n"
    "\n"
    "Returns a list of dicts:\n"
    "- channel_name: str\n"
    "- y: list[float]  (main bins only)";

constexpr const char* kExpectedByChannelDoc =
    "Expected main-bin yields per channel and per sample, without auxdata.\n"
    "\n"
    "Returns a list of dicts:\n"
    "- channel_name: str\n"
    "- samples: list[dict{sample_name: str, y: list[float]}]\n"
    "- total: list[float]";

constexpr const char* kSetNominalDoc =
    "Override the **nominal yields** of a single sample (main bins only) in-place.\n"
    "\n"
    "This is intended for ML/RL loops where you want to repeatedly evaluate the model\n"
    "while varying a single sample's nominal histogram (e.g. signal yields from a NN).\n"
    "\n"
    "Notes:\n"
    "- The override is applied to main bins only (auxdata unchanged).\n"
    "- The sample must be override-safe (linear) as validated by the core model.";

constexpr const char* kAsimovDoc =
    "Generate an Asimov (deterministic expected) **main** dataset for a HistFactory model.\n"
    "\n"
    "Returns a flat vector of main-bin expectations (no auxdata), suitable for passing to\n"
    "`talvoris.fit(model, data=...)` or `model.with_observed_main(...)`.";

}  // namespace

TL_PY_BORROW_MODEL(PyHistFactoryModel, HistFactoryModel)

py::object tl_py::wrap_histfactory_model(HistFactoryModel&& model) {
  // The new wrapper starts with an empty cache, so nothing refers to the model's old address when
  // it moves into the Python object.
  return py::cast(PyHistFactoryModel{std::move(model)});
}
TL_PY_MODEL_OPS(HistFactoryModel, HistFactoryModel)

TL_PY_ENTRY(HistFactoryModel, to_arrow_params_ipc) {
  tl_py::class_<PyHistFactoryModel> cls(
      m, "HistFactoryModel",
      "Python wrapper for HistFactoryModel.\n\nThe binned HistFactory likelihood compiled from a workspace "
      "(`from_pyhf`, `from_workspace`, `from_hs3`, `from_histfactory`, the Arrow and Parquet readers). The parameter "
      "of interest comes first (`poi_index()`); the Poisson terms leave out log n!.");
  cls.def_static(
      "from_workspace",
      [](py::object json_str) {
        return PyHistFactoryModel{model_from_workspace_text(tl_py::arg_str(json_str, "json_str"))};
      },
      py::arg("json_str"),
      doc("from_workspace(json_str)",
          "Create model from workspace JSON string (auto-detects pyhf, HS3, or simplified-likelihood format).")
          .c_str());
  cls.def_static(
      "from_hs3",
      [](py::object json_str, py::object analysis, py::object param_points) -> PyHistFactoryModel {
        // The str's own UTF-8 form: a document of many MB is not copied first.
        const std::string_view text = tl_py::arg_str_view(json_str, "json_str");
        // Unset names mean the defaults, as on the auto-detecting path. Meanwhile text only
        // borrows from json_str, which the lambda's parameter keeps alive until the model is
        // built.
        std::optional<std::string> an, pp;
        if (!analysis.is_none()) an = tl_py::arg_str(analysis, "analysis");
        if (!param_points.is_none()) pp = tl_py::arg_str(param_points, "param_points");
        return PyHistFactoryModel{tl_py::model_from_hs3(text, an, pp)};
      },
      py::arg("json_str"), py::arg("analysis") = py::none(), py::arg("param_points") = py::none(),
      doc("from_hs3(json_str, analysis=None, param_points=None)", kFromHs3Doc).c_str());
  cls.def_static(
      "from_xml",
      [](py::object xml_path) {
        return PyHistFactoryModel{tl_py::model_from_xml_path(tl_py::arg_str(xml_path, "xml_path"))};
      },
      py::arg("xml_path"),
      doc("from_xml(xml_path)", "Create model from HistFactory XML (combination.xml + ROOT files)").c_str());
  cls.def(
      "n_params", [](const PyHistFactoryModel& s) { return s.model.dim(); },
      doc("n_params($self)", "Number of parameters.").c_str());
  cls.def(
      "dim", [](const PyHistFactoryModel& s) { return s.model.dim(); },
      doc("dim($self)", "Alias: `dim()` matches the universal `LogDensityModel` naming.").c_str());
  cls.def(
      "nll",
      [](const PyHistFactoryModel& s, py::object params) {
        const std::vector<double> x = tl_py::extract_f64_vec(params);
        // The first call pays for building the tables; later calls on the unchanged model reuse
        // them, and grad_nll shares the same evaluator.
        return tl_py::unwrap(s.nll_cache.get(s.model).nll(x), "NLL computation failed: ");
      },
      py::arg("params"), doc("nll($self, params)", "Compute negative log-likelihood").c_str());
  cls.def(
      "grad_nll",
      [](const PyHistFactoryModel& s, py::object params) {
        const std::vector<double> x = tl_py::extract_f64_vec(params);
        // Sized to the model before the call, because gradient writes its result into this buffer.
        std::vector<double> g(s.model.dim());
        tl_py::unwrap(s.nll_cache.get(s.model).gradient(x, g), "Gradient computation failed: ");
        return tl_py::f64_list(g);
      },
      py::arg("params"), doc("grad_nll($self, params)", "Gradient of negative log-likelihood.").c_str());
  cls.def(
      "expected_data",
      [](const PyHistFactoryModel& s, py::object params, py::object include_auxdata) {
        const bool aux = tl_py::arg_bool(include_auxdata, "include_auxdata");
        const std::vector<double> x = tl_py::extract_f64_vec(params);
        // With auxdata the vector holds the main bins and the auxiliary values; without it, the
        // main bins only, the same call that asimov_data makes.
        auto r = aux ? s.model.expected_data_pyhf(x) : s.model.expected_data_pyhf_main(x);
        return tl_py::f64_list(tl_py::unwrap(std::move(r), "expected_data failed: "));
      },
      py::arg("params"), py::kw_only(), py::arg("include_auxdata") = true,
      doc("expected_data($self, params, *, include_auxdata=True)", "Expected data matching `pyhf.Model.expected_data`.")
          .c_str());
  cls.def(
      "with_observed_main",
      [](const PyHistFactoryModel& s, py::object observed_main) {
        const std::vector<double> y = tl_py::arg_f64_seq(observed_main, "observed_main");
        // Returns a new wrapper and leaves s as it was. The new one builds its own tables on its
        // first nll call.
        return PyHistFactoryModel{tl_py::unwrap(s.model.with_observed_main(y), "Failed to set observed data: ")};
      },
      py::arg("observed_main"), doc("with_observed_main($self, observed_main)", kWithObservedDoc).c_str());
  cls.def(
      "parameter_names", [](const PyHistFactoryModel& s) { return py::cast(s.model.parameter_names()); },
      doc("parameter_names($self)", "Get parameter names in Talvoris order.").c_str());
  cls.def(
      "suggested_init", [](const PyHistFactoryModel& s) { return tl_py::f64_list(s.model.parameter_init()); },
      doc("suggested_init($self)", "Get suggested initial values in Talvoris order.").c_str());
  cls.def(
      "suggested_bounds", [](const PyHistFactoryModel& s) { return tl_py::bounds_to_py(s.model.parameter_bounds()); },
      doc("suggested_bounds($self)", "Get suggested bounds in Talvoris order.").c_str());
  cls.def(
      "poi_index",
      [](const PyHistFactoryModel& s) -> py::object {
        // None is needed for a model without a parameter of interest, because 0 is a valid index.
        if (!s.model.poi_index) return py::none();
        return py::int_(*s.model.poi_index);
      },
      doc("poi_index($self)", "Get POI index in Talvoris order.").c_str());
  cls.def(
      "observed_main_by_channel",
      [](const PyHistFactoryModel& s) { return tl_py::record_dicts(s.model.observed_main_by_channel()); },
      doc("observed_main_by_channel($self)", kObservedByChannelDoc).c_str());
  cls.def(
      "expected_main_by_channel_sample",
      [](const PyHistFactoryModel& s, py::object params) {
        const std::vector<double> x = tl_py::extract_f64_vec(params);
        const auto channels =
            tl_py::unwrap(s.model.expected_main_by_channel_sample(x), "expected_main_by_channel_sample failed: ");
        return tl_py::record_dicts(channels);
      },
      py::arg("params"), doc("expected_main_by_channel_sample($self, params)", kExpectedByChannelDoc).c_str());
  cls.def(
      "set_sample_nominal",
      [](PyHistFactoryModel& s, py::object channel, py::object sample, py::object nominal) {
        const std::string ch = tl_py::arg_str(channel, "channel");
        const std::string smp = tl_py::arg_str(sample, "sample");
        const std::vector<double> v = tl_py::extract_f64_vec(nominal);
        // All values are tested before the model is touched, so [1.0, nan] raises and leaves the
        // nominal yields as they were.
        for (double x : v) {
          if (!std::isfinite(x)) throw py::value_error("nominal must contain only finite values");
        }
        // The cache is not reset here. The next nll or grad_nll notices the edit through
        // model.revision, so any other in-place change of the yields has to advance that number
        // too.
        tl_py::unwrap(s.model.set_sample_nominal_by_name(ch, smp, v), "Failed to set sample nominal: ");
      },
      py::kw_only(), py::arg("channel"), py::arg("sample"), py::arg("nominal"),
      doc("set_sample_nominal($self, *, channel, sample, nominal)", kSetNominalDoc).c_str());
}

TL_PY_ENTRY(from_pyhf, __version__) {
  m.def(
      "from_pyhf",
      [](py::object json_str) {
        // Runs the same loader as from_workspace, including its format detection.
        return PyHistFactoryModel{model_from_workspace_text(tl_py::arg_str(json_str, "json_str"))};
      },
      py::arg("json_str"),
      doc("from_pyhf(json_str)", "Convenience wrapper: create model from pyhf JSON string.").c_str());
}

TL_PY_ENTRY(asimov_data, has_metal) {
  m.def(
      "asimov_data",
      [](py::object model, py::object params) {
        // The reference stays valid because the model parameter holds the Python object for the
        // whole call.
        const PyHistFactoryModel& hm = model_arg(model, "model");
        const std::vector<double> x = tl_py::arg_f64_seq(params, "params");
        // Gives the same numbers as expected_data with include_auxdata=False at these parameters;
        // no random draw is involved, so equal inputs give equal data.
        return tl_py::f64_list(tl_py::unwrap(hm.model.expected_data_pyhf_main(x), "asimov_data failed: "));
      },
      py::arg("model"), py::arg("params"), doc("asimov_data(model, params)", kAsimovDoc).c_str());
}
