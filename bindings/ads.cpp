// Advertising response and experiment variance reduction: the classes BetaBinomialModel and
// DelayCorrectionModel, the transforms ads_adstock_geometric and ads_hill, and the
// adjustments ads_cuped_adjust and ads_cure_adjust. Everything runs with the lock held.
#include <Python.h>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/init_guard.hpp"
#include "helpers/registry.hpp"
#include "inference/ads/beta_binomial.hpp"
#include "inference/ads/delay_correction.hpp"
#include "inference/ads/response.hpp"
#include "inference/variance_reduction/adjust.hpp"

namespace py = pybind11;

namespace {

namespace ads = tl_inference::ads;
namespace vr = tl_inference::variance_reduction;
using tl_py::doc;

// The Python object holds its model by value. Methods that produce a model return a new wrapper
// and leave the one they were called on unchanged.
struct PyBetaBinomialModel {
  ads::BetaBinomialModel model;
};
struct PyDelayCorrectionModel {
  ads::DelayCorrectionModel model;
};

// ---- argument conversion ---------------------------------------------------------------

bool native_double(const char* format) {
  // A null format means unsigned bytes in the buffer protocol, so it can't be read as doubles.
  // Other spellings, such as the big-endian ">d", are refused too and leave the argument to the
  // sequence conversion.
  if (format == nullptr) return false;
  const std::string_view f(format);
  return f == "d" || f == "<d" || f == "=d" || f == "@d";
}

// A 1-D float64 buffer: a C-contiguous one is read in place, held until the call returns (the
// lock is held throughout, so no Python code changes it meanwhile); a strided one is copied.
// Anything else leaves it empty and the caller reads the object as a sequence.
class DoubleBuffer {
 public:
  // A default-constructed object holds no view and an empty span, so it can be destroyed whether
  // or not `read` was called or succeeded.
  DoubleBuffer() = default;
  // Not copyable: `data_` may point into this object's own `owned_` or into the held view, and a
  // copied view would be released twice.
  DoubleBuffer(const DoubleBuffer&) = delete;
  DoubleBuffer& operator=(const DoubleBuffer&) = delete;
  ~DoubleBuffer() {
    // Only the in-place case still holds a view here. The copying and refusing paths of `read`
    // have already released theirs.
    if (held_) PyBuffer_Release(&view_);
  }

  // True when obj is such a buffer (and is then read).
  bool read(py::handle obj) {
    // bytes and bytearray do export buffers, but their items are bytes and not floats. They are
    // turned away together with str before a view is requested.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr()) ||
        !PyObject_CheckBuffer(obj.ptr())) {
      return false;
    }
    // The flags ask for shape, strides and item format and accept read-only memory. A failed
    // request leaves a Python exception set; it must be cleared, because the caller goes on with
    // the sequence conversion, and a call that returns a value with an exception pending is an
    // error in CPython.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return false;
    }
    held_ = true;
    // A two-dimensional array or one of another type, such as float32 or int64, is refused here.
    // The view is given back first, so the fallback starts with nothing held.
    if (view_.ndim != 1 || view_.itemsize != 8 || !native_double(view_.format)) {
      release();
      return false;
    }
    const auto n = static_cast<std::size_t>(view_.shape[0]);
    const auto* base = static_cast<const char*>(view_.buf);
    // Reading in place needs adjacent and aligned elements. A slice `a[::2]` has stride 16 and a
    // reversed array stride -8, so both are copied below.
    if (view_.strides[0] == 8 && reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
      // The span points into the exporter's memory, so the view stays held until the destructor
      // runs. Releasing it here would let the exporter free or resize that memory.
      data_ = {reinterpret_cast<const double*>(base), n};
      return true;
    }
    owned_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // `memcpy` is used because an element may be misaligned, where reading through a double
      // pointer is undefined. The signed index keeps negative strides right: in a reversed array
      // of three, element 2 is read 16 bytes before `base`.
      std::memcpy(&owned_[i], base + static_cast<Py_ssize_t>(i) * view_.strides[0], sizeof(double));
    }
    // The view can go only after the loop, which reads `strides` and the exporter's memory. From
    // here on the values live in `owned_`.
    release();
    data_ = owned_;
    return true;
  }

  // The span is valid only as long as this object lives.
  std::span<const double> values() const noexcept { return data_; }

 private:
  void release() {
    PyBuffer_Release(&view_);
    // Clearing the flag keeps the destructor from releasing the same view again.
    held_ = false;
  }

  Py_buffer view_{};
  bool held_ = false;
  // Filled only for strided or misaligned input. It must not be resized once `data_` refers to it.
  std::vector<double> owned_;
  std::span<const double> data_;
};

