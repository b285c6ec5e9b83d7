// The Python classes LmmMarginalModel and ComposedGlmModel, and meta_fixed / meta_random.
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "inference/hierarchical/builder.hpp"
#include "inference/hierarchical/groups.hpp"
#include "inference/hierarchical/lmm.hpp"
#include "inference/hierarchical/lmm_fit.hpp"
#include "inference/hierarchical/meta_analysis.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::builder::ComposedGlmModel;
using tl_inference::builder::ModelBuilder;
using tl_inference::lmm::LmmMarginalModel;
using tl_py::doc;

// The wrapper owns its core model by value. The constructor lambda creates the model first and
// moves it in last, so a refused input raises before any wrapper exists.
struct PyLmmMarginalModel {
  LmmMarginalModel model;
};
// Filled in by the last line of compose, after each builder step has been unwrapped, so a rejected
// option raises before this object exists.
struct PyComposedGlmModel {
  ComposedGlmModel model;
};

using tl_py::arg_opt_u64_seq;
using tl_py::arg_u64_seq;
using tl_py::arg_u8_seq;

// None becomes an empty optional, while 0 stays a set value. The difference matters for the column
// options: random_slope_feature_idx=0 asks for a slope on the first column of x, and None asks for
// no slope at all.
std::optional<std::uint64_t> arg_opt_u64(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_u64(obj, name);
}

// As above, 0.0 counts as given: obs_sigma_prior_m=0.0 passes the has_value tests in compose,
// where a plain truth test on the number would treat it as missing.
std::optional<double> arg_opt_f64(py::handle obj, const char* name) {
  if (obj.is_none()) return std::nullopt;
  return tl_py::arg_f64(obj, name);
}

// None and an empty sequence both give an empty vector, so a caller cannot tell them apart. For
// the study labels both mean that the default names are used.
std::vector<std::string> arg_opt_str_seq(py::handle obj, const char* name) {
  if (obj.is_none()) return {};
  // This object must stay in scope for the whole loop: PySequence_Fast_GET_ITEM returns borrowed
  // references, which are kept alive by the sequence that fast owns.
  py::object fast = tl_py::arg_fast_seq(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Each item goes through arg_str under the name of the whole argument, so a wrong item is
    // reported against that argument. The strings are owned by the vector and do not depend on the
    // Python objects afterwards.
    out.push_back(tl_py::arg_str(py::handle(PySequence_Fast_GET_ITEM(fast.ptr(), i)), name));
  }
  return out;
}

}  // namespace

TL_PY_BORROW_MODEL(PyLmmMarginalModel, LmmMarginalModel)
TL_PY_BORROW_MODEL(PyComposedGlmModel, ComposedGlmModel)
TL_PY_MODEL_OPS(ComposedGlmModel, ComposedGlmModel)

// The mixed model's maximum-likelihood fits go through its own entry points, which check
// that no variance component is left at zero when the likelihood is lower away from it.
namespace tl_py {

// Each member turns the argument order around: the shared model code passes the estimator first,
// the lmm functions take the model first. A failed fit travels back as an error in a Result. The
// member names and signatures are what the TL_PY_MODEL_KIND line below hands to the shared
// bindings, so they cannot be changed here alone.
struct LmmFits {
  static tl_core::Result<tl_core::FitResult> fit(const Estimator& mle, const LmmMarginalModel& m) {
    return tl_inference::lmm::fit(m, mle);
  }
  static tl_core::Result<tl_core::FitResult> fit_from(const Estimator& mle, const LmmMarginalModel& m,
                                                      std::span<const double> init) {
    return tl_inference::lmm::fit(m, mle, init);
  }
  // An unset init selects the overload without a starting point, which is different from passing
  // an empty span. When init is set, the span only borrows the caller's vector, which the
  // reference keeps valid for the length of the call.
  static tl_core::Result<tl_inference::optimizer::OptimizationResult> fit_minimum(
      const Estimator& mle, const LmmMarginalModel& m, const std::optional<std::vector<double>>& init) {
    return init ? tl_inference::lmm::fit_minimum(m, mle, std::span<const double>(*init))
                : tl_inference::lmm::fit_minimum(m, mle);
  }
  // Fits models[k] for each k through the same lmm::fit as a single fit, so a batch gets the same
  // treatment of variance components. The lambda may run on several threads at once; it only reads
  // models and mle and keeps its result local.
  static FitOutcomes fit_batch(const Estimator& mle, std::span<const LmmMarginalModel> models) {
    return tl_support::pool::parallel_map_each(models.size(), [&](std::size_t k) -> tl_core::Result<BoxedFitResult> {
      auto r = tl_inference::lmm::fit(models[k], mle);
      // The error has to be rewrapped because the lambda returns a Result of BoxedFitResult while
      // r is a Result of FitResult. Returning it, and not throwing, ties the failure to model k
      // and lets the other fits go on.
      if (!r) return tl_core::fail(std::move(r).error());
      return box_fit_result(std::move(*r));
    });
  }
};

}  // namespace tl_py

