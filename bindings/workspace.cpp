// Workspace editing entry points: sort, digest, prune, rename, combine. Each reads workspace
// text, runs one edit on the calling thread and returns pretty JSON text (or the digest).
#include <string>
#include <vector>

#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "translate/pyhf/edit.hpp"
#include "translate/pyhf/schema.hpp"

namespace py = pybind11;
using tl_py::doc;
using tl_translate::pyhf::schema::JsonStyle;
using tl_translate::pyhf::schema::Workspace;
namespace edit = tl_translate::pyhf::edit;

namespace {

// Turns Python arguments into workspaces, applies one edit and hands back text, with no state kept
// between calls. The entries convert their arguments to strings, lists or maps first, so a wrong
// type raises before any JSON is parsed. read_workspace then parses the text and turns a failure
// into ValueError. The edit works on the parsed workspace, and its result is serialised again,
// except for the digest. Combining is the one edit here whose own result is checked for failure.
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Parses text or raises ValueError. The prefix lets a caller with two inputs say which one was
// bad, as workspace_combine does with ws1 and ws2.
Workspace read_workspace(const std::string& text, const char* prefix) {
  auto ws = Workspace::from_json_str(text);
  if (!ws) throw py::value_error(prefix + ws.error().message());
  // The explicit move is needed because *ws is not a plain local name; without it the whole
  // workspace would be copied.
  return std::move(*ws);
}

// A sequence of str (list, tuple, ...); a single str, bytes and None are refused.
std::vector<std::string> arg_name_list(py::handle obj, const char* name) {
  // A str or bytes object passes the sequence test as well, so it is excluded by name: "SR" would
  // otherwise be read as the two names "S" and "R". None and sets fail the sequence test itself.
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) ||
      !PySequence_Check(obj.ptr())) {
    tl_py::raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) +
                            "' object cannot be converted to 'sequence'");
  }
  // Takes a new reference without converting anything, which is valid only because the type was
  // checked above.
  py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<std::string> out;
  out.reserve(seq.size());
  // Own each item: a sequence may make it on access (numpy string arrays do).
  for (const py::object item : seq) out.push_back(tl_py::arg_str(item, name));
  return out;
}

// A dict from str to str; None is the empty map.
edit::NameMap arg_name_map(py::handle obj, const char* name) {
  edit::NameMap out;
  if (obj.is_none()) return out;
  // Subclasses of dict pass this test. Other mapping types are refused, even if they offer the
  // same methods.
  if (!PyDict_Check(obj.ptr())) {
    tl_py::raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) +
                            "' object cannot be converted to 'dict'");
  }
  // The right side of an assignment is evaluated first, so a value that is not a str raises before
  // its key is converted or inserted. Errors for keys and values both name the argument.
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) out[tl_py::arg_str(k, name)] = tl_py::arg_str(v, name);
  return out;
}

}  // namespace

TL_PY_ENTRY(workspace_sorted, workspace_rename) {
  m.def(
      "workspace_sorted",
      [](py::object workspace_json) {
        const std::string text = tl_py::arg_str(workspace_json, "workspace_json");
        // The text is parsed and written anew, so the layout of the input, such as its
        // indentation, does not survive.
        return edit::sorted(read_workspace(text, "Invalid JSON: ")).to_json(JsonStyle::pretty);
      },
      py::arg("workspace_json"),
      doc("workspace_sorted(workspace_json)", "Return a workspace with all components in canonical (sorted) order.")
          .c_str());
}

TL_PY_ENTRY(workspace_digest, workspace_sorted) {
  m.def(
      "workspace_digest",
      [](py::object workspace_json) {
        const std::string text = tl_py::arg_str(workspace_json, "workspace_json");
        // The digest is taken from the parsed workspace and not from the text, so two inputs that
        // differ only in whitespace give the same result.
        return edit::digest(read_workspace(text, "Invalid JSON: "));
      },
      py::arg("workspace_json"),
      doc("workspace_digest(workspace_json)", "Compute SHA-256 digest of the canonical (sorted) workspace.").c_str());
}

