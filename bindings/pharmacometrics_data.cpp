// The Python functions of pharmacometric data files and bioequivalence: read_nonmem,
// read_xpt, write_xpt, xpt_to_nonmem, average_be, be_power and be_sample_size. Each runs on
// the calling thread with the interpreter lock held.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/object_arenas.hpp"
#include "helpers/registry.hpp"
#include "workflows/pharmacometrics/be_planning.hpp"
#include "workflows/pharmacometrics/bioequivalence.hpp"
#include "workflows/pharmacometrics/nonmem.hpp"
#include "workflows/pharmacometrics/xpt.hpp"
#include "workflows/pharmacometrics/xpt_to_nonmem.hpp"

namespace py = pybind11;

namespace {

namespace be = tl_inference::bioequivalence;
namespace nm = tl_inference::nonmem;
namespace xp = tl_inference::xpt;
using tl_py::doc;

// A new list of n items made by make(i), which returns a new reference or nullptr with a
// Python error set. These lists reach a million items, so they are filled directly.
template <class F>
py::list new_list(std::size_t n, F make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) throw py::error_already_set();
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = make(i);
    if (item == nullptr) {
      Py_DECREF(list);
      throw py::error_already_set();
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return py::reinterpret_steal<py::list>(list);
}

// Switches the cyclic collector off while a result of many lists is built (it would otherwise
// scan the growing result again and again) and back on when it was on.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

PyObject* new_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Bytes the small-object allocator takes for an object of n bytes (0 above its limit).
constexpr std::size_t small_block(std::size_t n) { return n <= 512 ? (n + 15) / 16 * 16 : 0; }
constexpr std::size_t kFloatBlock = small_block(sizeof(PyFloatObject));
// A list: its object behind the collector's two-word header, and its item array.
constexpr std::size_t list_blocks(std::size_t n) {
  return small_block(sizeof(PyListObject) + 2 * sizeof(void*)) + small_block(n * sizeof(PyObject*));
}

py::dict observation_dict(const std::vector<std::string>& subject_ids, const nm::ObservationData& obs) {
  const tl_py::ArenaReserve arenas(2 * obs.times.size() * kFloatBlock);
  py::dict d;
  d["n_subjects"] = subject_ids.size();
  d["subject_ids"] = new_list(subject_ids.size(), [&](std::size_t i) { return new_str(subject_ids[i]); });
  d["times"] = new_list(obs.times.size(), [&](std::size_t i) { return PyFloat_FromDouble(obs.times[i]); });
  d["dv"] = new_list(obs.dv.size(), [&](std::size_t i) { return PyFloat_FromDouble(obs.dv[i]); });
  // One int per subject, shared by all of its observations.
  std::vector<py::object> index(subject_ids.size());
  d["subject_idx"] = new_list(obs.subject_idx.size(), [&](std::size_t i) -> PyObject* {
    py::object& v = index[obs.subject_idx[i]];
    if (!v) {
      PyObject* x = PyLong_FromSize_t(obs.subject_idx[i]);
      if (x == nullptr) return nullptr;
      v = py::reinterpret_steal<py::object>(x);
    }
    return Py_NewRef(v.ptr());
  });
  return d;
}

py::dict observation_dict(const nm::NonmemDataset& ds) {
  return observation_dict(ds.subject_ids, ds.observation_data());
}

[[noreturn]] void raise_value(const std::string& msg) { throw py::value_error(msg); }

py::object required(const py::dict& d, const char* key, const std::string& missing) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr) raise_value(missing);
  return py::reinterpret_borrow<py::object>(v);
}

std::string optional_str(const py::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  return v == nullptr ? std::string() : tl_py::arg_str(v, key);
}

