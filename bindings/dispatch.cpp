#include "dispatch.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <limits>

namespace tl_py {

const char* const kUnsupportedModelMessage =
    "Unsupported model type. Expected HistFactoryModel, UnbinnedModel, GaussianMeanModel, FunnelModel, "
    "FunnelNcpModel, StdNormalModel, a regression model, OrderedLogitModel, OrderedProbitModel, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, an interval-censored model, a PK model, GammaRegressionModel, "
    "TweedieRegressionModel, GevModel, GpdModel, or EightSchoolsModel.";

const char* const kUnsupportedBatchMessage =
    "Unsupported model type. Expected HistFactoryModel, GaussianMeanModel, a regression model, ComposedGlmModel, "
    "LmmMarginalModel, a survival model, or a PK model.";

// ---- PosteriorModel ----------------------------------------------------------------------

std::size_t PosteriorModel::dim() const {
  return visit([](const auto& m) -> std::size_t { return m.dim(); });
}

std::vector<std::string> PosteriorModel::parameter_names() const {
  return visit([](const auto& m) -> std::vector<std::string> { return m.parameter_names(); });
}

std::vector<double> PosteriorModel::parameter_init() const {
  return visit([](const auto& m) -> std::vector<double> { return m.parameter_init(); });
}

tl_core::Bounds PosteriorModel::parameter_bounds() const {
  return visit([](const auto& m) -> tl_core::Bounds { return m.parameter_bounds(); });
}

tl_core::Result<double> PosteriorModel::nll(std::span<const double> params) const {
  return visit([&](const auto& m) { return m.nll(params); });
}

tl_core::Result<std::vector<double>> PosteriorModel::grad_nll(std::span<const double> params) const {
  return visit([&](const auto& m) { return tl_core::grad_nll_vec(m, params); });
}

// ---- recognition -------------------------------------------------------------------------

namespace {

using Variant = PosteriorModel::Variant;
using TryFn = std::optional<PosteriorModel> (*)(py::handle);

template <std::size_t I>
std::optional<PosteriorModel> try_alternative(py::handle obj) {
  using M = std::variant_alternative_t<I, Variant>;
  if (const M* m = borrow_model<M>(obj)) return PosteriorModel(Variant(std::in_place_index<I>, *m));
  return std::nullopt;
}

template <std::size_t... Is>
constexpr std::array<TryFn, sizeof...(Is)> make_try_table(std::index_sequence<Is...>) {
  return {&try_alternative<Is>...};
}

constexpr auto kTry = make_try_table(std::make_index_sequence<detail::kAlternatives>{});
constexpr auto kOrder = detail::recognition_order();

template <std::size_t I = 0>
std::optional<PosteriorModel> try_histfactory(py::handle obj, const std::optional<std::vector<double>>& data,
                                              const char* prefix) {
  if constexpr (I == detail::kAlternatives) {
    return std::nullopt;
  } else {
    using M = std::variant_alternative_t<I, Variant>;
    if constexpr (HasObservedMain<M>) {
      if (const M* m = borrow_model<M>(obj)) {
        if (!data) return PosteriorModel(Variant(std::in_place_index<I>, *m));
        auto copy = m->with_observed_main(*data);
        if (!copy) raise_value_error(copy.error(), prefix);
        return PosteriorModel(Variant(std::in_place_index<I>, std::move(*copy)));
      }
    }
    return try_histfactory<I + 1>(obj, data, prefix);
  }
}

}  // namespace

std::optional<PosteriorModel> extract_histfactory(py::handle obj, const std::optional<std::vector<double>>& data,
                                                  const char* data_error_prefix) {
  return try_histfactory(obj, data, data_error_prefix);
}

PosteriorModel extract_posterior_model(py::handle obj) {
  for (std::size_t i : kOrder) {
    if (auto m = kTry[i](obj)) return std::move(*m);
  }
  throw py::value_error(kUnsupportedModelMessage);
}

PosteriorModel extract_posterior_model_with_data(py::handle obj, const std::optional<std::vector<double>>& data) {
  if (!data) return extract_posterior_model(obj);
  if (auto m = try_histfactory(obj, data, "Failed to set observed data: ")) return std::move(*m);
  throw py::value_error("data= is only supported for HistFactoryModel");
}

// ---- batch kinds -------------------------------------------------------------------------

namespace {

struct BatchKind {
  const char* name;
  // Copies the list's items into a batch when item 0 is of this kind; nullopt otherwise.
  std::optional<ModelBatch> (*gather)(py::handle list, const char* name);
};

template <class M>
std::optional<ModelBatch> gather_kind(py::handle list, const char* name) {
  PyObject* l = list.ptr();
  if (borrow_model<M>(PyList_GET_ITEM(l, 0)) == nullptr) return std::nullopt;
  const Py_ssize_t n0 = PyList_GET_SIZE(l);
  std::vector<M> out;
  out.reserve(static_cast<std::size_t>(n0));
  for (Py_ssize_t i = 0; i < n0 && i < PyList_GET_SIZE(l); ++i) {
    const M* m = borrow_model<M>(PyList_GET_ITEM(l, i));
    if (m == nullptr) throw py::value_error(std::string("All items in the list must be ") + name);
    out.push_back(*m);
  }
  return ModelBatch(std::move(out));
}

#define TL_PY_BATCH_KIND(M, name) BatchKind{name, &gather_kind<M>},
constexpr BatchKind kBatchKinds[] = {TL_BATCH_MODELS(TL_PY_BATCH_KIND)};
#undef TL_PY_BATCH_KIND

template <std::size_t I = 0>
std::optional<DatasetBatch> dataset_batch(py::handle obj, std::vector<std::vector<double>>& datasets) {
  if constexpr (I == std::variant_size_v<DatasetBatch>) {
    return std::nullopt;
  } else {
    using M = decltype(std::variant_alternative_t<I, DatasetBatch>::model);
    if constexpr (HasObservedMain<M>) {
      if (const M* m = borrow_model<M>(obj)) {
        return DatasetBatch(std::in_place_index<I>, ObservedBatch<M>{*m, std::move(datasets)});
      }
    }
    return dataset_batch<I + 1>(obj, datasets);
  }
}

}  // namespace

ModelBatch extract_model_batch(py::handle models) {
  if (!PyList_Check(models.ptr())) throw py::value_error("Expected a list of models or (HistFactoryModel, datasets=...)");
  if (PyList_GET_SIZE(models.ptr()) == 0) throw py::value_error("models list must be non-empty");
  for (const BatchKind& k : kBatchKinds) {
    if (auto b = k.gather(models, k.name)) return std::move(*b);
  }
  throw py::value_error(kUnsupportedBatchMessage);
}

DatasetBatch extract_dataset_batch(py::handle model, std::vector<std::vector<double>>&& datasets) {
  if (auto b = dataset_batch(model, datasets)) return std::move(*b);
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
}  // namespace

std::vector<double> arg_f64_seq(py::handle obj, const char* name) {
  const auto refuse = [&](const char* what) {
    raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) + "' object cannot be converted to '" +
                     what + "'");
  };
  if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) refuse("Sequence");
  if (!PySequence_Check(obj.ptr())) refuse("Sequence");
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast) throw py::error_already_set();
  return fast_sequence_to_f64(fast, [&](PyObject* item) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(item)->tp_name +
                     "' object cannot be interpreted as a float");
  });
}

std::optional<std::vector<double>> arg_opt_f64_seq(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return arg_f64_seq(obj, name);
}

py::list bounds_to_py(const tl_core::Bounds& bounds) {
  py::list out(bounds.size());
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    out[i] = py::make_tuple(bounds[i].first, bounds[i].second);
  }
  return out;
}

}  // namespace tl_py