// Names LmmFits as the fitting route for this model. ComposedGlmModel above is registered without
// such a struct, so a change to LmmFits does not reach it.
TL_PY_MODEL_KIND(LmmMarginalModel, LmmMarginalModel, ::tl_py::LmmFits)

// ---- meta-analysis -----------------------------------------------------------------------

namespace {

using tl_inference::meta_analysis::MetaAnalysisResult;
using tl_inference::meta_analysis::StudyEffect;

// Pairs the inputs by position. The caller must have checked that ses is as long as estimates,
// because ses[i] is read without a bounds check. Labels may be shorter: with three estimates and
// the labels ["A"], the studies are named "A", "Study 2" and "Study 3". Labels beyond the number
// of estimates are not read.
std::vector<StudyEffect> build_study_effects(const std::vector<double>& estimates, const std::vector<double>& ses,
                                             const std::vector<std::string>& labels) {
  std::vector<StudyEffect> studies;
  studies.reserve(estimates.size());
  for (std::size_t i = 0; i < estimates.size(); ++i) {
    studies.push_back(
        StudyEffect{i < labels.size() ? labels[i] : "Study " + std::to_string(i + 1), estimates[i], ses[i]});
  }
  return studies;
}

// Registers one meta-analysis function under the given name. Both entries share the argument
// handling and differ just in fn, which takes the studies and the confidence level and returns a
// Result. The lambda captures fn by value because Python calls it long after def_meta has
// returned.
template <class Fn>
void def_meta(py::module_& m, const char* name, const char* sig, const char* body, Fn fn) {
  m.def(
      name,
      [fn](py::object estimates, py::object standard_errors, py::object labels, py::object conf_level) {
        // The arguments arrive as plain Python objects and are converted here one by one, so the
        // first bad one in this order decides which error the user sees.
        const std::vector<double> est = tl_py::arg_f64_seq(estimates, "estimates");
        const std::vector<double> ses = tl_py::arg_f64_seq(standard_errors, "standard_errors");
        const std::vector<std::string> lab = arg_opt_str_seq(labels, "labels");
        const double cl = tl_py::arg_f64(conf_level, "conf_level");
        // This must come before build_study_effects, which indexes standard_errors by the
        // positions of estimates. Two empty lists pass the test and reach fn as an empty set of
        // studies.
        if (est.size() != ses.size()) throw py::value_error("estimates and standard_errors must have same length");
        const MetaAnalysisResult r = tl_py::unwrap(fn(build_study_effects(est, ses, lab), cl));
        return tl_py::record_dict(r);
      },
      py::arg("estimates"), py::arg("standard_errors"), py::kw_only(), py::arg("labels") = py::none(),
      py::arg("conf_level") = 0.95, doc(sig, body).c_str());
}

}  // namespace

