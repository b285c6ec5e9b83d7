// The columnar ingest and export: from_arrow_ipc, from_parquet, from_parquet_with_modifiers,
// to_arrow_yields_ipc and to_arrow_params_ipc. All keep the interpreter lock.
#include <Python.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/histfactory/model.hpp"
#include "translate_arrow/export.hpp"
#include "translate_arrow/ingest.hpp"
#include "translate_arrow/parquet.hpp"

namespace py = pybind11;

using tl_py::doc;
using tl_translate::pyhf::model::HistFactoryModel;

namespace {

namespace ingest = tl_translate::arrow::ingest;
namespace pq = tl_translate::arrow::parquet;
namespace ex = tl_translate::arrow::export_ipc;

// Builds a message from the object's runtime type, so a list passed as `observations` reads
// "argument 'observations': 'list' object cannot be converted to 'Dict[str, List[float]]'". The
// [[noreturn]] lets callers go on to use the checked value without a fallback branch, which holds
// only while raise_type_error throws.
[[noreturn]] void refuse(py::handle obj, const char* name, const char* want) {
  tl_py::raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                          "' object cannot be converted to '" + want + "'");
}

// Shared by the three ingest functions, so `poi` and `observations` follow the same rules in them.
// None leaves c.observations at its default, while an empty dict assigns an empty map.
ingest::ArrowIngestConfig config_arg(py::handle poi, py::handle observations) {
  ingest::ArrowIngestConfig c;
  c.poi = tl_py::arg_str(poi, "poi");
  if (!observations.is_none()) {
    // Has to come before the reinterpret_borrow below, which does no type check of its own. Dict
    // subclasses pass; other mapping types are refused.
    if (!PyDict_Check(observations.ptr())) refuse(observations, "observations", "Dict[str, List[float]]");
    std::unordered_map<std::string, std::vector<double>> map;
    for (auto [k, v] : py::reinterpret_borrow<py::dict>(observations)) {
      // The message names the key's type, not the dict's: {1: [5.0]} is refused with 'int' object
      // cannot be converted to 'str'.
      if (!PyUnicode_Check(k.ptr())) refuse(k, "observations", "str");
      // Channel order in the dict is lost here, since the map is unordered. If two keys convert to
      // the same text, the later list replaces the earlier one.
      map.insert_or_assign(tl_py::arg_str(k, "observations"), tl_py::arg_f64_seq(v, "observations"));
    }
    c.observations = std::move(map);
  }
  return c;
}

// Last step of the three ingest functions. The interpolation codes for normsys and histosys
// modifiers are fixed here, so a model gets the same treatment whether its workspace came from IPC
// bytes or from Parquet, and Python callers have no argument to change them.
py::object compile(const ingest::Workspace& ws) {
  auto m = HistFactoryModel::from_workspace_impl(ws, tl_translate::pyhf::model::kNormsysCode4,
                                                 tl_translate::pyhf::model::kHistosysCode4p);
  // Must precede the dereference of m. The prefix tells a workspace that was read but could not
  // become a model from an ingest failure, which the callers report under their own prefix.
  if (!m) throw py::value_error("Model construction failed: " + m.error().display());
  return tl_py::wrap_histfactory_model(std::move(*m));
}

// Returns a reference to the model behind the Python object, so that object has to stay alive
// while the reference is used. Both export lambdas ensure this by holding `model` as a py::object
// parameter for the whole call. A null from borrow_model becomes a TypeError.
const HistFactoryModel& model_arg(py::handle obj) {
  const HistFactoryModel* m = tl_py::borrow_model<HistFactoryModel>(obj);
  if (m == nullptr) refuse(obj, "model", "HistFactoryModel");
  return *m;
}

// Spliced into the three ingest docstrings, so a change to the yields columns is made once. The
// trailing newline matters, because the text that follows starts with a blank line or a new
// section.
constexpr const char* kYieldsColumns =
    "- channel (Utf8)\n"
    "- sample (Utf8)\n"
    "- yields (List<Float64>)\n"
    "- stat_error (List<Float64>), optional\n";