xp::XptValue cell_value(PyObject* cell, bool character, std::size_t column) {
  if (cell == Py_None) return xp::XptMissing{};
  if (character) {
    if (!PyUnicode_Check(cell)) raise_value("cannot convert value to string at column " + std::to_string(column));
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(cell, &len);
    if (data == nullptr) {
      PyErr_Clear();
      raise_value("cannot convert value to string at column " + std::to_string(column));
    }
    return std::string(data, static_cast<std::size_t>(len));
  }
  if (PyFloat_CheckExact(cell)) return PyFloat_AS_DOUBLE(cell);
  const double x = PyFloat_AsDouble(cell);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_value("cannot convert value to float at column " + std::to_string(column));
  }
  return x;
}

// The name, label and variables of a dataset dict; its rows are left to the caller.
xp::XptDataset dataset_meta(const py::dict& d) {
  xp::XptDataset ds;
  ds.name = tl_py::arg_str(required(d, "name", "missing 'name' key"), "name");
  ds.label = tl_py::arg_str(required(d, "label", "missing 'label' key"), "label");
  const py::object vars = required(d, "variables", "missing 'variables' key");
  if (!PyList_Check(vars.ptr())) raise_value("'variables' must be a list");
  for (py::handle item : py::reinterpret_borrow<py::list>(vars)) {
    if (!PyDict_Check(item.ptr())) raise_value("each variable must be a dict");
    const auto vd = py::reinterpret_borrow<py::dict>(item);
    xp::XptVariable v;
    v.name = tl_py::arg_str(required(vd, "name", "variable missing 'name'"), "name");
    v.label = optional_str(vd, "label");
    const std::string type = tl_py::arg_str(required(vd, "var_type", "variable missing 'var_type'"), "var_type");
    if (type == "numeric") {
      v.var_type = xp::XptVarType::Numeric;
    } else if (type == "character") {
      v.var_type = xp::XptVarType::Character;
    } else {
      raise_value("unknown var_type: " + type);
    }
    v.length = tl_py::arg_u64(required(vd, "length", "variable missing 'length'"), "length");
    v.format = optional_str(vd, "format");
    ds.variables.push_back(std::move(v));
  }
  return ds;
}

py::object dataset_rows(const py::dict& d) {
  py::object data = required(d, "data", "missing 'data' key");
  if (!PyList_Check(data.ptr())) raise_value("'data' must be a list");
  return data;
}

std::vector<bool> character_columns(const xp::XptDataset& ds) {
  std::vector<bool> character(ds.variables.size());
  for (std::size_t j = 0; j < ds.variables.size(); ++j)
    character[j] = ds.variables[j].var_type == xp::XptVarType::Character;
  return character;
}

xp::XptDataset py_dict_to_xpt_dataset(const py::dict& d) {
  xp::XptDataset ds = dataset_meta(d);
  const py::object data = dataset_rows(d);
  ds.data.reserve(static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())));
  const std::vector<bool> character = character_columns(ds);
  // Rows are read by index: a cell's __float__ may change the list, so its size is read anew.
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(data.ptr()); ++r) {
    py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), r));
    if (!PyList_Check(row.ptr())) raise_value("each data row must be a list");
    std::vector<xp::XptValue> values;
    values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(row.ptr())));
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(row.ptr()); ++j) {
      py::object cell = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row.ptr(), j));
      const auto col = static_cast<std::size_t>(j);
      values.push_back(cell_value(cell.ptr(), col < character.size() && character[col], col));
    }
    ds.data.push_back(std::move(values));
  }
  return ds;
}

