// The HistFactory XML import (from_histfactory, histfactory_bin_edges_by_channel and the body
// of HistFactoryModel.from_xml) and workspace_audit. All keep the interpreter lock.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "helpers/convert.hpp"
#include "helpers/logging.hpp"
#include "helpers/registry.hpp"
#include "histfactory_xml.hpp"
#include "translate/audit.hpp"

namespace py = pybind11;
using tl_py::doc;
using tl_translate::pyhf::model::HistFactoryModel;

tl_translate::pyhf::model::HistFactoryModel tl_py::model_from_xml_path(const std::string& xml_path) {
  (void)xml_path;
  tl_py::raise_value_error(tl_core::Error::not_implemented("HistFactory XML imports are not supported in this build"),
                           "Failed to parse HistFactory XML: ");
}

TL_PY_ENTRY(workspace_audit) {
  m.def(
      "workspace_audit",
      [](py::object json_str) {
        const std::string text = tl_py::arg_str(json_str, "json_str");
        const auto artifact =
            tl_py::unwrap(tl_translate::audit::audit_workspace_json(text), "workspace_audit failed: ");
        auto value = tl_translate::audit::audit_artifact_to_json(artifact);
        if (!value) throw py::value_error("Serialization failed: " + value.error().message());
        return tl_py::json_value_to_py(*value);
      },
      py::arg("json_str"),
      doc("workspace_audit(json_str)",
          "Audit a pyhf or simplified-likelihood workspace JSON string.\n\nHS3 is rejected explicitly.")
          .c_str());
}

TL_PY_ENTRY(from_histfactory) {
  m.def(
      "from_histfactory",
      [](py::object xml_path) {
        return tl_py::histfactory_model_object(tl_py::model_from_xml_path(tl_py::arg_str(xml_path, "xml_path")));
      },
      py::arg("xml_path"),
      doc("from_histfactory(xml_path)",
          "Convenience wrapper: create model from HistFactory XML (combination.xml + ROOT files).")
          .c_str());
}

TL_PY_ENTRY(histfactory_bin_edges_by_channel) {
  m.def(
      "histfactory_bin_edges_by_channel",
      [](py::object xml_path) -> py::dict {
        tl_py::arg_str(xml_path, "xml_path");
        tl_py::raise_value_error(
            tl_core::Error::not_implemented("HistFactory XML imports are not supported in this build"),
            "Failed to extract bin edges: ");
      },
      py::arg("xml_path"),
      doc("histfactory_bin_edges_by_channel(xml_path)",
          "Extract per-channel bin edges from a HistFactory export (`combination.xml` + ROOT files).\n\n"
          "Uses each channel's `data` histogram as the canonical binning source.")
          .c_str());
}