// Continues an "Args:" list that each docstring has already opened, hence the four-space indent on
// its first line. It also closes the docstring with the "Returns:" section, so it has to be the
// last piece appended.
constexpr const char* kIngestArgs =
    "    poi: parameter of interest name (default \"mu\"). It must be a modifier of some sample, or the\n"
    "        table is refused; without a modifiers table, the samples named like it or \"signal\" get a\n"
    "        normalisation factor of that name.\n"
    "    observations: optional dict {channel_name: [observed counts]}.\n"
    "\n"
    "Returns:\n"
    "    HistFactoryModel";

// The std::string wrapper is needed because the shared pieces are const char* and two pointers
// cannot be added. Adjacent literals are merged before any + is applied, so only the named pieces
// are joined at run time. Those pieces are constexpr and therefore ready before this string is
// initialised.
const std::string kFromIpcDoc = std::string(
                                    "Create a HistFactoryModel from Arrow IPC bytes.\n"
                                    "\n"
                                    "The IPC stream must contain a table with columns:\n") +
                                kYieldsColumns +
                                "\n"
                                "Args:\n"
                                "    ipc_bytes: bytes from `table.serialize()` (PyArrow IPC stream).\n" +
                                kIngestArgs;

const std::string kFromParquetDoc = std::string(
                                        "Create a HistFactoryModel from a Parquet file.\n"
                                        "\n"
                                        "The Parquet file must contain the histogram table schema:\n") +
                                    kYieldsColumns +
                                    "\n"
                                    "Args:\n"
                                    "    path: path to the Parquet file.\n" +
                                    kIngestArgs;

const std::string kFromParquetModsDoc =
    std::string(
        "Create a HistFactoryModel from Parquet yields + modifiers files (binned Parquet v2).\n"
        "\n"
        "The yields file must contain the histogram yields table schema:\n") +
    kYieldsColumns +
    "\n"
    "The modifiers file must contain the modifiers table schema:\n"
    "- channel (Utf8)\n"
    "- sample (Utf8)\n"
    "- modifier_name (Utf8)\n"
    "- modifier_type (Utf8)\n"
    "- data_hi / data_lo / data (List<Float64>), optional\n"
    "\n"
    "Args:\n"
    "    yields_path: path to the yields Parquet file.\n"
    "    modifiers_path: path to the modifiers Parquet file.\n" +
    kIngestArgs;

// Plain text that nothing here compares with the exporter, so a change to the columns written by
// parameters_to_ipc needs the same change here.
constexpr const char* kParamsDoc =
    "Export model parameters as Arrow IPC bytes.\n"
    "\n"
    "Schema: name (Utf8), index (UInt32), value (Float64), bound_lo (Float64), bound_hi (Float64), init (Float64)";

constexpr const char* kYieldsDoc =
    "Export model expected yields as Arrow IPC bytes.\n"
    "\n"
    "The bytes can be deserialized with `pyarrow.ipc.open_stream(bytes).read_all()`.\n"
    "\n"
    "Schema: channel (Utf8), sample (Utf8), yields (List<Float64>)";

// Copies the buffer into a new Python bytes object, so the vector may be destroyed afterwards. The
// explicit size keeps zero bytes inside the stream, and an empty vector gives b"".
py::bytes to_bytes(const std::vector<std::uint8_t>& v) {
  return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

TL_PY_ENTRY(from_arrow_ipc, churn_ingest) {
  m.def(
      "from_arrow_ipc",
      [](py::object ipc_bytes, py::object poi, py::object observations) {
        // The two PyBytes macros below do not check their argument, so this test must run first.
        // It admits bytes and its subclasses; bytearray and memoryview are refused.
        if (!PyBytes_Check(ipc_bytes.ptr())) refuse(ipc_bytes, "ipc_bytes", "PyBytes");
        const ingest::ArrowIngestConfig config = config_arg(poi, observations);
        // Points into the bytes object instead of copying it. The span stays valid through the
        // ingest because `ipc_bytes` holds a reference and bytes objects are immutable.
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(ipc_bytes.ptr()));
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(ipc_bytes.ptr()));
        auto ws = ingest::from_arrow_ipc(std::span<const std::uint8_t>(data, size), config);
        if (!ws) throw py::value_error("Arrow ingest failed: " + ws.error().message());
        return compile(*ws);
      },
      py::arg("ipc_bytes"), py::arg("poi") = "mu", py::arg("observations") = py::none(),
      doc("from_arrow_ipc(ipc_bytes, poi=\"mu\", observations=None)", kFromIpcDoc).c_str());
}

