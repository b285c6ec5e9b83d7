#include "dispatch.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "inference/estimators/map.hpp"

namespace tl_py {

// ---- registration --------------------------------------------------------------------------

// The model classes in recognition order, first tried first. Each class's table kNameOps is
// defined in its family's binding file (TL_PY_MODEL_OPS); the unsupported-model message
// names the classes in this order.
#define TL_POSTERIOR_MODELS(X)        \
  X(HistFactoryModel)                 \
  X(UnbinnedModel)                    \
  X(HybridModel)                      \
  X(GaussianMeanModel)                \
  X(FunnelModel)                      \
  X(FunnelNcpModel)                   \
  X(StdNormalModel)                   \
  X(LinearRegressionModel)            \
  X(LogisticRegressionModel)          \
  X(OrderedLogitModel)                \
  X(OrderedProbitModel)               \
  X(PoissonRegressionModel)           \
  X(NegativeBinomialRegressionModel)  \
  X(ComposedGlmModel)                 \
  X(LmmMarginalModel)                 \
  X(ExponentialSurvivalModel)         \
  X(WeibullSurvivalModel)             \
  X(LogNormalAftModel)                \
  X(CoxPhModel)                       \
  X(OneCompartmentOralPkModel)        \
  X(OneCompartmentOralPkNlmeModel)    \
  X(TwoCompartmentIvPkModel)          \
  X(TwoCompartmentOralPkModel)        \
  X(ThreeCompartmentIvPkModel)        \
  X(ThreeCompartmentOralPkModel)      \
  X(GammaRegressionModel)             \
  X(TweedieRegressionModel)           \
  X(GevModel)                         \
  X(GpdModel)                         \
  X(IntervalCensoredWeibullModel)     \
  X(IntervalCensoredWeibullAftModel)  \
  X(IntervalCensoredExponentialModel) \
  X(IntervalCensoredLogNormalModel)   \
  X(EightSchoolsModel)

// The batch kinds of fit_batch's list form, in the order the first item is classified (the
// order the unsupported-batch message names them in).
#define TL_BATCH_MODELS(X)           \
  X(HistFactoryModel)                \
  X(UnbinnedModel)                   \
  X(GaussianMeanModel)               \
  X(LinearRegressionModel)           \
  X(LogisticRegressionModel)         \
  X(OrderedLogitModel)               \
  X(OrderedProbitModel)              \
  X(PoissonRegressionModel)          \
  X(NegativeBinomialRegressionModel) \
  X(ComposedGlmModel)                \
  X(LmmMarginalModel)                \
  X(ExponentialSurvivalModel)        \
  X(WeibullSurvivalModel)            \
  X(LogNormalAftModel)               \
  X(CoxPhModel)                      \
  X(OneCompartmentOralPkModel)       \
  X(OneCompartmentOralPkNlmeModel)

#define TL_PY_DECLARE_OPS(Name) extern const ModelKind& k##Name##Ops;
TL_POSTERIOR_MODELS(TL_PY_DECLARE_OPS)
#undef TL_PY_DECLARE_OPS

namespace {

// The rows are references defined in other files, constant-initialised there; these arrays
// are filled before any code of this module runs.
#define TL_PY_OPS_ROW(Name) &k##Name##Ops,
const ModelKind* const kRecognition[] = {TL_POSTERIOR_MODELS(TL_PY_OPS_ROW)};
const ModelKind* const kBatchKinds[] = {TL_BATCH_MODELS(TL_PY_OPS_ROW)};
#undef TL_PY_OPS_ROW

// "Unsupported model type. Expected A, B, or C." naming the classes of `rows` in their order.
std::string unsupported_text(std::span<const ModelKind* const> rows) {
  std::string out = "Unsupported model type. Expected ";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += rows.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == rows.size()) out += "or ";
    out += rows[i]->name();
  }
  out += '.';
  return out;
}

}  // namespace

const std::string& unsupported_model_message() {
  static const std::string text = unsupported_text(kRecognition);
  return text;
}

const std::string& unsupported_batch_message() {
  static const std::string text = unsupported_text(kBatchKinds);
  return text;
}

// ---- PosteriorModel ----------------------------------------------------------------------

tl_core::Result<std::vector<double>> PosteriorModel::grad_nll(std::span<const double> params) const {
  std::vector<double> g(dim(), 0.0);
  TL_TRY_VOID(m_->grad_nll(params, g));
  return g;
}

tl_core::Result<tl_inference::posterior::MapResult> PosteriorModel::run_map_estimate(
    Priors priors, const tl_inference::posterior::MapConfig& config) const {
  return m_->run_map_estimate(std::move(priors), config);
}