// The function pointer fixes the model: the common effect is the mean of the estimates weighted by
// 1/se². For example, standard errors 1 and 2 give weights 1 and 0.25, so the first study counts
// four times as much.
TL_PY_ENTRY(meta_fixed, EightSchoolsModel) {
  def_meta(m, "meta_fixed", "meta_fixed(estimates, standard_errors, *, labels=None, conf_level=0.95)",
           "Fixed-effects meta-analysis (inverse-variance method).", &tl_inference::meta_analysis::meta_fixed);
}

// Same arguments and same result type as meta_fixed. The DerSimonian–Laird method adds an
// estimated between-study variance to each se² before inverting it, which draws the weights of the
// studies closer together.
TL_PY_ENTRY(meta_random, meta_fixed) {
  def_meta(m, "meta_random", "meta_random(estimates, standard_errors, *, labels=None, conf_level=0.95)",
           "Random-effects meta-analysis (DerSimonian–Laird method).", &tl_inference::meta_analysis::meta_random);
}

// ---- LmmMarginalModel --------------------------------------------------------------------

TL_PY_ENTRY(LmmMarginalModel, ComposedGlmModel) {
  tl_py::class_<PyLmmMarginalModel> cls(
      m, "LmmMarginalModel",
      doc("LmmMarginalModel(x, y, *, include_intercept=True, group_idx, n_groups=None, random_slope_feature_idx=None, "
          "use_reml=False)",
          "Python wrapper for `LmmMarginalModel` (Gaussian mixed model, marginal likelihood).\n\nLinear mixed model y "
          "= Xβ + Zb + ε with a random intercept per group (`group_idx`, 0-based labels; `n_groups` defaults to the "
          "largest label + 1) and, with `random_slope_feature_idx`, an independent random slope on that column of `x`. "
          "Parameters: the coefficients (\"intercept\", \"beta{}\"), \"log_sigma_y\" (residual SD), \"log_tau_alpha\" "
          "(random-intercept SD) and \"log_tau_u_beta{}\" (random-slope SD), SDs on the log scale. `use_reml` selects "
          "the restricted likelihood. The NLL leaves out ½·n·log 2π.")
          .c_str());
  // group_idx is keyword-only and has no default, so Python itself rejects a call without it. It
  // can follow include_intercept, which has a default, because keyword-only parameters need no
  // such ordering.
  cls.def(
      py::init([](py::object x, py::object y, py::object include_intercept, py::object group_idx, py::object n_groups,
                  py::object random_slope_feature_idx, py::object use_reml) {
        // Kept as a named local because create receives only a view of it, and the matrix has to
        // be alive while create reads that view.
        const auto xm = tl_py::arg_matrix(x, "x");
        auto yv = tl_py::arg_f64_seq(y, "y");
        const bool ic = tl_py::arg_bool(include_intercept, "include_intercept");
        auto groups = arg_u64_seq(group_idx, "group_idx");
        const std::optional<std::uint64_t> ng = arg_opt_u64(n_groups, "n_groups");
        const std::optional<std::uint64_t> slope = arg_opt_u64(random_slope_feature_idx, "random_slope_feature_idx");
        const bool reml = tl_py::arg_bool(use_reml, "use_reml");
        // Has to be worked out before create is called, since groups is moved away in that call.
        // Labels 0, 2, 1 without n_groups give 3; an explicit n_groups is handed on as given,
        // which allows for groups that have no row in the data.
        const std::uint64_t count = ng ? *ng : tl_inference::groups::count_from_indices(groups);
        auto model =
            tl_py::unwrap(LmmMarginalModel::create(xm.view(), std::move(yv), ic, std::move(groups), count, slope));
        // REML is a switch on the finished model and not an argument of create, so it is set after
        // the unwrap and before the model is moved into the wrapper. is_reml reads the same switch
        // back.
        model.set_reml(reml);
        return PyLmmMarginalModel{std::move(model)};
      }),
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true, py::arg("group_idx"),
      py::arg("n_groups") = py::none(), py::arg("random_slope_feature_idx") = py::none(), py::arg("use_reml") = false,
      doc("__init__(self, x, y, *, include_intercept=True, group_idx, n_groups=None, "
          "random_slope_feature_idx=None, use_reml=False)")
          .c_str());
  cls.def(
      "is_reml", [](const PyLmmMarginalModel& s) { return s.model.is_reml(); },
      doc("is_reml($self)", "Returns `true` if REML estimation is enabled.").c_str());
  // Adds the methods shared with the other models. The composed model below makes the same call,
  // so a method added there shows up on both classes.
  tl_py::def_model_methods(cls);
}