// A growable byte buffer that leaves new bytes uninitialised (they are all written).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_), cap_(o.cap_) {}
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer& operator=(ByteBuffer&&) = delete;
  ~ByteBuffer() { std::free(data_); }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    cap_ = n;
  }
  // n more bytes at the end.
  std::uint8_t* grow(std::size_t n) {
    if (n > cap_ - size_) reserve(std::max(size_ + n, 2 * cap_));
    std::uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }
  std::uint8_t* data() { return data_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

// A dataset dict with its rows encoded as they lie in the file. The checks the writer makes
// after converting every dataset (variables, row lengths) are kept to be reported in order.
struct EncodedMember {
  xp::XptDataset meta;
  tl_core::Status check;
  std::optional<std::pair<std::size_t, std::size_t>> short_row;  // first row of another length
  ByteBuffer rows;
};

EncodedMember encode_member(const py::dict& d) {
  EncodedMember m;
  m.meta = dataset_meta(d);
  const py::object data = dataset_rows(d);
  m.check = xp::check_variables(m.meta);
  const bool encode = m.check.has_value();
  const std::size_t nvar = m.meta.variables.size();
  const std::vector<bool> character = character_columns(m.meta);
  std::vector<std::size_t> offset(nvar), length(nvar), raw_offsets;
  // 8-byte numeric cells are stored as native doubles here and turned into IBM form on the pool
  // afterwards; NaN becomes the missing code there.
  std::vector<bool> raw(nvar, false);
  constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
  std::size_t width = 0;
  if (encode) {
    for (std::size_t j = 0; j < nvar; ++j) {
      offset[j] = width;
      length[j] = static_cast<std::size_t>(m.meta.variables[j].length);
      width += length[j];
      raw[j] = !character[j] && length[j] == 8;
      if (raw[j]) raw_offsets.push_back(offset[j]);
    }
    std::size_t bytes = 0;
    if (!__builtin_mul_overflow(static_cast<std::size_t>(PyList_GET_SIZE(data.ptr())), width, &bytes))
      m.rows.reserve(std::min(bytes, std::size_t{1} << 30));
  }
  std::size_t rows_encoded = 0;
  // Rows are read by index: a cell's __float__ may change the list, so its size is read anew.
  for (Py_ssize_t r = 0; r < PyList_GET_SIZE(data.ptr()); ++r) {
    const py::object row = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), r));
    if (!PyList_Check(row.ptr())) raise_value("each data row must be a list");
    std::uint8_t* dst = encode ? m.rows.grow(width) : nullptr;
    rows_encoded += encode ? 1 : 0;
    std::size_t j = 0;
    for (; j < static_cast<std::size_t>(PyList_GET_SIZE(row.ptr())); ++j) {
      PyObject* cell = PyList_GET_ITEM(row.ptr(), static_cast<Py_ssize_t>(j));
      const bool in_row = dst != nullptr && j < nvar;
      if (cell == Py_None) {
        if (in_row && raw[j]) {
          std::memcpy(dst + offset[j], &kMissing, 8);
        } else if (in_row) {
          xp::encode_missing(m.meta.variables[j].var_type, length[j], dst + offset[j]);
        }
      } else if (j < nvar && character[j]) {
        if (!PyUnicode_Check(cell)) raise_value("cannot convert value to string at column " + std::to_string(j));
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(cell, &len);
        if (text == nullptr) {
          PyErr_Clear();
          raise_value("cannot convert value to string at column " + std::to_string(j));
        }
        if (in_row) xp::encode_text({text, static_cast<std::size_t>(len)}, length[j], dst + offset[j]);
      } else {
        const double x = PyFloat_CheckExact(cell)
                             ? PyFloat_AS_DOUBLE(cell)
                             : std::get<double>(cell_value(py::reinterpret_borrow<py::object>(cell).ptr(), false, j));
        if (in_row && raw[j]) {
          std::memcpy(dst + offset[j], &x, 8);
        } else if (in_row) {
          xp::encode_number(x, length[j], dst + offset[j]);
        }
      }
    }
    if (j != nvar && !m.short_row) m.short_row.emplace(static_cast<std::size_t>(r), j);
  }
  if (encode) {
    xp::ibm_in_place(m.rows.data(), rows_encoded, width, raw_offsets);
    const std::size_t pad = xp::padded_size(m.rows.size()) - m.rows.size();
    std::memset(m.rows.grow(pad), ' ', pad);
  }
  return m;
}