// Floats of a sequence argument, read in place from a float64 buffer or converted.
class Floats {
 public:
  // Tries the buffer first and falls back to converting the elements one by one. `name` goes to
  // that conversion so that its errors can name the argument. In both cases `data_` refers to
  // storage owned or held by this object.
  Floats(py::handle obj, const char* name) {
    if (buffer_.read(obj)) {
      data_ = buffer_.values();
    } else {
      owned_ = tl_py::arg_f64_seq(obj, name);
      data_ = owned_;
    }
  }
  // A copy's span would still refer to the storage of the object it was copied from.
  Floats(const Floats&) = delete;
  Floats& operator=(const Floats&) = delete;

  std::span<const double> values() const noexcept { return data_; }
  // The returned vector is independent of this object and of the Python buffer behind it.
  std::vector<double> copy() const { return {data_.begin(), data_.end()}; }

 private:
  // Declared as a member, not a local of the constructor, because an in-place span needs the view
  // held for as long as `values` is used.
  DoubleBuffer buffer_;
  std::vector<double> owned_;
  std::span<const double> data_;
};

// The temporary `Floats` ends with this statement, and its view with it, so the values are copied
// out. The adjustments avoid that copy by keeping `Floats` objects as locals.
std::vector<double> float_column(py::handle obj, const char* name) { return Floats(obj, name).copy(); }

// None means not given. An empty string counts as given and is passed on.
std::optional<std::string> opt_str(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_str(obj, name);
}

// None and an empty sequence stay apart: the first gives no value, the second an empty vector.
// `ads_cure_adjust` depends on this in its length checks.
std::optional<std::vector<std::string>> opt_str_seq(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  // Must stay alive through the loop, since `PySequence_Fast_GET_ITEM` returns borrowed references
  // that this object keeps valid.
  const py::object fast = tl_py::arg_fast_seq(obj, name);
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    out.push_back(tl_py::arg_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), name));
  }
  return out;
}

// Text that is not one of the known timings raises ValueError and is never mapped to a default, so
// a misspelt timing can't pass as "unknown".
vr::CovariateTiming parse_covariate_timing(const std::string& text) {
  if (auto t = vr::timing_from_text(text)) return *t;
  throw py::value_error("unknown covariate timing '" + text +
                        "'; expected one of pre_treatment, unknown, post_treatment, mixed");
}

// One dict per record, in the order of the records. `source_dataset` is present in each dict and
// is None when no dataset was given, so Python callers need not test for the key.
py::list covariate_provenance_items_to_py(const std::vector<vr::CovariateProvenance>& items) {
  py::list out;
  for (const auto& p : items) {
    py::dict d;
    d["name"] = p.name;
    d["timing"] = py::str(std::string(vr::timing_text(p.timing)));
    d["source_dataset"] = p.source_dataset ? py::object(py::str(*p.source_dataset)) : py::none();
    out.append(d);
  }
  return out;
}

