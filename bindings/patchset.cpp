// Patch sets, simple models and XML export.
#include <optional>
#include <string>
#include <vector>

#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "support/json_read.hpp"
#include "support/json_write.hpp"
#include "translate/pyhf/patchset.hpp"
#include "translate/pyhf/simplemodels.hpp"
#include "translate/pyhf/xml_export.hpp"

namespace py = pybind11;
using tl_py::doc;
using tl_translate::pyhf::schema::JsonStyle;
using tl_translate::pyhf::schema::Workspace;

namespace {

// A sequence of numbers (not a string); a conversion failure names the argument.
std::vector<double> arg_f64_seq(py::handle obj, const char* name) {
  try {
    return tl_py::extract_f64_vec(obj);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
    const std::string msg = std::string("argument '") + name + "': " + py::str(e.value()).cast<std::string>();
    PyErr_SetString(e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_OverflowError, msg.c_str());
    throw py::error_already_set();
  } catch (const py::type_error& e) {
    tl_py::raise_type_error(std::string("argument '") + name + "': " + e.what());
  }
}

// Input-check failures carry their message without a prefix.
std::string simple_model_text(tl_core::Result<Workspace>&& ws) {
  if (!ws) throw py::value_error(ws.error().message());
  return ws->to_json(JsonStyle::pretty);
}

}  // namespace

TL_PY_ENTRY(apply_patchset, simplemodel_correlated) {
  m.def(
      "apply_patchset",
      [](py::object workspace_json, py::object patchset_json, py::object patch_name) {
        namespace ps = tl_translate::pyhf::patchset;
        const std::string ws_text = tl_py::arg_str(workspace_json, "workspace_json");
        const std::string ps_text = tl_py::arg_str(patchset_json, "patchset_json");
        std::optional<std::string> name;
        if (!patch_name.is_none()) name = tl_py::arg_str(patch_name, "patch_name");

        struct Outcome {
          bool ok = false;
          std::string text;  // the patched workspace, or the ValueError message
        } out;
        {
          py::gil_scoped_release release;
          auto ws = tl_core::json_result(tl_support::json_read::parse_generic(ws_text));
          auto set = ws ? ps::PatchSet::from_json_str(ps_text) : tl_core::Result<ps::PatchSet>{};
          if (!ws) {
            out.text = ws.error().message();
          } else if (!set) {
            out.text = set.error().message();
          } else if (auto patched =
                         set->apply_to_value(*ws, name ? std::optional<std::string_view>(*name) : std::nullopt);
                     !patched) {
            out.text = "apply_patchset failed: " + patched.error().display();
          } else {
            tl_support::json_write::Writer w(JsonStyle::pretty);
            w.generic(*patched);
            out = {true, w.take()};
          }
        }
        if (!out.ok) throw py::value_error(out.text);
        return out.text;
      },
      py::arg("workspace_json"), py::arg("patchset_json"), py::kw_only(), py::arg("patch_name") = py::none(),
      doc("apply_patchset(workspace_json, patchset_json, *, patch_name=None)",
          "Apply a pyhf PatchSet (HEPData) to a base workspace JSON string.\n"
          "Returns the patched workspace as a pretty JSON string.")
          .c_str());
}

TL_PY_ENTRY(simplemodel_correlated, simplemodel_uncorrelated) {
  m.def(
      "simplemodel_correlated",
      [](py::object signal, py::object bkg, py::object bkg_up, py::object bkg_down) {
        const auto s = arg_f64_seq(signal, "signal");
        const auto b = arg_f64_seq(bkg, "bkg");
        const auto up = arg_f64_seq(bkg_up, "bkg_up");
        const auto down = arg_f64_seq(bkg_down, "bkg_down");
        return simple_model_text(tl_translate::pyhf::simplemodels::correlated_background(s, b, up, down));
      },
      py::arg("signal"), py::arg("bkg"), py::arg("bkg_up"), py::arg("bkg_down"),
      doc("simplemodel_correlated(signal, bkg, bkg_up, bkg_down)",
          "Build a workspace with correlated background uncertainties (histosys).\n"
          "Mirrors `pyhf.simplemodels.correlated_background()`.")
          .c_str());
}

TL_PY_ENTRY(simplemodel_uncorrelated, workspace_to_xml) {
  m.def(
      "simplemodel_uncorrelated",
      [](py::object signal, py::object bkg, py::object bkg_uncertainty) {
        const auto s = arg_f64_seq(signal, "signal");
        const auto b = arg_f64_seq(bkg, "bkg");
        const auto u = arg_f64_seq(bkg_uncertainty, "bkg_uncertainty");
        return simple_model_text(tl_translate::pyhf::simplemodels::uncorrelated_background(s, b, u));
      },
      py::arg("signal"), py::arg("bkg"), py::arg("bkg_uncertainty"),
      doc("simplemodel_uncorrelated(signal, bkg, bkg_uncertainty)",
          "Build a workspace with uncorrelated background uncertainties (shapesys).\n"
          "Mirrors `pyhf.simplemodels.uncorrelated_background()`.")
          .c_str());
}

TL_PY_ENTRY(workspace_to_xml, workspace_digest) {
  m.def(
      "workspace_to_xml",
      [](py::object workspace_json, py::object output_prefix) {
        const std::string text = tl_py::arg_str(workspace_json, "workspace_json");
        const std::string prefix = tl_py::arg_str(output_prefix, "output_prefix");
        auto ws = Workspace::from_json_str(text);
        if (!ws) throw py::value_error("Invalid JSON: " + ws.error().message());
        auto files = tl_translate::pyhf::xml_export::workspace_to_xml(*ws, prefix);
        if (!files) throw tl_py::to_value_error(files.error());
        py::list out;
        for (auto& [name, content] : *files) out.append(py::make_tuple(py::str(name), py::str(content)));
        return out;
      },
      py::arg("workspace_json"), py::arg("output_prefix") = "output",
      doc("workspace_to_xml(workspace_json, output_prefix=\"output\")",
          "Export a pyhf workspace to HistFactory XML format.\n"
          "Returns a list of `(filename, xml_content)` tuples.")
          .c_str());
}