py::list member_data(const xp::XptMemberView& m) {
  const std::size_t nvar = m.variables.size();
  xp::CellDecoder cells(m);
  const std::span<const std::size_t> numeric = cells.numeric_vars(), character = cells.character_vars();
  // Text columns (subject IDs, visit names) repeat row after row: a cell whose bytes equal the
  // previous row's shares its str, which the previous row keeps alive.
  std::vector<PyObject*> previous(character.size(), nullptr);
  const tl_py::ArenaReserve arenas(m.n_rows * (list_blocks(nvar) + numeric.size() * kFloatBlock));
  const double* num = cells.numbers();
  const std::uint8_t* rep = cells.repeats();
  return new_list(m.n_rows, [&](std::size_t r) -> PyObject* {
    if (r % xp::CellDecoder::kBlockRows == 0) cells.wait_block(r / xp::CellDecoder::kBlockRows);
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(nvar));
    if (row == nullptr) return nullptr;
    for (std::size_t k = 0; k < numeric.size(); ++k, ++num) {
      PyObject* item = std::isnan(*num) ? Py_NewRef(Py_None) : PyFloat_FromDouble(*num);
      if (item == nullptr) {
        Py_DECREF(row);
        return nullptr;
      }
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(numeric[k]), item);
    }
    for (std::size_t k = 0; k < character.size(); ++k, ++rep) {
      const std::size_t j = character[k];
      PyObject* item = nullptr;
      if (*rep != 0 && previous[k] != nullptr) {
        item = Py_NewRef(previous[k]);
      } else {
        item = new_str(xp::decode_character(m.cell(r, j), m.variables[j].length));
        previous[k] = item;
      }
      if (item == nullptr) {
        Py_DECREF(row);
        return nullptr;
      }
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), item);
    }
    return row;
  });
}

be::BeDesign parse_design(py::handle design) {
  const auto d = be::parse_design(tl_py::arg_str(design, "design"));
  if (!d) raise_value("design must be '2x2', '3x3', or 'parallel'");
  return *d;
}

}  // namespace

TL_PY_ENTRY(read_nonmem, pk_npde) {
  m.def(
      "read_nonmem",
      [](py::object csv_text) {
        // The str's own UTF-8 form is read in place; anything else goes through arg_str for its error.
        Py_ssize_t len = 0;
        const char* data = PyUnicode_Check(csv_text.ptr()) ? PyUnicode_AsUTF8AndSize(csv_text.ptr(), &len) : nullptr;
        std::string copy;
        if (data == nullptr) {
          PyErr_Clear();
          copy = tl_py::arg_str(csv_text, "csv_text");
          data = copy.data();
          len = static_cast<Py_ssize_t>(copy.size());
        }
        const nm::NonmemObservations o =
            tl_py::unwrap(nm::observations_from_csv({data, static_cast<std::size_t>(len)}));
        return observation_dict(o.subject_ids, o.obs);
      },
      py::arg("csv_text"), doc("read_nonmem(csv_text)", "Parse NONMEM-format CSV dataset.").c_str());
}

TL_PY_ENTRY(read_xpt, read_nonmem) {
  m.def(
      "read_xpt",
      [](py::object path) {
        const std::string p = tl_py::arg_str(path, "path");
        const auto file = tl_py::unwrap(xp::map_file(p));
        const std::vector<xp::XptMemberView> members = tl_py::unwrap(xp::scan_xpt_bytes(file.bytes()));
        const GcPause pause;
        py::list out;
        for (const xp::XptMemberView& mv : members) {
          py::dict d;
          d["name"] = mv.name;
          d["label"] = mv.label;
          py::list vars;
          for (const xp::XptVariable& v : mv.variables) {
            py::dict vd;
            vd["name"] = v.name;
            vd["label"] = v.label;
            vd["var_type"] = v.var_type == xp::XptVarType::Numeric ? "numeric" : "character";
            vd["length"] = v.length;
            vd["format"] = v.format;
            vars.append(vd);
          }
          d["variables"] = vars;
          d["data"] = member_data(mv);
          out.append(d);
        }
        return out;
      },
      py::arg("path"),
      doc("read_xpt(path)",
          "Read CDISC .xpt (SAS Transport v5) file.\n\nReturns a list of dicts, one per dataset in the file.\n"
          "Each dict has keys: name, label, variables, data.")
          .c_str());
}