// The explicit `py::object` gives both branches of the conditional a common type; `py::float_` and
// `py::none` alone have none.
py::object opt_float(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

// The list is created at full length with unset slots, so every index must be filled before the
// list reaches Python.
py::list float_list(const std::vector<double>& v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
  return out;
}

py::list str_list(const std::vector<std::string>& v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::str(v[i]);
  return out;
}

// The keys both adjustments share after their leading block, in result order.
template <class R>
void add_tail(py::dict& d, const R& r) {
  // Works on both result types because they use the same field names. Dicts keep insertion order,
  // so the order of these lines is the order the caller sees; `theta`, and for CUPED `rho`, must
  // be added between `head` and this call.
  d["r_squared"] = r.r_squared;
  d["variance_reduction_factor"] = r.variance_reduction_factor;
  d["original_variance"] = r.original_variance;
  d["adjusted_variance"] = r.adjusted_variance;
  d["effective_sample_multiplier"] = r.effective_sample_multiplier;
  d["num_covariates"] = r.num_covariates;
  d["selected_covariates"] = str_list(r.selected_covariates);
  d["covariate_provenance"] = covariate_provenance_items_to_py(r.covariate_provenance);
  d["provenance_validated"] = r.provenance_validated;
  d["solver"] = py::str(std::string(vr::solver_text(r.solver)));
  d["regression_rank"] = r.regression_rank;
  // This and `ridge_lambda` are optional in the result and become None when they are absent.
  d["condition_number"] = opt_float(r.condition_number);
  d["ridge_lambda"] = opt_float(r.ridge_lambda);
  d["pre_treatment_only"] = r.pre_treatment_only;
}

// Starts the result dict with the method and the means before and after adjustment. Each
// adjustment then adds its own coefficients and finishes with `add_tail`.
template <class R>
py::dict head(const R& r) {
  py::dict d;
  d["method"] = py::str(std::string(vr::method_text(r.method)));
  d["mean_control"] = r.mean_control;
  d["mean_variant"] = r.mean_variant;
  d["adjusted_mean_control"] = r.adjusted_mean_control;
  d["adjusted_mean_variant"] = r.adjusted_mean_variant;
  d["effect"] = r.effect;
  return d;
}

}  // namespace

// ---- BetaBinomialModel --------------------------------------------------------------------