// ---- ComposedGlmModel ----------------------------------------------------------------------

namespace {

enum class Family { Linear, Poisson, Logistic };

// The keyword options shared by the three constructors.
struct ComposedOptions {
  // These initial values are not what a Python caller gets by default: read_options overwrites
  // every field except the two obs_sigma ones. The effective defaults are the py::arg values of
  // the three constructors, repeated in their signature texts, so a change of default has to be
  // made in those places too.
  bool include_intercept = true;
  std::optional<std::vector<std::uint64_t>> group_idx;
  std::optional<std::uint64_t> n_groups;
  double coef_prior_mu = 0.0;
  double coef_prior_sigma = 10.0;
  bool penalize_intercept = false;
  // The two prior fields stay empty for the Poisson and logistic models, which have no observation
  // sigma. Only linear_regression fills them, after read_options has returned.
  std::optional<double> obs_sigma_prior_m;
  std::optional<double> obs_sigma_prior_s;
  bool random_intercept_non_centered = false;
  std::optional<std::uint64_t> random_slope_feature_idx;
  bool random_slope_non_centered = false;
  std::optional<std::uint64_t> correlated_feature_idx;
  double lkj_eta = 1.0;
};

// The fixed sequence of builder steps the keyword options stand for.
PyComposedGlmModel compose(tl_core::Result<ModelBuilder> start, ComposedOptions o, bool linear) {
  // Each step consumes the builder and returns a new one inside a Result. If a step is refused,
  // unwrap throws out of compose, and the moved-from b is dropped with the stack frame, so no
  // half-configured builder is used again.
  ModelBuilder b = tl_py::unwrap(std::move(start));
  b = tl_py::unwrap(std::move(b).with_coef_prior(o.coef_prior_mu, o.coef_prior_sigma));
  b = tl_py::unwrap(std::move(b).with_penalize_intercept(o.penalize_intercept));
  if (linear) {
    // The lognormal prior needs both its numbers. Giving only one raises here, since filling in
    // the other silently would change the model; giving neither skips the step and leaves the
    // builder's own treatment of sigma in place.
    if (o.obs_sigma_prior_m.has_value() != o.obs_sigma_prior_s.has_value()) {
      throw py::value_error("obs_sigma_prior_m and obs_sigma_prior_s must be set together");
    }
    if (o.obs_sigma_prior_m) {
      b = tl_py::unwrap(
          std::move(b).with_gaussian_obs_sigma_prior_lognormal(*o.obs_sigma_prior_m, *o.obs_sigma_prior_s));
    }
  }
  // Computed before any branch because the labels may be moved away further down. Labels [0, 2, 1]
  // give 3 groups, or 5 with n_groups=5. Without group_idx the value is 0, and no step below reads
  // it.
  const std::uint64_t groups =
      o.group_idx ? (o.n_groups ? *o.n_groups : tl_inference::groups::count_from_indices(*o.group_idx)) : 0;
  // The correlated option comes first because it sets up the intercept and the slope in one step.
  // It therefore replaces the separate random-intercept and random-slope steps of the next branch
  // and is refused together with their options.
  if (o.correlated_feature_idx) {
    if (o.random_slope_feature_idx || o.random_slope_non_centered || o.random_intercept_non_centered) {
      throw py::value_error(
          "correlated_feature_idx cannot be combined with random_slope_feature_idx or non-centered toggles");
    }
    // This test guards the dereference of group_idx just below. The last branch raises the same
    // text for an independent slope without groups.
    if (!o.group_idx) throw py::value_error("random slopes / correlated effects require group_idx");
    b = tl_py::unwrap(
        std::move(b).with_correlated_random_intercept_slope(*o.correlated_feature_idx, *o.group_idx, groups));
    // The eta option takes effect only in this branch, as it shapes the prior of the
    // intercept–slope correlation. At the default 1.0 the LKJ density is flat over correlation
    // matrices; larger values favour weak correlation.
    b = tl_py::unwrap(std::move(b).with_correlated_lkj_eta(o.lkj_eta));
  } else if (o.group_idx) {
    // A group_idx on its own is enough to get a random intercept. The labels are passed without a
    // move here because the random-slope step below may still need them.
    b = tl_py::unwrap(std::move(b).with_random_intercept(*o.group_idx, groups));
    // The toggle applies to an effect that is already in the builder, so it follows
    // with_random_intercept. The slope toggle below follows with_random_slope for the same reason.
    if (o.random_intercept_non_centered) b = tl_py::unwrap(std::move(b).with_random_intercept_non_centered(true));
    if (o.random_slope_feature_idx) {
      // The slope always comes on top of the intercept and uses the same labels and group count.
      // This is the last use of the labels, so they can be moved; a step added after this one must
      // not read o.group_idx.
      b = tl_py::unwrap(std::move(b).with_random_slope(*o.random_slope_feature_idx, std::move(*o.group_idx), groups));
      if (o.random_slope_non_centered) b = tl_py::unwrap(std::move(b).with_random_slope_non_centered(true));
    }
  } else if (o.random_slope_feature_idx) {
    // A slope per group has no meaning without groups, so the request is refused here and not
    // dropped. An x column given without group_idx always ends in this error or the one in the
    // correlated branch.
    throw py::value_error("random slopes / correlated effects require group_idx");
  }
  // The build step can fail as well, even when each option was accepted on its own, and is
  // unwrapped like the others.
  return PyComposedGlmModel{tl_py::unwrap(std::move(b).build())};
}

// Reads the options common to all three constructors, so they convert and report them alike. It
// checks each argument by itself; rules between options are left to require_group_idx and compose.
ComposedOptions read_options(py::object include_intercept, py::object group_idx, py::object n_groups,
                             py::object coef_prior_mu, py::object coef_prior_sigma, py::object penalize_intercept,
                             py::object random_intercept_non_centered, py::object random_slope_feature_idx,
                             py::object random_slope_non_centered, py::object correlated_feature_idx,
                             py::object lkj_eta) {
  ComposedOptions o;
  o.include_intercept = tl_py::arg_bool(include_intercept, "include_intercept");
  o.group_idx = arg_opt_u64_seq(group_idx, "group_idx");
  o.n_groups = arg_opt_u64(n_groups, "n_groups");
  o.coef_prior_mu = tl_py::arg_f64(coef_prior_mu, "coef_prior_mu");
  o.coef_prior_sigma = tl_py::arg_f64(coef_prior_sigma, "coef_prior_sigma");
  o.penalize_intercept = tl_py::arg_bool(penalize_intercept, "penalize_intercept");
  o.random_intercept_non_centered = tl_py::arg_bool(random_intercept_non_centered, "random_intercept_non_centered");
  o.random_slope_feature_idx = arg_opt_u64(random_slope_feature_idx, "random_slope_feature_idx");
  o.random_slope_non_centered = tl_py::arg_bool(random_slope_non_centered, "random_slope_non_centered");
  o.correlated_feature_idx = arg_opt_u64(correlated_feature_idx, "correlated_feature_idx");
  o.lkj_eta = tl_py::arg_f64(lkj_eta, "lkj_eta");
  return o;
}

// Compose looks at n_groups only when group_idx is present, so without this test a lone n_groups
// would have no effect and the user would get an ungrouped model without notice. Each of the three
// constructors calls it before the builder starts.
void require_group_idx(const ComposedOptions& o) {
  if (o.n_groups && !o.group_idx) throw py::value_error("n_groups requires group_idx");
}

}  // namespace