TL_PY_ENTRY(write_xpt, read_xpt) {
  m.def(
      "write_xpt",
      [](py::object path, py::object datasets) {
        const std::string p = tl_py::arg_str(path, "path");
        if (!PyList_Check(datasets.ptr()))
          tl_py::raise_type_error(std::string("argument 'datasets': '") + Py_TYPE(datasets.ptr())->tp_name +
                                  "' object cannot be converted to 'list'");
        std::vector<EncodedMember> members;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(datasets.ptr()); ++i) {
          py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(datasets.ptr(), i));
          if (!PyDict_Check(item.ptr())) raise_value("each dataset must be a dict");
          members.push_back(encode_member(py::reinterpret_borrow<py::dict>(item)));
        }
        std::vector<std::string> headers(members.size() + 1);
        xp::append_library_header(headers[0]);
        std::vector<std::string_view> parts{headers[0]};
        for (std::size_t i = 0; i < members.size(); ++i) {
          EncodedMember& m = members[i];
          tl_py::unwrap(std::move(m.check));
          if (m.short_row) {
            const auto [row, values] = *m.short_row;
            tl_core::Status bad = tl_core::validation_error(
                "row " + std::to_string(row) + " has " + std::to_string(values) + " values but " +
                std::to_string(m.meta.variables.size()) + " variables defined");
            tl_py::unwrap(std::move(bad));
          }
          xp::append_member_header(headers[i + 1], m.meta);
          parts.push_back(headers[i + 1]);
          parts.push_back(m.rows.view());
        }
        tl_core::Status written;
        {
          const py::gil_scoped_release release;
          written = xp::write_file(p, parts);
        }
        tl_py::unwrap(std::move(written));
      },
      py::arg("path"), py::arg("datasets"),
      doc("write_xpt(path, datasets)",
          "Write CDISC .xpt (SAS Transport v5) file.\n\nTakes a path and a list of dataset dicts (same format as "
          "read_xpt output).")
          .c_str());
}

TL_PY_ENTRY(xpt_to_nonmem, write_xpt) {
  m.def(
      "xpt_to_nonmem",
      [](py::object dataset) {
        if (!PyDict_Check(dataset.ptr()))
          tl_py::raise_type_error(std::string("argument 'dataset': '") + Py_TYPE(dataset.ptr())->tp_name +
                                  "' object cannot be converted to 'dict'");
        const xp::XptDataset ds = py_dict_to_xpt_dataset(py::reinterpret_borrow<py::dict>(dataset));
        return observation_dict(tl_py::unwrap(xp::xpt_to_nonmem(ds)));
      },
      py::arg("dataset"),
      doc("xpt_to_nonmem(dataset)",
          "Convert a .xpt dataset to NONMEM format by auto-detecting SDTM/ADaM columns.\n\nTakes a single dataset "
          "dict (from read_xpt output) and returns a NONMEM dict.")
          .c_str());
}