TL_PY_ENTRY(BetaBinomialModel, Posterior) {
  using Self = PyBetaBinomialModel;
  tl_py::class_<Self> cls(
      m, "BetaBinomialModel",
      doc("BetaBinomialModel(alpha, beta)", "Conversion rates of many units as a Beta(alpha, beta) population.")
          .c_str());
  cls.def(py::init([](py::object alpha, py::object beta) {
            // Arguments arrive as plain objects and are converted here by name, instead of by
            // pybind11's own casters, so an error can say which argument was wrong. alpha is
            // converted first, so its error is the one reported when both are bad.
            const double a = tl_py::arg_f64(alpha, "alpha");
            const double b = tl_py::arg_f64(beta, "beta");
            return Self{tl_py::unwrap(ads::BetaBinomialModel::create(a, b), "Failed to build BetaBinomialModel: ")};
          }),
          py::arg("alpha"), py::arg("beta"), doc("__init__(self, alpha, beta)").c_str());
  cls.def_static(
      "fit",
      [](py::object conversion_rates, py::object sample_sizes) {
        // The rates accept a float64 array or any sequence the fallback converter takes, while the
        // sample sizes are read as unsigned integers. Checks that relate the two, such as equal
        // lengths, are not made in this binding.
        const auto p = float_column(conversion_rates, "conversion_rates");
        const auto n = tl_py::arg_u64_seq(sample_sizes, "sample_sizes");
        return Self{tl_py::unwrap(ads::BetaBinomialModel::fit(p, n), "Failed to fit BetaBinomialModel: ")};
      },
      py::arg("conversion_rates"), py::arg("sample_sizes"),
      doc("fit(conversion_rates, sample_sizes)",
          "Fit the Beta(alpha, beta) population to observed conversion rates (in [0, 1]) of units with the given "
          "sample sizes, from the pooled mean and the intra-class correlation of the rates, weighted by the sample "
          "sizes. Returns a new `BetaBinomialModel`.")
          .c_str());
  cls.def_static(
      "fit_from_counts",
      [](py::object successes, py::object trials) {
        // Both columns are integer counts, so they go through the integer conversion and not
        // through `float_column`.
        const auto s = tl_py::arg_u64_seq(successes, "successes");
        const auto t = tl_py::arg_u64_seq(trials, "trials");
        return Self{tl_py::unwrap(ads::BetaBinomialModel::fit_from_counts(s, t),
                                  "Failed to fit BetaBinomialModel from counts: ")};
      },
      py::arg("successes"), py::arg("trials"),
      doc("fit_from_counts(successes, trials)",
          "Fit the Beta(alpha, beta) population to per-unit success and trial counts (successes ≤ trials). Returns a "
          "new `BetaBinomialModel`.")
          .c_str());
  cls.def_property_readonly("alpha", [](const Self& s) { return s.model.alpha(); }, "The first Beta shape parameter.");
  cls.def_property_readonly("beta", [](const Self& s) { return s.model.beta(); }, "The second Beta shape parameter.");
  cls.def(
      "mean", [](const Self& s) { return s.model.mean(); },
      doc("mean($self)", "Mean conversion rate alpha / (alpha + beta).").c_str());
  cls.def(
      "variance", [](const Self& s) { return s.model.variance(); },
      doc("variance($self)", "Variance of the conversion rate, alpha·beta / ((alpha + beta)²·(alpha + beta + 1)).")
          .c_str());
  // Beta(2, 8) gives 1 / 11, about 0.09. A larger alpha + beta means units that resemble each
  // other more and a value closer to 0.
  cls.def(
      "overdispersion", [](const Self& s) { return s.model.overdispersion(); },
      doc("overdispersion($self)",
          "Intra-unit correlation 1 / (alpha + beta + 1): how much more the counts vary than binomial counts.")
          .c_str());
  // With a Beta(2, 8) population, 3 successes in 10 trials give Beta(5, 15): the mean moves from
  // 0.2 to 0.25, between the population's 0.2 and the unit's own 0.3. The result is again a full
  // model, so further batches can be applied by calling `posterior` on it.
  cls.def(
      "posterior",
      [](const Self& s, py::object successes, py::object trials) {
        const std::uint64_t k = tl_py::arg_u64(successes, "successes");
        const std::uint64_t t = tl_py::arg_u64(trials, "trials");
        return Self{tl_py::unwrap(s.model.posterior(k, t), "Failed to update BetaBinomialModel posterior: ")};
      },
      py::arg("successes"), py::arg("trials"),
      doc("posterior($self, successes, trials)",
          "The Beta posterior of one unit after `successes` in `trials`: Beta(alpha + successes, beta + trials − "
          "successes), as a new `BetaBinomialModel`.")
          .c_str());
  cls.def(
      "predictive_mean",
      [](const Self& s, py::object trials) { return s.model.predictive_mean(tl_py::arg_u64(trials, "trials")); },
      py::arg("trials"),
      doc("predictive_mean($self, trials)", "Expected number of successes in `trials` new trials.").c_str());
  // For Beta(2, 8) and 50 trials, the binomial variance 50·0.2·0.8 = 8 is multiplied by 1 + 49/11,
  // which gives about 43.6. With a single trial the extra factor is 1 and the two variances agree.
  cls.def(
      "predictive_variance",
      [](const Self& s, py::object trials) { return s.model.predictive_variance(tl_py::arg_u64(trials, "trials")); },
      py::arg("trials"),
      doc("predictive_variance($self, trials)",
          "Variance of the number of successes in `trials` new trials (beta-binomial).")
          .c_str());
}

// ---- DelayCorrectionModel -----------------------------------------------------------------

