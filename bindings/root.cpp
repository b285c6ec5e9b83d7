// ROOT histograms read from a path or from the bytes of a file.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "root/file.hpp"

namespace py = pybind11;
using tl_py::doc;

namespace {

using tl_root::RootError;
using tl_root::objects::HistogramWithFlows;

// finish puts this in front of the reader's own message, so both entry points raise ValueError
// with the same opening words.
constexpr const char* kPrefix = "ROOT histogram read failed: ";

// bytes, bytearray, or any sequence of integers 0..255 (a str is refused).
std::vector<std::uint8_t> arg_bytes(py::handle obj, const char* name) {
  // When bytes_contents yields a buffer it is moved out whole, and the item-by-item checks below
  // are skipped.
  if (auto b = tl_py::bytes_contents(obj)) return std::move(*b);
  PyObject* o = obj.ptr();
  // A str passes PySequence_Check, since Python counts it as a sequence, so it has to be tested on
  // its own.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    tl_py::raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(o)->tp_name +
                            "' object cannot be converted to a sequence of bytes");
  }
  py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
  std::vector<std::uint8_t> out;
  out.reserve(seq.size());
  for (py::handle item : seq) {
    // PyLong_Check accepts subclasses of int, so True passes and is stored as 1, while 3.0 raises
    // TypeError.
    if (!PyLong_Check(item.ptr())) {
      tl_py::raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(item.ptr())->tp_name +
                              "' object cannot be interpreted as an integer");
    }
    // A Python int has no upper size. One that does not fit a long sets this flag without raising
    // an exception, so 2**80 is refused by the flag and 256 by the range test.
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0 || v < 0 || v > 255) {
      tl_py::raise_overflow_error(std::string("argument '") + name + "': byte value out of range 0..255");
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// A missing vector becomes None and a present but empty one becomes an empty list, so Python can
// tell the two apart.
py::object opt_list(const std::optional<std::vector<double>>& v) {
  if (!v) return py::none();
  // The list is created at full length with unfilled slots, so the loop has to set every index
  // before the list is handed on.
  py::list l(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) l[i] = py::float_((*v)[i]);
  return l;
}

// The explicit py::object gives both branches of the conditional one common type.
py::object opt_float(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

py::list to_list(const std::vector<double>& v) {
  py::list l(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) l[i] = py::float_(v[i]);
  return l;
}

// Creates Python objects, so the interpreter lock must be held. The sumw2 keys are present even
// without values and then hold None.
py::dict root_histogram_with_flows_to_pydict(const HistogramWithFlows& h) {
  py::dict d;
  d["name"] = py::str(h.name);
  d["title"] = py::str(h.title);
  d["bin_edges"] = to_list(h.bin_edges);
  d["bin_content"] = to_list(h.bin_content);
  d["sumw2"] = opt_list(h.sumw2);
  d["underflow"] = py::float_(h.underflow);
  d["overflow"] = py::float_(h.overflow);
  d["underflow_sumw2"] = opt_float(h.underflow_sumw2);
  d["overflow_sumw2"] = opt_float(h.overflow_sumw2);
  return d;
}

// Last step of both entry points, called once the lock is held again: a failed read leaves as
// ValueError, a good one as a dict.
py::dict finish(tl_root::error::Result<HistogramWithFlows>&& r) {
  if (!r) throw py::value_error(kPrefix + r.error().display());
  return root_histogram_with_flows_to_pydict(*r);
}

}  // namespace

TL_PY_ENTRY(read_root_histogram, histfactory_bin_edges_by_channel) {
  m.def(
      "read_root_histogram",
      [](py::object root_path, py::object hist_path) {
        // Both arguments become C++ strings first, because Python objects must not be touched
        // while the lock is released.
        const std::string path = tl_py::arg_str(root_path, "root_path");
        const std::string hpath = tl_py::arg_str(hist_path, "hist_path");
        std::optional<tl_root::error::Result<HistogramWithFlows>> r;
        {
          py::gil_scoped_release release;
          // The file is unmapped when this block ends, before the lock is taken back.
          auto f = tl_root::RootFile::open(path);
          // A failed open and a failed histogram lookup end up in the same result, so finish
          // reports both in one way.
          r = f ? f->get_histogram_with_flows(hpath) : tl_root::error::fail(std::move(f).error());
        }
        return finish(std::move(*r));
      },
      py::arg("root_path"), py::arg("hist_path"),
      doc("read_root_histogram(root_path, hist_path)",
          "Read a TH1 histogram from a ROOT file, including sumw2 and under/overflow bins.\n"
          "\n"
          "Returns a dict with keys:\n"
          "- name, title\n"
          "- bin_edges, bin_content, sumw2\n"
          "- underflow, overflow, underflow_sumw2, overflow_sumw2")
          .c_str());
}

TL_PY_ENTRY(_read_root_histogram_bytes, read_root_histogram) {
  m.def(
      "_read_root_histogram_bytes",
      [](py::object root_bytes, py::object hist_path, py::object filename_hint) {
        // The vector belongs to this call, so the Python object is not read after the lock is
        // released.
        std::vector<std::uint8_t> bytes = arg_bytes(root_bytes, "root_bytes");
        const std::string hpath = tl_py::arg_str(hist_path, "hist_path");
        std::string name = "uploaded.root";
        if (!filename_hint.is_none()) name = tl_py::arg_str(filename_hint, "filename_hint");
        std::optional<tl_root::error::Result<HistogramWithFlows>> r;
        {
          py::gil_scoped_release release;
          // Both bytes and name are moved away here and must not be used afterwards.
          auto f = tl_root::RootFile::from_datasource(tl_root::DataSource(std::move(bytes)), std::move(name));
          r = f ? f->get_histogram_with_flows(hpath) : tl_root::error::fail(std::move(f).error());
        }
        return finish(std::move(*r));
      },
      py::arg("root_bytes"), py::arg("hist_path"), py::kw_only(), py::arg("filename_hint") = py::none(),
      doc("_read_root_histogram_bytes(root_bytes, hist_path, *, filename_hint=None)").c_str());
}
