// render_viz: a plot artifact's JSON text drawn as SVG, PNG or PDF bytes. Runs on the calling
// thread with the interpreter lock held.
#include <optional>
#include <string>

#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "viz_render/config.hpp"
#include "viz_render/render.hpp"

namespace py = pybind11;

// Draws a plot artifact, given as JSON text, into image bytes under settings that may come from
// YAML text. The arguments are converted first, then resolve_config produces the settings, an
// explicit dpi replaces theirs, and render_to_bytes draws. A settings error becomes ValueError and
// a drawing error RuntimeError, so a caller can tell them apart.
TL_PY_ENTRY(render_viz, ads_cure_adjust) {
  m.def(
      "render_viz",
      [](py::object artifact_json, py::object kind, py::object format, py::object config_yaml, py::object dpi) {
        const std::string artifact = tl_py::arg_str(artifact_json, "artifact_json");
        const std::string kind_s = tl_py::arg_str(kind, "kind");
        const std::string format_s = tl_py::arg_str(format, "format");
        std::optional<std::string> yaml;
        if (!config_yaml.is_none()) yaml = tl_py::arg_str(config_yaml, "config_yaml");
        std::optional<std::uint32_t> dpi_v;
        if (!dpi.is_none()) {
          const std::uint64_t v = tl_py::arg_u64(dpi, "dpi");
          // Must precede the cast, which would wrap silently: 4294967296 would become 0.
          if (v > 0xFFFFFFFFull) {
            tl_py::raise_overflow_error("argument 'dpi': value " + std::to_string(v) +
                                        " is out of range for an unsigned 32-bit integer");
          }
          dpi_v = static_cast<std::uint32_t>(v);
        }
        // The view points into yaml, which therefore has to live through this call.
        auto config = tl_viz_render::resolve_config(yaml ? std::optional<std::string_view>(*yaml) : std::nullopt);
        if (!config) throw py::value_error(config.error().display());
        // Applied after the settings are resolved, so the argument wins over the YAML; None keeps
        // the resolved value.
        if (dpi_v) config->output.dpi = *dpi_v;
        auto bytes = tl_viz_render::render_to_bytes(artifact, kind_s, format_s, *config);
        if (!bytes) throw std::runtime_error(bytes.error().display());
        // The explicit size keeps zero bytes, which binary formats such as PNG contain.
        return py::bytes(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      },
      py::arg("artifact_json"), py::arg("kind"), py::arg("format") = "svg", py::arg("config_yaml") = py::none(),
      py::arg("dpi") = py::none(),
      tl_py::doc("render_viz(artifact_json, kind, format=\"svg\", config_yaml=None, dpi=None)",
                 "Render a plot artifact with the native visualization renderer.\n"
                 "\n"
                 "Returns bytes in the requested format (svg/pdf/png).")
          .c_str());
}