// ---- recognition -------------------------------------------------------------------------

namespace {

std::optional<PosteriorModel> try_histfactory(py::handle obj, const std::optional<std::vector<double>>& data,
                                              const char* prefix) {
  for (const ModelKind* kind : kRecognition) {
    if (!kind->takes_datasets()) continue;
    if (!data) {
      if (auto m = kind->copy_from(obj)) return PosteriorModel(*kind, std::move(m));
      continue;
    }
    auto copy = kind->copy_with_data(obj, *data);
    if (!copy) continue;
    if (!*copy) raise_value_error(copy->error(), prefix);
    return PosteriorModel(*kind, std::move(**copy));
  }
  return std::nullopt;
}

}  // namespace

std::optional<PosteriorModel> extract_histfactory(py::handle obj, const std::optional<std::vector<double>>& data,
                                                  const char* data_error_prefix) {
  return try_histfactory(obj, data, data_error_prefix);
}

PosteriorModel extract_posterior_model(py::handle obj) {
  for (const ModelKind* kind : kRecognition) {
    if (auto m = kind->copy_from(obj)) return PosteriorModel(*kind, std::move(m));
  }
  throw py::value_error(unsupported_model_message());
}

PosteriorModel extract_posterior_model_with_data(py::handle obj, const std::optional<std::vector<double>>& data) {
  if (!data) return extract_posterior_model(obj);
  if (auto m = try_histfactory(obj, data, "Failed to set observed data: ")) return std::move(*m);
  throw py::value_error("data= is only supported for HistFactoryModel");
}

// ---- batch kinds -------------------------------------------------------------------------

ModelBatch extract_model_batch(py::handle models) {
  if (!PyList_Check(models.ptr()))
    throw py::value_error("Expected a list of models or (HistFactoryModel, datasets=...)");
  if (PyList_GET_SIZE(models.ptr()) == 0) throw py::value_error("models list must be non-empty");
  for (const ModelKind* kind : kBatchKinds) {
    if (auto b = kind->gather_batch(models)) return ModelBatch(std::move(b));
  }
  throw py::value_error(unsupported_batch_message());
}

DatasetBatch extract_dataset_batch(py::handle model, std::vector<std::vector<double>>&& datasets) {
  for (const ModelKind* kind : kBatchKinds) {
    if (!kind->takes_datasets()) continue;
    if (auto m = kind->copy_from(model)) return DatasetBatch{PosteriorModel(*kind, std::move(m)), std::move(datasets)};
  }
  throw py::value_error("When datasets is given, first argument must be a HistFactoryModel");
}

// ---- Posterior ---------------------------------------------------------------------------

PyPosterior::PyPosterior(PosteriorModel m) : model(std::move(m)) {
  dim = model.dim();
  bounds = model.parameter_bounds();
  bounds.resize(dim, {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()});
  transform = tl_prob::transforms::ParameterTransform::from_bounds_with_options(bounds, false);
  names = model.parameter_names();
  for (std::size_t i = 0; i < names.size(); ++i) index[names[i]] = i;
  priors.assign(dim, tl_inference::posterior::Prior::flat());
}

// ---- conversions -------------------------------------------------------------------------

namespace {
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void check_sequence(py::handle obj, const char* name) {
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) {
    raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) +
                     "' object cannot be converted to 'sequence'");
  }
}

// The items of a 1-D buffer of native 4- or 8-byte integers when none is negative; nullopt
// otherwise (reading item by item then raises what it raises for the item at fault).
std::optional<std::vector<std::uint64_t>> u64_buffer_items(py::handle obj) {
  if (auto v = buffer_items<std::uint64_t>(obj, "LQ")) return v;
  const auto widen = [](const auto& items) -> std::optional<std::vector<std::uint64_t>> {
    std::vector<std::uint64_t> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i] < 0) return std::nullopt;
      out[i] = static_cast<std::uint64_t>(items[i]);
    }
    return out;
  };
  if (auto v = buffer_items<std::int64_t>(obj, "lq")) return widen(*v);
  if (auto v = buffer_items<std::int32_t>(obj, "il")) return widen(*v);
  if (auto v = buffer_items<std::uint32_t>(obj, "IL")) return std::vector<std::uint64_t>(v->begin(), v->end());
  return std::nullopt;
}

py::object fast_sequence(py::handle obj) {
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast) throw py::error_already_set();
  return fast;
}
}  // namespace

