// The HistFactory XML import (from_histfactory, histfactory_bin_edges_by_channel and the body
// of HistFactoryModel.from_xml) and workspace_audit. All keep the interpreter lock.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/logging.hpp"
#include "helpers/registry.hpp"
#include "histfactory_xml.hpp"
#include "translate/audit.hpp"
#include "translate/histfactory/builder.hpp"

namespace py = pybind11;
using tl_py::doc;
using tl_translate::pyhf::model::HistFactoryModel;

// The workspace compiles with the interpolation codes of the HistFactory JSON route, so that
// the same workspace read back from JSON gives the same model.
HistFactoryModel tl_py::model_from_xml_path(const std::string& xml_path) {
  // Declared before both steps so that it is destroyed after them, also when parsing or compiling
  // throws.
  tl_py::LogFlush flush;
  // No base directory is given, just as in histfactory_bin_edges_by_channel. Change both together,
  // or the edges and the model may be read from different places.
  const auto ws = tl_py::unwrap(tl_translate::histfactory::builder::from_xml_with_basedir(xml_path, std::nullopt),
                                "Failed to parse HistFactory XML: ");
  // Has its own prefix, so an export that parses but does not compile can be told from one that
  // cannot be read.
  return tl_py::unwrap(HistFactoryModel::from_workspace_impl(ws, tl_translate::pyhf::model::kNormsysCode4,
                                                             tl_translate::pyhf::model::kHistosysCode4p),
                       "Failed to create model: ");
}

TL_PY_ENTRY(workspace_audit, from_pyhf) {
  m.def(
      "workspace_audit",
      [](py::object json_str) {
        const std::string text = tl_py::arg_str(json_str, "json_str");
        // A failed audit and a failed serialisation of its result raise with different prefixes,
        // so the message shows which step stopped.
        const auto artifact =
            tl_py::unwrap(tl_translate::audit::audit_workspace_json(text), "workspace_audit failed: ");
        auto value = tl_translate::audit::audit_artifact_to_json(artifact);
        if (!value) throw py::value_error("Serialization failed: " + value.error().message());
        // Returns Python objects built from the JSON value, not JSON text as the workspace edits
        // do, so the caller has nothing left to parse.
        return tl_py::json_value_to_py(*value);
      },
      py::arg("json_str"),
      doc("workspace_audit(json_str)",
          "Audit a pyhf or simplified-likelihood workspace JSON string.\n\nHS3 is rejected explicitly.")
          .c_str());
}

TL_PY_ENTRY(from_histfactory, apply_patchset) {
  m.def(
      "from_histfactory",
      [](py::object xml_path) {
        // The path is converted first, then the model is built and wrapped. The log guard lives
        // inside model_from_xml_path, so none is needed here.
        return tl_py::wrap_histfactory_model(tl_py::model_from_xml_path(tl_py::arg_str(xml_path, "xml_path")));
      },
      py::arg("xml_path"),
      doc("from_histfactory(xml_path)",
          "Convenience wrapper: create model from HistFactory XML (combination.xml + ROOT files).")
          .c_str());
}

TL_PY_ENTRY(histfactory_bin_edges_by_channel, from_histfactory) {
  m.def(
      "histfactory_bin_edges_by_channel",
      [](py::object xml_path) {
        // Converted before the log guard exists, so an argument of the wrong type raises without
        // creating one.
        const std::string path = tl_py::arg_str(xml_path, "xml_path");
        tl_py::LogFlush flush;
        const auto edges = tl_py::unwrap(
            tl_translate::histfactory::builder::bin_edges_by_channel_from_xml_with_basedir(path, std::nullopt),
            "Failed to extract bin edges: ");
        py::dict out;
        // Channels enter the dict in the iteration order of edges. A channel without values gets
        // an empty list rather than being left out.
        for (const auto& [name, values] : edges) {
          py::list list(values.size());
          for (std::size_t i = 0; i < values.size(); ++i) list[i] = py::float_(values[i]);
          // The list is moved into the dict to save a reference count change; the next turn makes
          // a new one.
          out[py::str(name)] = std::move(list);
        }
        return out;
      },
      py::arg("xml_path"),
      doc("histfactory_bin_edges_by_channel(xml_path)",
          "Extract per-channel bin edges from a HistFactory export (`combination.xml` + ROOT files).\n\n"
          "Uses each channel's `data` histogram as the canonical binning source.")
          .c_str());
}