TL_PY_ENTRY(DelayCorrectionModel, BetaBinomialModel) {
  using Self = PyDelayCorrectionModel;
  tl_py::class_<Self> cls(m, "DelayCorrectionModel",
                          doc("DelayCorrectionModel(lambda_, lambda_se=None)",
                              "Exponential delay from exposure to conversion, with rate lambda_ per day.")
                              .c_str());
  // The trailing underscore in `lambda_` is needed because `lambda` is a Python keyword, and a
  // keyword argument of that name could not be written. Error messages use the same spelling.
  cls.def(
      py::init([](py::object lambda, py::object lambda_se) {
        const double l = tl_py::arg_f64(lambda, "lambda_");
        std::optional<double> se;
        // None leaves the standard error unknown, which is not the same as 0.0: a zero is
        // converted and handed to `create` like any other number.
        if (!lambda_se.is_none()) se = tl_py::arg_f64(lambda_se, "lambda_se");
        return Self{tl_py::unwrap(ads::DelayCorrectionModel::create(l, se), "Failed to build DelayCorrectionModel: ")};
      }),
      py::arg("lambda_"), py::arg("lambda_se") = py::none(), doc("__init__(self, lambda_, lambda_se=None)").c_str());
  cls.def_static(
      "fit_from_lag_buckets",
      [](py::object buckets) {
        // Holds the sequence for the whole loop; the items below are taken from it as borrowed
        // references.
        const py::object fast = tl_py::arg_fast_seq(buckets, "buckets");
        std::vector<ads::LagBucket> rows;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
          const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
          // Only tuples of two pass, including named tuples, which are subclasses. A list such as
          // [7, 120] is refused. The check also has to precede the `PyTuple_GET_ITEM` calls, which
          // test neither type nor length.
          if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            // The length is added only for tuples, where the type name alone would not explain the
            // refusal: a triple reads "got 'tuple' of length 3", a list just "got 'list'".
            tl_py::raise_type_error("argument 'buckets': each bucket must be a tuple (upper_bound, count), got '" +
                                    std::string(Py_TYPE(item.ptr())->tp_name) + "'" +
                                    (PyTuple_Check(item.ptr())
                                         ? " of length " + std::to_string(PyTuple_GET_SIZE(item.ptr()))
                                         : std::string()));
          }
          const double upper = tl_py::arg_f64(PyTuple_GET_ITEM(item.ptr(), 0), "buckets");
          // Counts must be integers on the Python side, though the fit takes weights as doubles.
          // The cast is exact for counts up to 2^53.
          const std::uint64_t count = tl_py::arg_u64(PyTuple_GET_ITEM(item.ptr(), 1), "buckets");
          rows.push_back({upper, static_cast<double>(count)});
        }
        // The rows are passed on in the caller's order; nothing here sorts or merges them.
        return Self{tl_py::unwrap(ads::DelayCorrectionModel::fit_from_weighted_lag_buckets(rows),
                                  "Failed to fit DelayCorrectionModel: ")};
      },
      py::arg("buckets"),
      doc("fit_from_lag_buckets(buckets)",
          "Fit the exponential delay rate from a histogram of conversion lags: `buckets` is a list of (upper_bound in "
          "days, count) tuples in ascending order. Returns a new `DelayCorrectionModel` with its rate and standard "
          "error.")
          .c_str());
  cls.def_property_readonly(
      "lambda_", [](const Self& s) { return s.model.lambda(); }, "Conversion-delay rate per day.");
  cls.def_property_readonly(
      "lambda_se", [](const Self& s) { return opt_float(s.model.lambda_se()); },
      "Standard error of the rate, or None when unknown.");
  // At a rate of 0.1 per day, a window of 7 days has seen 1 − exp(−0.7), about 0.503 of the
  // eventual conversions. This is the divisor that `correct` applies to the count.
  cls.def(
      "observed_fraction",
      [](const Self& s, py::object window_days) {
        const double w = tl_py::arg_f64(window_days, "window_days");
        return tl_py::unwrap(s.model.observed_fraction(w), "DelayCorrectionModel.observed_fraction failed: ");
      },
      py::arg("window_days"),
      doc("observed_fraction($self, window_days)",
          "Fraction of eventual conversions observed within `window_days` of exposure: 1 − exp(−lambda_·window_days).")
          .c_str());
  // With rate 0.1 and no `lambda_se`, 100 conversions seen after 7 days become 100 / 0.503, about
  // 199. The Poisson error of 10 is scaled the same way to about 19.9. A short window makes the
  // fraction small and so enlarges both numbers.
  cls.def(
      "correct",
      [](const Self& s, py::object observed_count, py::object window_days) {
        const double c = tl_py::arg_f64(observed_count, "observed_count");
        const double w = tl_py::arg_f64(window_days, "window_days");
        const auto [corrected, se] = tl_py::unwrap(s.model.correct(c, w), "DelayCorrectionModel.correct failed: ");
        return py::make_tuple(corrected, se);
      },
      py::arg("observed_count"), py::arg("window_days"),
      doc("correct($self, observed_count, window_days)",
          "Correct a conversion count observed after `window_days` for the conversions still to come: returns "
          "(observed_count / observed_fraction, its standard error from the count's Poisson error and, when "
          "`lambda_se` is known, the rate's uncertainty).")
          .c_str());
}