std::vector<double> arg_f64_seq(py::handle obj, const char* name) {
  check_sequence(obj, name);
  // A float64 array in one copy: item by item, each of its items would become a Python float.
  if (auto items = buffer_items<double>(obj, "d")) return std::move(*items);
  return fast_sequence_to_f64(fast_sequence(obj), [&](PyObject* item) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(item)->tp_name +
                     "' object cannot be interpreted as a float");
  });
}

std::vector<double> arg_params(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr()) && PyObject_CheckBuffer(obj.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FORMAT | PyBUF_ND) == 0) {
      const bool doubles = view.itemsize == 8 && view.format != nullptr &&
                           (std::strcmp(view.format, "d") == 0 || std::strcmp(view.format, "=d") == 0 ||
                            std::strcmp(view.format, "<d") == 0 || std::strcmp(view.format, "@d") == 0);
      const int ndim = view.ndim;
      PyBuffer_Release(&view);
      if (doubles && ndim != 1) return extract_f64_vec(obj);
    } else {
      PyErr_Clear();
    }
  }
  return arg_f64_seq(obj, "params");
}

std::optional<std::vector<double>> arg_opt_f64_seq(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64_seq(obj, name);
}

py::object arg_fast_seq(py::handle obj, const char* name) {
  check_sequence(obj, name);
  return fast_sequence(obj);
}

std::vector<std::vector<double>> arg_rows(py::handle obj, const char* name) {
  py::object fast = arg_fast_seq(obj, name);
  std::vector<std::vector<double>> rows;
  rows.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  // Each row is held while it is read: a row's conversion may run Python code that changes
  // the list. The size is read again for the same reason.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    const py::object row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    rows.push_back(arg_f64_seq(row, name));
  }
  return rows;
}

void MatrixArg::Release::operator()(Py_buffer* b) const noexcept {
  PyBuffer_Release(b);
  delete b;
}

namespace {

// Entry (i, j) of a 2-D buffer of native T, widened to double (as float() of the item would).
template <class T>
void copy_cast(const Py_buffer& v, double* out) {
  const auto* base = static_cast<const char*>(v.buf);
  const auto n = static_cast<std::size_t>(v.shape[0]);
  const auto p = static_cast<std::size_t>(v.shape[1]);
  for (std::size_t i = 0; i < n; ++i) {
    const char* r = base + static_cast<Py_ssize_t>(i) * v.strides[0];
    for (std::size_t j = 0; j < p; ++j) {
      T x;
      std::memcpy(&x, r + static_cast<Py_ssize_t>(j) * v.strides[1], sizeof(T));
      out[i * p + j] = static_cast<double>(x);
    }
  }
}

// The cast of a native-order numeric format of the given item size; null for any other.
using CopyCast = void (*)(const Py_buffer&, double*);
CopyCast copy_cast_for(const char* format, Py_ssize_t itemsize) {
  const char* f = format != nullptr ? format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  if (f[0] == '\0' || f[1] != '\0') return nullptr;
  const auto is = [&](auto t) { return itemsize == static_cast<Py_ssize_t>(sizeof(t)); };
  switch (f[0]) {
    case 'd':
      return is(double{}) ? &copy_cast<double> : nullptr;
    case 'f':
      return is(float{}) ? &copy_cast<float> : nullptr;
    case '?':
      return is(bool{}) ? &copy_cast<bool> : nullptr;
    case 'b':
      return is(std::int8_t{}) ? &copy_cast<std::int8_t> : nullptr;
    case 'B':
      return is(std::uint8_t{}) ? &copy_cast<std::uint8_t> : nullptr;
    case 'h':
      return is(std::int16_t{}) ? &copy_cast<std::int16_t> : nullptr;
    case 'H':
      return is(std::uint16_t{}) ? &copy_cast<std::uint16_t> : nullptr;
    case 'i':
    case 'l':
    case 'q':
      if (is(std::int32_t{})) return &copy_cast<std::int32_t>;
      return is(std::int64_t{}) ? &copy_cast<std::int64_t> : nullptr;
    case 'I':
    case 'L':
    case 'Q':
      if (is(std::uint32_t{})) return &copy_cast<std::uint32_t>;
      return is(std::uint64_t{}) ? &copy_cast<std::uint64_t> : nullptr;
    default:
      return nullptr;
  }
}

// The items of a list or tuple whose items are all floats (not subclasses), written over out;
// false for any other row, which is then read by the general path (reading a float runs no
// Python code, so nothing has changed in between).
bool exact_floats(PyObject* row, std::vector<double>& out) {
  if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(row);
  PyObject** items = PySequence_Fast_ITEMS(row);
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t j = 0; j < n; ++j) {
    if (!PyFloat_CheckExact(items[j])) return false;
    out[static_cast<std::size_t>(j)] = PyFloat_AS_DOUBLE(items[j]);
  }
  return true;
}