TL_PY_ENTRY(average_be, normal_normal_design_report_markdown) {
  m.def(
      "average_be",
      [](py::object test_values, py::object ref_values, py::object alpha, py::object limits, py::object design) {
        const std::vector<double> test = tl_py::arg_f64_seq(test_values, "test_values");
        const std::vector<double> ref = tl_py::arg_f64_seq(ref_values, "ref_values");
        be::BeConfig config;
        config.alpha = tl_py::arg_f64(alpha, "alpha");
        const py::tuple lim = tl_py::arg_tuple(limits, "limits", 2);
        config.lower = tl_py::arg_f64(lim[0], "limits");
        config.upper = tl_py::arg_f64(lim[1], "limits");
        config.design = parse_design(design);
        if (test.size() != ref.size()) raise_value("test_values and ref_values must have the same length");
        // A 2x2 crossover: the first half of the pairs takes Reference first, the rest Test first.
        be::BeData data;
        const std::size_t n = test.size();
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint64_t sequence = i < n / 2 ? 0 : 1;
          const bool ref_first = sequence == 0;
          for (std::uint64_t period = 1; period <= 2; ++period) {
            const bool is_ref = (period == 1) == ref_first;
            data.subject.push_back(i + 1);
            data.sequence.push_back(sequence);
            data.period.push_back(period);
            data.treatment.push_back(is_ref ? 0 : 1);
            data.log_value.push_back(is_ref ? ref[i] : test[i]);
          }
        }
        const be::BeResult r = tl_py::unwrap(be::average_be(data, config));
        py::dict d;
        d["geometric_mean_ratio"] = r.geometric_mean_ratio;
        d["ci_lower"] = r.ci_lower;
        d["ci_upper"] = r.ci_upper;
        d["pe_log"] = r.pe_log;
        d["se_log"] = r.se_log;
        d["df"] = r.df;
        d["t_lower"] = r.t_lower;
        d["t_upper"] = r.t_upper;
        d["p_lower"] = r.p_lower;
        d["p_upper"] = r.p_upper;
        d["conclusion"] = std::string(be::conclusion_name(r.conclusion));
        return d;
      },
      py::arg("test_values"), py::arg("ref_values"), py::kw_only(), py::arg("alpha") = 0.05,
      py::arg("limits") = py::make_tuple(0.8, 1.25), py::arg("design") = "2x2",
      doc("average_be(test_values, ref_values, *, alpha=0.05, limits=(0.8, 1.25), design=\"2x2\")",
          "Average bioequivalence (TOST) analysis from paired log-scale observations.\n\n"
          "Constructs a 2x2 crossover BeData from paired test/reference observations\n"
          "and runs the Two One-Sided Tests (TOST) procedure.")
          .c_str());
}

TL_PY_ENTRY(be_power, average_be) {
  m.def(
      "be_power",
      [](py::object n_total, py::object cv, py::object gmr, py::object alpha, py::object design) {
        const std::uint64_t n = tl_py::arg_u64(n_total, "n_total");
        be::BePowerConfig config;
        config.cv = tl_py::arg_f64(cv, "cv");
        config.gmr = tl_py::arg_f64(gmr, "gmr");
        config.alpha = tl_py::arg_f64(alpha, "alpha");
        config.design = parse_design(design);
        return tl_py::unwrap(be::be_power(n, config));
      },
      py::arg("n_total"), py::kw_only(), py::arg("cv") = 0.30, py::arg("gmr") = 0.95, py::arg("alpha") = 0.05,
      py::arg("design") = "2x2",
      doc("be_power(n_total, *, cv=0.3, gmr=0.95, alpha=0.05, design=\"2x2\")",
          "Compute power of a bioequivalence study for a given total sample size.")
          .c_str());
}

TL_PY_ENTRY(be_sample_size, be_power) {
  m.def(
      "be_sample_size",
      [](py::object cv, py::object gmr, py::object target_power, py::object alpha, py::object design) {
        be::BePowerConfig config;
        config.cv = tl_py::arg_f64(cv, "cv");
        config.gmr = tl_py::arg_f64(gmr, "gmr");
        config.target_power = tl_py::arg_f64(target_power, "target_power");
        config.alpha = tl_py::arg_f64(alpha, "alpha");
        config.design = parse_design(design);
        const be::BeSampleSizeResult r = tl_py::unwrap(be::be_sample_size(config));
        py::dict d;
        d["n_per_sequence"] = r.n_per_sequence;
        d["n_total"] = r.n_total;
        d["achieved_power"] = r.achieved_power;
        return d;
      },
      py::kw_only(), py::arg("cv") = 0.30, py::arg("gmr") = 0.95, py::arg("target_power") = 0.80,
      py::arg("alpha") = 0.05, py::arg("design") = "2x2",
      doc("be_sample_size(*, cv=0.3, gmr=0.95, target_power=0.8, alpha=0.05, design=\"2x2\")",
          "Compute minimum sample size to achieve target power for a bioequivalence study.")
          .c_str());
}