// In the entries below, the second macro argument names the entry just before, forming a chain.
// Inserting or removing an entry means updating the one that follows it.
TL_PY_ENTRY(from_parquet, from_arrow_ipc) {
  m.def(
      "from_parquet",
      [](py::object path, py::object poi, py::object observations) {
        const std::string p = tl_py::arg_str(path, "path");
        // Arguments are converted before the file is opened, so a wrong `observations` type is
        // reported even when the path does not exist.
        const ingest::ArrowIngestConfig config = config_arg(poi, observations);
        auto ws = pq::from_parquet(p, config);
        if (!ws) throw py::value_error("Parquet ingest failed: " + ws.error().message());
        return compile(*ws);
      },
      py::arg("path"), py::arg("poi") = "mu", py::arg("observations") = py::none(),
      doc("from_parquet(path, poi=\"mu\", observations=None)", kFromParquetDoc).c_str());
}

TL_PY_ENTRY(from_parquet_with_modifiers, from_parquet) {
  m.def(
      "from_parquet_with_modifiers",
      [](py::object yields_path, py::object modifiers_path, py::object poi, py::object observations) {
        const std::string y = tl_py::arg_str(yields_path, "yields_path");
        const std::string mp = tl_py::arg_str(modifiers_path, "modifiers_path");
        const ingest::ArrowIngestConfig config = config_arg(poi, observations);
        // Both paths go in one call and yield a single workspace, so a failure in either file
        // surfaces under the same "Parquet ingest failed: " prefix as in from_parquet.
        auto ws = pq::from_parquet_with_modifiers(y, mp, config);
        if (!ws) throw py::value_error("Parquet ingest failed: " + ws.error().message());
        return compile(*ws);
      },
      py::arg("yields_path"), py::arg("modifiers_path"), py::arg("poi") = "mu", py::arg("observations") = py::none(),
      doc("from_parquet_with_modifiers(yields_path, modifiers_path, poi=\"mu\", observations=None)",
          kFromParquetModsDoc)
          .c_str());
}

TL_PY_ENTRY(to_arrow_yields_ipc, from_parquet_with_modifiers) {
  m.def(
      "to_arrow_yields_ipc",
      [](py::object model, py::object params) {
        const HistFactoryModel& hm = model_arg(model);
        // The yields exporter needs a concrete vector, so None is replaced by the model's initial
        // parameters. x is a local value that outlives the export call.
        const std::vector<double> x = params.is_none() ? hm.parameter_init() : tl_py::arg_f64_seq(params, "params");
        auto bytes = ex::yields_to_ipc(hm, x);
        if (!bytes) throw py::value_error("Arrow export failed: " + bytes.error().message());
        return to_bytes(*bytes);
      },
      py::arg("model"), py::arg("params") = py::none(),
      doc("to_arrow_yields_ipc(model, params=None)", kYieldsDoc).c_str());
}

TL_PY_ENTRY(to_arrow_params_ipc, to_arrow_yields_ipc) {
  m.def(
      "to_arrow_params_ipc",
      [](py::object model, py::object params) {
        const HistFactoryModel& hm = model_arg(model);
        // Unlike the yields export, None is not replaced by the initial values here; its absence
        // is passed on for parameters_to_ipc to handle.
        const std::optional<std::vector<double>> x = tl_py::arg_opt_f64_seq(params, "params");
        std::optional<std::span<const double>> view;
        // The view does not own its numbers, so x must be declared first and outlive the call. The
        // test is on presence, not length: a vector with no elements still gives an engaged view
        // of size zero, distinct from no view at all.
        if (x) view = std::span<const double>(*x);
        auto bytes = ex::parameters_to_ipc(hm, view);
        if (!bytes) throw py::value_error("Arrow export failed: " + bytes.error().message());
        return to_bytes(*bytes);
      },
      py::arg("model"), py::arg("params") = py::none(),
      doc("to_arrow_params_ipc(model, params=None)", kParamsDoc).c_str());
}