// ---- transforms ---------------------------------------------------------------------------

TL_PY_ENTRY(ads_adstock_geometric, ads_hill) {
  m.def(
      "ads_adstock_geometric",
      [](py::object spend, py::object decay) {
        // Spend [100, 0, 50] with decay 0.5 gives [100, 50, 75]: each entry carries half of the
        // previous result, not half of the previous spend. A decay of 0 returns the spend as it
        // was.
        const auto s = float_column(spend, "spend");
        const double d = tl_py::arg_f64(decay, "decay");
        return float_list(tl_py::unwrap(ads::adstock_geometric(s, d), "ads_adstock_geometric failed: "));
      },
      py::arg("spend"), py::arg("decay"),
      doc("ads_adstock_geometric(spend, decay)",
          "Geometric adstock of the spend series: a_t = spend_t + decay·a_{t−1} (a_0 = spend_0), `decay` in [0, 1). "
          "Returns the list a.")
          .c_str());
}

TL_PY_ENTRY(ads_hill, cls_curve) {
  m.def(
      "ads_hill",
      [](py::object x, py::object ec, py::object slope) {
        // At x = ec the result is 0.5 whatever the slope. With ec = 10 and slope = 2, x = 20 gives
        // 400 / 500 = 0.8.
        const double xv = tl_py::arg_f64(x, "x");
        const double e = tl_py::arg_f64(ec, "ec");
        const double s = tl_py::arg_f64(slope, "slope");
        return tl_py::unwrap(ads::hill(xv, e, s), "ads_hill failed: ");
      },
      py::arg("x"), py::arg("ec"), py::arg("slope"),
      doc("ads_hill(x, ec, slope)",
          "Hill saturation of one value: x^slope / (x^slope + ec^slope), `ec` the half-saturation point (> 0) and "
          "`slope` the shape (> 0), both in the units of `x`. Returns a float in [0, 1).")
          .c_str());
}

// ---- CUPED and CURE -----------------------------------------------------------------------

