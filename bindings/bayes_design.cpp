// The twelve text-in, text-out functions of the Bayesian trial designs. Each argument must be a
// str (read in place as UTF-8); documents are read in parameter order before anything runs.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "workflows/bayes_design/design.hpp"

namespace py = pybind11;
namespace bd = tl_inference::bayes_design;

namespace {

// The UTF-8 text of a str; TypeError naming the argument for anything else. A str without a
// UTF-8 form raises the interpreter's own encoding error.
std::string_view text_arg(const py::object& obj, const char* name) {
  // Accepts str and its subclasses. Bytes are refused even if they hold valid UTF-8, since
  // PyUnicode_AsUTF8AndSize works only on str objects.
  if (!PyUnicode_Check(obj.ptr()))
    tl_py::raise_type_error(std::string("argument '") + name + "': '" + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'str'");
  Py_ssize_t len = 0;
  // The buffer is cached inside the str object and owned by it, so the returned view is valid only
  // while that object lives. The callers satisfy this by holding their arguments as py::object
  // parameters until the lambda returns. The length comes from the interpreter, so an embedded
  // zero character does not cut the text short.
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  if (!data) throw py::error_already_set();
  return {data, static_cast<std::size_t>(len)};
}

// T appears only in the return type, so callers must name it. Whatever read_document rejects
// becomes a ValueError starting with "Invalid JSON: ". The message does not say which argument was
// at fault, so with several documents the order of the read calls decides which error is seen.
template <class T>
T read(std::string_view text) {
  auto r = bd::read_document<T>(text);
  if (!r) throw py::value_error("Invalid JSON: " + r.error().message());
  return std::move(*r);
}

// Counterpart of read for results: unwrap takes the value out of the Result, and a failed Result
// has to leave by exception there, since write_document needs a value. T is deduced from what the
// operation returns, so the registrations name only their input types.
template <class T>
py::str write(tl_core::Result<T>&& r) {
  return py::str(bd::write_document(tl_py::unwrap(std::move(r))));
}

// Spec and Observed are given explicitly at the registration, while Op is deduced from the
// function passed. The lambda captures `op` by value because it is called long after def2 has
// returned. The name and the temporary docstring need not outlive m.def, as pybind11 keeps its own
// copies.
template <class Spec, class Observed, class Op>
void def2(py::module_& m, const char* name, const char* body, Op op) {
  m.def(
      name,
      [op](py::object spec_json, py::object observed_json) {
        // Both arguments are type-checked before either is parsed. With a malformed spec and an
        // int as `observed_json`, the caller gets the TypeError for `observed_json`, not the
        // ValueError for the spec.
        const std::string_view spec_text = text_arg(spec_json, "spec_json");
        const std::string_view observed_text = text_arg(observed_json, "observed_json");
        const Spec spec = read<Spec>(spec_text);
        const Observed observed = read<Observed>(observed_text);
        return write(op(spec, observed));
      },
      py::arg("spec_json"), py::arg("observed_json"),
      tl_py::doc(std::string(name) + "(spec_json, observed_json)", body).c_str());
}

// One-document form, for operations that depend on the design alone. With a single argument there
// is no order to keep between type check and parsing, so the two are nested in one expression.
template <class Spec, class Op>
void def1(py::module_& m, const char* name, const char* body, Op op) {
  m.def(
      name,
      [op](py::object spec_json) {
        const Spec spec = read<Spec>(text_arg(spec_json, "spec_json"));
        return write(op(spec));
      },
      py::arg("spec_json"), tl_py::doc(std::string(name) + "(spec_json)", body).c_str());
}

// Three-document form, with the same two phases as def2: the three type checks, then the three
// parses in parameter order. If both the spec and the campaign are malformed, the spec's error is
// the one raised. The template arguments must follow the order in which `op` takes its parameters.
template <class Spec, class Observed, class Campaign, class Op>
void def3(py::module_& m, const char* name, const char* body, Op op) {
  m.def(
      name,
      [op](py::object spec_json, py::object observed_json, py::object campaign_json) {
        const std::string_view spec_text = text_arg(spec_json, "spec_json");
        const std::string_view observed_text = text_arg(observed_json, "observed_json");
        const std::string_view campaign_text = text_arg(campaign_json, "campaign_json");
        const Spec spec = read<Spec>(spec_text);
        const Observed observed = read<Observed>(observed_text);
        const Campaign campaign = read<Campaign>(campaign_text);
        return write(op(spec, observed, campaign));
      },
      py::arg("spec_json"), py::arg("observed_json"), py::arg("campaign_json"),
      tl_py::doc(std::string(name) + "(spec_json, observed_json, campaign_json)", body).c_str());
}

// Takes a report document back in as JSON and returns the rendered text as it is. It does not go
// through write, which would pass the Markdown to the document writer instead of returning it
// directly.
template <class Report, class Render>
void def_markdown(py::module_& m, const char* name, const char* body, Render render) {
  m.def(
      name,
      [render](py::object report_json) {
        const Report report = read<Report>(text_arg(report_json, "report_json"));
        return py::str(tl_py::unwrap(render(report)));
      },
      py::arg("report_json"), tl_py::doc(std::string(name) + "(report_json)", body).c_str());
}

}  // namespace

// The operation's result type is not named here; write deduces it, so a different return type
// needs no change at this registration as long as write_document supports it.
TL_PY_ENTRY(beta_binomial_design_analyze_json, profile_ci_py) {
  def2<bd::BetaBinomialDesignSpec, bd::BetaBinomialObservedData>(
      m, "beta_binomial_design_analyze_json",
      "The conjugate beta-binomial analysis of a two-arm design document (`spec_json`) at one look (`observed_json`: "
      "look_id and the successes per arm): posterior parameters, the posterior probabilities of the decision rules, "
      "the credible interval and the decision. Returns the analysis document as JSON text.",
      bd::analyze_beta_binomial_design);
}

// Takes no observed data: the scenarios to simulate are part of the design document itself, which
// is why the one-document form is enough.
TL_PY_ENTRY(beta_binomial_design_operating_characteristics_json, beta_binomial_design_analyze_json) {
  def1<bd::BetaBinomialDesignSpec>(
      m, "beta_binomial_design_operating_characteristics_json",
      "The operating characteristics of a beta-binomial design by simulation: for each scenario of the design's "
      "`simulation` section, the probabilities of stopping for success and for futility at each look and the expected "
      "sample size, from `n_replicates` trials with the design's seed (replicate r uses seed + r). Returns JSON text.",
      bd::beta_binomial_operating_characteristics);
}

// Reads the same two document types as the analysis entry, so one pair of texts can be passed to
// both.
TL_PY_ENTRY(beta_binomial_design_posterior_predictive_json, beta_binomial_design_operating_characteristics_json) {
  def2<bd::BetaBinomialDesignSpec, bd::BetaBinomialObservedData>(
      m, "beta_binomial_design_posterior_predictive_json",
      "The posterior predictive probability of success at the later looks of a beta-binomial design, given the data at "
      "one look (`observed_json`). Returns JSON text.",
      bd::beta_binomial_posterior_predictive);
}

// The campaign is a separate document, so the same design and look can be rerun under other priors
// without editing the spec.
TL_PY_ENTRY(beta_binomial_design_prior_sensitivity_json, beta_binomial_design_posterior_predictive_json) {
  def3<bd::BetaBinomialDesignSpec, bd::BetaBinomialObservedData, bd::BetaBinomialPriorSensitivityCampaign>(
      m, "beta_binomial_design_prior_sensitivity_json",
      "The analysis of one look repeated under each prior variant of a sensitivity campaign (`campaign_json`, schema "
      "\"talvoris_beta_binomial_prior_sensitivity_campaign_v0\"). Returns JSON text.",
      bd::beta_binomial_prior_sensitivity);
}

// Same three inputs as the prior-sensitivity entry; only the operation differs. The JSON it
// returns is what the Markdown entry below parses, so the report type has to survive being written
// and read back.
TL_PY_ENTRY(beta_binomial_design_report_json, beta_binomial_design_prior_sensitivity_json) {
  def3<bd::BetaBinomialDesignSpec, bd::BetaBinomialObservedData, bd::BetaBinomialPriorSensitivityCampaign>(
      m, "beta_binomial_design_report_json",
      "The design report of a beta-binomial design: the analysis at a look, the operating characteristics, the "
      "posterior predictive forecast and the prior-sensitivity campaign in one document. Returns JSON text.",
      bd::beta_binomial_design_report);
}

// The template argument must be the report type that the JSON report entry writes, since the text
// is parsed into it before rendering. Rendering repeats no analysis: it gets only the parsed
// report, neither the spec nor the observed data.
TL_PY_ENTRY(beta_binomial_design_report_markdown, beta_binomial_design_report_json) {
  def_markdown<bd::BetaBinomialDesignReport>(
      m, "beta_binomial_design_report_markdown",
      "The Markdown form of a beta-binomial design report (`report_json` from `beta_binomial_design_report_json`).",
      bd::render_beta_binomial_design_report_markdown);
}

// From here the six operations repeat for the normal-normal design with their own document types,
// through the same def helpers. A change to argument checks or error prefixes in those helpers
// therefore affects both families.
TL_PY_ENTRY(normal_normal_design_analyze_json, beta_binomial_design_report_markdown) {
  def2<bd::NormalNormalDesignSpec, bd::NormalNormalObservedData>(
      m, "normal_normal_design_analyze_json",
      "The conjugate normal-normal analysis of a two-arm design document with a continuous endpoint (`spec_json`) at "
      "one look (`observed_json`: look_id and the observed means per arm): posterior of the treatment effect, the "
      "decision rules' probabilities and the decision. Returns JSON text.",
      bd::analyze_normal_normal_design);
}

TL_PY_ENTRY(normal_normal_design_operating_characteristics_json, normal_normal_design_analyze_json) {
  def1<bd::NormalNormalDesignSpec>(m, "normal_normal_design_operating_characteristics_json",
                                   "The operating characteristics of a normal-normal design by simulation over the "
                                   "design's scenarios (replicate r uses seed + r). Returns JSON text.",
                                   bd::normal_normal_operating_characteristics);
}

// The observed document is parsed as NormalNormalObservedData, so the text given to the
// normal-normal analysis fits here, while the beta-binomial one is a different type.
TL_PY_ENTRY(normal_normal_design_posterior_predictive_json, normal_normal_design_operating_characteristics_json) {
  def2<bd::NormalNormalDesignSpec, bd::NormalNormalObservedData>(
      m, "normal_normal_design_posterior_predictive_json",
      "The posterior predictive probability of success at the later looks of a normal-normal design, given the data at "
      "one look. Returns JSON text.",
      bd::normal_normal_posterior_predictive);
}

// Uses its own campaign type, so a campaign document is tied to one design family and is not
// shared with the beta-binomial entry.
TL_PY_ENTRY(normal_normal_design_prior_sensitivity_json, normal_normal_design_posterior_predictive_json) {
  def3<bd::NormalNormalDesignSpec, bd::NormalNormalObservedData, bd::NormalNormalPriorSensitivityCampaign>(
      m, "normal_normal_design_prior_sensitivity_json",
      "The analysis of one look of a normal-normal design under each prior variant of a sensitivity campaign. Returns "
      "JSON text.",
      bd::normal_normal_prior_sensitivity);
}

// Needs the campaign even though it also covers the analysis and the forecast, because def3
// requires all three arguments and gives none a default.
TL_PY_ENTRY(normal_normal_design_report_json, normal_normal_design_prior_sensitivity_json) {
  def3<bd::NormalNormalDesignSpec, bd::NormalNormalObservedData, bd::NormalNormalPriorSensitivityCampaign>(
      m, "normal_normal_design_report_json",
      "The design report of a normal-normal design: analysis, operating characteristics, posterior predictive forecast "
      "and prior sensitivity in one document. Returns JSON text.",
      bd::normal_normal_design_report);
}

// Last link of the chain in this family: pass it the text from the JSON report entry unchanged.
// Text that cannot be read as a NormalNormalDesignReport raises the "Invalid JSON: " ValueError
// before the renderer runs.
TL_PY_ENTRY(normal_normal_design_report_markdown, normal_normal_design_report_json) {
  def_markdown<bd::NormalNormalDesignReport>(
      m, "normal_normal_design_report_markdown",
      "The Markdown form of a normal-normal design report (`report_json` from `normal_normal_design_report_json`).",
      bd::render_normal_normal_design_report_markdown);
}