// The four name lists are optional and default to empty tuples, which name nothing to remove. None
// is not accepted for them, unlike in workspace_rename, because arg_name_list requires a sequence.
TL_PY_ENTRY(workspace_prune, measurement_combine_calibration_campaign_portfolio_stability_markdown) {
  m.def(
      "workspace_prune",
      [](py::object workspace_json, py::object channels, py::object samples, py::object modifiers,
         py::object measurements) {
        const std::string text = tl_py::arg_str(workspace_json, "workspace_json");
        const auto ch = arg_name_list(channels, "channels");
        const auto sa = arg_name_list(samples, "samples");
        const auto mo = arg_name_list(modifiers, "modifiers");
        const auto me = arg_name_list(measurements, "measurements");
        const Workspace ws = read_workspace(text, "Invalid JSON: ");
        // All four lists have the same type, so swapping two of them would still compile and prune
        // the wrong kind of component. Keep the order channels, samples, modifiers, measurements.
        return edit::prune(ws, ch, sa, mo, me).to_json(JsonStyle::pretty);
      },
      py::arg("workspace_json"), py::kw_only(), py::arg("channels") = py::tuple(), py::arg("samples") = py::tuple(),
      py::arg("modifiers") = py::tuple(), py::arg("measurements") = py::tuple(),
      doc("workspace_prune(workspace_json, *, channels=(), samples=(), modifiers=(), measurements=())",
          "Remove channels, samples, modifiers, and/or measurements from a pyhf workspace.")
          .c_str());
}

// Works like workspace_prune but takes dicts of names. Its defaults are None, which arg_name_map
// turns into an empty map, so a kind that is left out has no renames.
TL_PY_ENTRY(workspace_rename, workspace_prune) {
  m.def(
      "workspace_rename",
      [](py::object workspace_json, py::object channels, py::object samples, py::object modifiers,
         py::object measurements) {
        const std::string text = tl_py::arg_str(workspace_json, "workspace_json");
        const auto ch = arg_name_map(channels, "channels");
        const auto sa = arg_name_map(samples, "samples");
        const auto mo = arg_name_map(modifiers, "modifiers");
        const auto me = arg_name_map(measurements, "measurements");
        const Workspace ws = read_workspace(text, "Invalid JSON: ");
        // The four maps share one type too, so their order here is not checked by the compiler.
        return edit::rename(ws, ch, sa, mo, me).to_json(JsonStyle::pretty);
      },
      py::arg("workspace_json"), py::kw_only(), py::arg("channels") = py::none(), py::arg("samples") = py::none(),
      py::arg("modifiers") = py::none(), py::arg("measurements") = py::none(),
      doc("workspace_rename(workspace_json, *, channels=None, samples=None, modifiers=None, measurements=None)",
          "Rename channels, samples, modifiers, and/or measurements in a pyhf workspace.")
          .c_str());
}

TL_PY_ENTRY(workspace_combine, workspace_audit) {
  m.def(
      "workspace_combine",
      [](py::object workspace_json_1, py::object workspace_json_2, py::object join) {
        const std::string text1 = tl_py::arg_str(workspace_json_1, "workspace_json_1");
        const std::string text2 = tl_py::arg_str(workspace_json_2, "workspace_json_2");
        const std::string join_name = tl_py::arg_str(join, "join");
        // Both inputs are parsed before the join name is examined, so invalid JSON is reported
        // ahead of an unknown mode.
        const Workspace left = read_workspace(text1, "Invalid JSON (ws1): ");
        const Workspace right = read_workspace(text2, "Invalid JSON (ws2): ");
        // Has no initial value: each branch below either sets it or throws. A new mode needs its
        // own branch and a place in the error text.
        edit::CombineJoin mode;
        if (join_name == "none") {
          mode = edit::CombineJoin::None;
        } else if (join_name == "outer") {
          mode = edit::CombineJoin::Outer;
        } else if (join_name == "left_outer") {
          mode = edit::CombineJoin::LeftOuter;
        } else if (join_name == "right_outer") {
          mode = edit::CombineJoin::RightOuter;
        } else {
          throw py::value_error("Unknown join mode '" + join_name +
                                "'. Use 'none', 'outer', 'left_outer', or 'right_outer'.");
        }
        // The first argument is the left side and the second the right, which decides whose
        // entries "left_outer" and "right_outer" keep.
        auto combined = edit::combine(left, right, mode);
        // Combining can fail on valid inputs, for example when they overlap under "none". The
        // message is passed on without a prefix.
        if (!combined) throw py::value_error(combined.error().message());
        return combined->to_json(JsonStyle::pretty);
      },
      py::arg("workspace_json_1"), py::arg("workspace_json_2"), py::kw_only(), py::arg("join") = "none",
      doc("workspace_combine(workspace_json_1, workspace_json_2, *, join=\"none\")",
          "Combine two pyhf workspace JSON strings into one.\n"
          "\n"
          "`join`: `\"none\"` (error on overlap), `\"outer\"` (overlap must be identical),\n"
          "`\"left_outer\"` (keep left), `\"right_outer\"` (keep right).")
          .c_str());
}