TL_PY_ENTRY(ads_cuped_adjust, map_estimate) {
  m.def(
      "ads_cuped_adjust",
      [](py::object control_outcomes, py::object control_covariates, py::object variant_outcomes,
         py::object variant_covariates, py::object covariate_name, py::object covariate_timing,
         py::object covariate_source_dataset, py::object pre_treatment_only) {
        // These four must remain named locals until the adjustment has run, because the arm views
        // below hold spans into them and own no data. For contiguous float64 arrays the outcomes
        // and covariates are then read without a copy.
        const Floats yc(control_outcomes, "control_outcomes");
        const Floats xc(control_covariates, "control_covariates");
        const Floats yv(variant_outcomes, "variant_outcomes");
        const Floats xv(variant_covariates, "variant_covariates");
        // The last three fields are only placeholders in both arms; the loop further down sets
        // them once the provenance has been worked out.
        vr::SingleArmView control{yc.values(), xc.values(), std::nullopt, std::nullopt, true};
        vr::SingleArmView variant{yv.values(), xv.values(), std::nullopt, std::nullopt, true};
        const auto name = opt_str(covariate_name, "covariate_name");
        const auto timing_text = opt_str(covariate_timing, "covariate_timing");
        const auto source = opt_str(covariate_source_dataset, "covariate_source_dataset");
        const bool pre = tl_py::arg_bool(pre_treatment_only, "pre_treatment_only");

        // Shared by two checks, one for a timing and one for a source dataset given without a
        // name.
        constexpr const char* kNameRequired =
            "covariate_name is required when covariate_timing or covariate_source_dataset is provided";
        std::optional<vr::CovariateTiming> timing;
        // The name is checked before the timing text is parsed, so a call with neither a name nor
        // a valid timing reports the missing name. Past this block a set `timing` implies a set
        // `name`, which the dereference of `name` below relies on.
        if (timing_text) {
          if (!name) throw py::value_error(kNameRequired);
          timing = parse_covariate_timing(*timing_text);
        } else if (source && !name) {
          throw py::value_error(kNameRequired);
        }
        // Three cases: an explicit timing is recorded as given; a name alone is recorded as
        // pre-treatment when `pre_treatment_only` is true, the default; anything else leaves no
        // record. So a name and source without a timing, with `pre_treatment_only` false, pass on
        // the name but no source.
        std::optional<vr::CovariateProvenance> provenance;
        if (timing) {
          provenance = vr::CovariateProvenance{*name, *timing, source};
        } else if (name && pre) {
          provenance = vr::CovariateProvenance{*name, vr::CovariateTiming::PreTreatment, source};
        }
        // Both arms describe the same covariate, so they get identical metadata. Setting it in one
        // loop keeps the two from drifting apart.
        for (vr::SingleArmView* arm : {&control, &variant}) {
          arm->covariate_name = name;
          arm->covariate_provenance = provenance;
          arm->pre_treatment_only = pre;
        }
        const vr::CupedResult r = tl_py::unwrap(vr::cuped_adjust(control, variant), "ads_cuped_adjust failed: ");
        // `head`, the two coefficients, then `add_tail`: this sequence yields the key order that
        // the docstring lists.
        py::dict d = head(r);
        d["theta"] = r.theta;
        d["rho"] = r.rho;
        add_tail(d, r);
        return d;
      },
      py::arg("control_outcomes"), py::arg("control_covariates"), py::arg("variant_outcomes"),
      py::arg("variant_covariates"), py::kw_only(), py::arg("covariate_name") = py::none(),
      py::arg("covariate_timing") = py::none(), py::arg("covariate_source_dataset") = py::none(),
      py::arg("pre_treatment_only") = true,
      doc("ads_cuped_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, "
          "covariate_name=None, covariate_timing=None, covariate_source_dataset=None, pre_treatment_only=True)",
          "CUPED adjustment of a two-arm experiment by one pre-experiment covariate: outcomes minus θ·(covariate − its "
          "mean), θ from the pooled regression. `covariate_name`, `covariate_timing` and `covariate_source_dataset` "
          "record the covariate's provenance; with `pre_treatment_only` a covariate not measured before treatment is "
          "refused. Returns a dict: method, mean_control, mean_variant, adjusted means, effect, theta, rho, r_squared, "
          "variance_reduction_factor, original_variance, adjusted_variance, effective_sample_multiplier, "
          "num_covariates, selected_covariates, covariate_provenance, provenance_validated, solver, regression_rank, "
          "condition_number, ridge_lambda and pre_treatment_only.")
          .c_str());
}