TL_PY_ENTRY(ComposedGlmModel, mack_chain_ladder) {
  tl_py::class_<PyComposedGlmModel> cls(
      m, "ComposedGlmModel",
      "Python wrapper for `ComposedGlmModel` built via `ModelBuilder`.\n\nA hierarchical GLM composed by the model "
      "builder (fixed effects, random intercepts and slopes per group, centred or non-centred); fitted and sampled "
      "like any model. Its negative log density leaves out the normalising constants (no 2π, no log-factorials).");
  // The class gets its instances from static functions, one per likelihood. Each one converts x
  // and y to the types its builder expects, gathers the options and leaves the rest to compose.
  cls.def_static(
      "linear_regression",
      [](py::object x, py::object y, py::object include_intercept, py::object group_idx, py::object n_groups,
         py::object coef_prior_mu, py::object coef_prior_sigma, py::object penalize_intercept,
         py::object obs_sigma_prior_m, py::object obs_sigma_prior_s, py::object random_intercept_non_centered,
         py::object random_slope_feature_idx, py::object random_slope_non_centered, py::object correlated_feature_idx,
         py::object lkj_eta) {
        const auto xm = tl_py::arg_matrix(x, "x");
        auto yv = tl_py::arg_f64_seq(y, "y");
        ComposedOptions o = read_options(include_intercept, group_idx, n_groups, coef_prior_mu, coef_prior_sigma,
                                         penalize_intercept, random_intercept_non_centered, random_slope_feature_idx,
                                         random_slope_non_centered, correlated_feature_idx, lkj_eta);
        o.obs_sigma_prior_m = arg_opt_f64(obs_sigma_prior_m, "obs_sigma_prior_m");
        o.obs_sigma_prior_s = arg_opt_f64(obs_sigma_prior_s, "obs_sigma_prior_s");
        require_group_idx(o);
        // Read into a local first because the next statement both uses the flag and moves o, and
        // C++ does not fix the order in which function arguments are evaluated.
        const bool ic = o.include_intercept;
        // The final true lets compose look at the sigma prior. An error in the data is carried in
        // the Result that linear_regression returns and is raised by the first unwrap in compose.
        return compose(ModelBuilder::linear_regression(xm.view(), std::move(yv), ic), std::move(o), true);
      },
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true, py::arg("group_idx") = py::none(),
      py::arg("n_groups") = py::none(), py::arg("coef_prior_mu") = 0.0, py::arg("coef_prior_sigma") = 10.0,
      py::arg("penalize_intercept") = false, py::arg("obs_sigma_prior_m") = py::none(),
      py::arg("obs_sigma_prior_s") = py::none(), py::arg("random_intercept_non_centered") = false,
      py::arg("random_slope_feature_idx") = py::none(), py::arg("random_slope_non_centered") = false,
      py::arg("correlated_feature_idx") = py::none(), py::arg("lkj_eta") = 1.0,
      doc("linear_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, coef_prior_mu=0.0, "
          "coef_prior_sigma=10.0, penalize_intercept=False, obs_sigma_prior_m=None, obs_sigma_prior_s=None, "
          "random_intercept_non_centered=False, random_slope_feature_idx=None, random_slope_non_centered=False, "
          "correlated_feature_idx=None, lkj_eta=1.0)",
          "Build a composed Gaussian linear regression model (optionally with inferred sigma_y).")
          .c_str());
  cls.def_static(
      "poisson_regression",
      [](py::object x, py::object y, py::object include_intercept, py::object offset, py::object group_idx,
         py::object n_groups, py::object coef_prior_mu, py::object coef_prior_sigma, py::object penalize_intercept,
         py::object random_intercept_non_centered, py::object random_slope_feature_idx,
         py::object random_slope_non_centered, py::object correlated_feature_idx, py::object lkj_eta) {
        const auto xm = tl_py::arg_matrix(x, "x");
        // Counts are read as unsigned 64-bit integers, not as floats as in the linear model.
        auto yv = arg_u64_seq(y, "y");
        // None leaves the offset unset. With the log link an offset is added to the linear
        // predictor, so an offset of log(2) doubles the expected count of that row.
        auto off = tl_py::arg_opt_f64_seq(offset, "offset");
        ComposedOptions o = read_options(include_intercept, group_idx, n_groups, coef_prior_mu, coef_prior_sigma,
                                         penalize_intercept, random_intercept_non_centered, random_slope_feature_idx,
                                         random_slope_non_centered, correlated_feature_idx, lkj_eta);
        require_group_idx(o);
        const bool ic = o.include_intercept;
        return compose(ModelBuilder::poisson_regression(xm.view(), std::move(yv), ic, std::move(off)), std::move(o),
                       false);
      },
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true, py::arg("offset") = py::none(),
      py::arg("group_idx") = py::none(), py::arg("n_groups") = py::none(), py::arg("coef_prior_mu") = 0.0,
      py::arg("coef_prior_sigma") = 10.0, py::arg("penalize_intercept") = false,
      py::arg("random_intercept_non_centered") = false, py::arg("random_slope_feature_idx") = py::none(),
      py::arg("random_slope_non_centered") = false, py::arg("correlated_feature_idx") = py::none(),
      py::arg("lkj_eta") = 1.0,
      doc("poisson_regression(x, y, *, include_intercept=True, offset=None, group_idx=None, n_groups=None, "
          "coef_prior_mu=0.0, coef_prior_sigma=10.0, penalize_intercept=False, random_intercept_non_centered=False, "
          "random_slope_feature_idx=None, random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0)",
          "Build a composed Poisson regression model (log link) with optional offset.")
          .c_str());
  cls.def_static(
      "logistic_regression",
      [](py::object x, py::object y, py::object include_intercept, py::object group_idx, py::object n_groups,
         py::object coef_prior_mu, py::object coef_prior_sigma, py::object penalize_intercept,
         py::object random_intercept_non_centered, py::object random_slope_feature_idx,
         py::object random_slope_non_centered, py::object correlated_feature_idx, py::object lkj_eta) {
        const auto xm = tl_py::arg_matrix(x, "x");
        // Outcomes are read as 8-bit integers, the type the logistic builder takes.
        auto yv = arg_u8_seq(y, "y");
        ComposedOptions o = read_options(include_intercept, group_idx, n_groups, coef_prior_mu, coef_prior_sigma,
                                         penalize_intercept, random_intercept_non_centered, random_slope_feature_idx,
                                         random_slope_non_centered, correlated_feature_idx, lkj_eta);
        require_group_idx(o);
        const bool ic = o.include_intercept;
        return compose(ModelBuilder::logistic_regression(xm.view(), std::move(yv), ic), std::move(o), false);
      },
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true, py::arg("group_idx") = py::none(),
      py::arg("n_groups") = py::none(), py::arg("coef_prior_mu") = 0.0, py::arg("coef_prior_sigma") = 10.0,
      py::arg("penalize_intercept") = false, py::arg("random_intercept_non_centered") = false,
      py::arg("random_slope_feature_idx") = py::none(), py::arg("random_slope_non_centered") = false,
      py::arg("correlated_feature_idx") = py::none(), py::arg("lkj_eta") = 1.0,
      doc("logistic_regression(x, y, *, include_intercept=True, group_idx=None, n_groups=None, coef_prior_mu=0.0, "
          "coef_prior_sigma=10.0, penalize_intercept=False, random_intercept_non_centered=False, "
          "random_slope_feature_idx=None, random_slope_non_centered=False, correlated_feature_idx=None, lkj_eta=1.0)",
          "Build a composed logistic regression model (Bernoulli-logit).")
          .c_str());
  tl_py::def_model_methods(cls);
}