bool is_native_f64(const Py_buffer& v) {
  const char* f = v.format != nullptr ? v.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  return v.itemsize == 8 && f[0] == 'd' && f[1] == '\0' && reinterpret_cast<std::uintptr_t>(v.buf) % 8 == 0;
}

}  // namespace

MatrixArg arg_matrix(py::handle obj, const char* name) {
  check_sequence(obj, name);
  MatrixArg out;
  if (!PyBytes_Check(obj.ptr()) && !PyByteArray_Check(obj.ptr()) && PyObject_CheckBuffer(obj.ptr())) {
    std::unique_ptr<Py_buffer, MatrixArg::Release> b(new Py_buffer);
    if (PyObject_GetBuffer(obj.ptr(), b.get(), PyBUF_RECORDS_RO) != 0) {
      delete b.release();
      PyErr_Clear();
    } else if (b->ndim == 2) {
      const auto n = static_cast<std::size_t>(b->shape[0]);
      const auto p = static_cast<std::size_t>(b->shape[1]);
      const bool contiguous = b->strides[1] == 8 && b->strides[0] == static_cast<Py_ssize_t>(8 * p);
      // A buffer at an odd address (a view at a byte offset) is copied: doubles are read in
      // place only where they are aligned.
      const bool aligned = reinterpret_cast<std::uintptr_t>(b->buf) % alignof(double) == 0;
      if (is_native_f64(*b) && aligned && (contiguous || n <= 1)) {
        out.view_ = tl_core::RowMajorView(static_cast<const double*>(b->buf), n, p);
        out.buffer_ = std::move(b);
        return out;
      }
      if (const CopyCast cast = copy_cast_for(b->format, b->itemsize)) {
        out.owned_.values.resize(n * p);
        cast(*b, out.owned_.values.data());
        out.owned_.rows = n;
        out.owned_.cols = p;
        out.view_ = out.owned_.view();
        return out;
      }
    }
  }
  // Row by row, as arg_rows, each row's values appended where they go.
  py::object fast = fast_sequence(obj);
  tl_core::RowMajorFiller filler;
  std::vector<double> row_values;
  // Each row is held while it is read: a row's conversion may run Python code that changes
  // the list. The size is read again for the same reason.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    const py::object row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    if (!exact_floats(row.ptr(), row_values)) row_values = arg_f64_seq(row, name);
    filler.append(row_values);
  }
  out.owned_ = std::move(filler).take();
  out.view_ = out.owned_.view();
  return out;
}

std::vector<std::uint64_t> arg_u64_seq(py::handle obj, const char* name) {
  check_sequence(obj, name);
  // An integer array in one pass, as for arg_f64_seq.
  if (auto items = u64_buffer_items(obj)) return std::move(*items);
  const py::object fast = fast_sequence(obj);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    if (PyLong_CheckExact(item.ptr())) {
      // An int is its own index; on failure arg_u64 raises its own error.
      const unsigned long long v = PyLong_AsUnsignedLongLong(item.ptr());
      if (v != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
        out.push_back(v);
        continue;
      }
      PyErr_Clear();
    }
    out.push_back(arg_u64(item, name));
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> arg_opt_u64_seq(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_u64_seq(obj, name);
}

std::optional<std::vector<std::uint8_t>> bytes_contents(py::handle obj) {
  if (PyBytes_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj.ptr()));
    return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(obj.ptr()));
  }
  if (PyByteArray_Check(obj.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj.ptr()));
    return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(obj.ptr()));
  }
  return std::nullopt;
}

std::vector<std::uint8_t> arg_u8_seq(py::handle obj, const char* name) {
  if (auto b = bytes_contents(obj)) return std::move(*b);
  // A uint8 array in one copy (its items are in range by their type).
  if (!PyUnicode_Check(obj.ptr()) && PySequence_Check(obj.ptr())) {
    if (auto v = buffer_items<std::uint8_t>(obj, "B")) return std::move(*v);
  }
  std::vector<std::uint8_t> out;
  for (std::uint64_t v : arg_u64_seq(obj, name)) {
    if (v > 255) raise_overflow_error("value too large to convert to u8");
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

py::list bounds_to_py(const tl_core::Bounds& bounds) {
  py::list out(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    out[i] = py::make_tuple(bounds[i].first, bounds[i].second);
  }
  return out;
}

}  // namespace tl_py