TL_PY_ENTRY(ads_cure_adjust, ads_cuped_adjust) {
  m.def(
      "ads_cure_adjust",
      [](py::object control_outcomes, py::object control_covariates, py::object variant_outcomes,
         py::object variant_covariates, py::object covariate_names, py::object covariate_timings,
         py::object covariate_source_datasets, py::object pre_treatment_only) {
        // As in `ads_cuped_adjust`, the outcomes are held in locals because the arm views refer to
        // them. The covariates are now matrices, and `xc` and `xv` likewise have to outlive the
        // views taken from them.
        const Floats yc(control_outcomes, "control_outcomes");
        const tl_py::MatrixArg xc = tl_py::arg_matrix(control_covariates, "control_covariates");
        const Floats yv(variant_outcomes, "variant_outcomes");
        const tl_py::MatrixArg xv = tl_py::arg_matrix(variant_covariates, "variant_covariates");
        // Here None and an empty list mean the same, namely unnamed covariates. For the timings
        // and sources below, the difference is kept.
        std::vector<std::string> names =
            opt_str_seq(covariate_names, "covariate_names").value_or(std::vector<std::string>{});
        const auto timings = opt_str_seq(covariate_timings, "covariate_timings");
        const auto sources = opt_str_seq(covariate_source_datasets, "covariate_source_datasets");
        const bool pre = tl_py::arg_bool(pre_treatment_only, "pre_treatment_only");

        // An empty list without names counts as not given and passes. With names present it is a
        // list of length 0 and fails the length check below: one name and `covariate_timings=[]`
        // raises "length (0) must match covariate_names length (1)".
        const bool timings_given = timings && !timings->empty();
        const bool sources_given = sources && !sources->empty();
        if ((timings_given || sources_given) && names.empty()) {
          throw py::value_error(
              "covariate_names are required when covariate_timings or covariate_source_datasets are provided");
        }
        std::vector<vr::CovariateProvenance> provenance;
        // Without names there is nothing to attach a timing or source to, so the provenance stays
        // empty and the adjustment runs on the bare matrices. The names are compared with the
        // other lists only; no check against the number of matrix columns is made in this binding.
        if (!names.empty()) {
          if (timings && timings->size() != names.size()) {
            throw py::value_error("covariate_timings length (" + std::to_string(timings->size()) +
                                  ") must match covariate_names length (" + std::to_string(names.size()) + ")");
          }
          if (sources && sources->size() != names.size()) {
            throw py::value_error("covariate_source_datasets length (" + std::to_string(sources->size()) +
                                  ") must match covariate_names length (" + std::to_string(names.size()) + ")");
          }
          // The same rule as for one covariate: records are made when timings are given or
          // `pre_treatment_only` is true. With neither, the provenance stays empty even if source
          // datasets were passed. The length checks above make the indexing in this loop valid.
          if (timings || pre) {
            for (std::size_t i = 0; i < names.size(); ++i) {
              vr::CovariateProvenance rec;
              rec.name = names[i];
              if (sources) rec.source_dataset = (*sources)[i];
              // A given timing takes precedence over the default. With `pre_treatment_only` true
              // and timings listed, each covariate keeps its stated timing, so a post-treatment
              // one reaches `cure_adjust` marked as such.
              rec.timing = timings ? parse_covariate_timing((*timings)[i]) : vr::CovariateTiming::PreTreatment;
              provenance.push_back(std::move(rec));
            }
          }
        }

        // Both arms carry the same names and provenance, so column i has to mean the same
        // covariate in the control and the variant matrix.
        const vr::MultiCovariateArmView control{yc.values(), xc.view(), names, provenance, pre};
        const vr::MultiCovariateArmView variant{yv.values(), xv.view(), names, provenance, pre};
        const vr::CureResult r = tl_py::unwrap(vr::cure_adjust(control, variant), "ads_cure_adjust failed: ");
        py::dict d = head(r);
        // One coefficient per covariate, so the value is a list even when there is a single
        // covariate; `ads_cuped_adjust` returns a plain float under the same key.
        d["theta"] = float_list(r.theta);
        add_tail(d, r);
        return d;
      },
      py::arg("control_outcomes"), py::arg("control_covariates"), py::arg("variant_outcomes"),
      py::arg("variant_covariates"), py::kw_only(), py::arg("covariate_names") = py::none(),
      py::arg("covariate_timings") = py::none(), py::arg("covariate_source_datasets") = py::none(),
      py::arg("pre_treatment_only") = true,
      doc("ads_cure_adjust(control_outcomes, control_covariates, variant_outcomes, variant_covariates, *, "
          "covariate_names=None, covariate_timings=None, covariate_source_datasets=None, pre_treatment_only=True)",
          "CURE adjustment: as `ads_cuped_adjust` with several covariates (rows of `control_covariates` and "
          "`variant_covariates`, one column per covariate, named by `covariate_names`), θ a vector from a guarded "
          "regression solve. Returns the same keys, theta a list.")
          .c_str());
}
