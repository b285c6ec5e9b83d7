// The campaign report chain: digest, brief, family report, family matrix, portfolio and
// portfolio stability, each as JSON text and as a Markdown page; and the two solver-parity
// reports as Markdown pages, condensed into digests with pages of their own.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "helpers/report_documents.hpp"
#include "workflows/measurement_combine/campaign_parity.hpp"
#include "workflows/measurement_combine/campaign_report.hpp"
#include "workflows/measurement_combine/report/campaign_brief.hpp"
#include "workflows/measurement_combine/report/campaign_digest.hpp"
#include "workflows/measurement_combine/report/campaign_parity_digest.hpp"
#include "workflows/measurement_combine/report/family_matrix.hpp"
#include "workflows/measurement_combine/report/family_report.hpp"
#include "workflows/measurement_combine/report/portfolio.hpp"
#include "workflows/measurement_combine/report/portfolio_stability.hpp"
#include "workflows/measurement_combine/report/scenario_parity_digest.hpp"
#include "workflows/measurement_combine/scenario_parity.hpp"

namespace py = pybind11;
namespace mc = tl_inference::measurement_combine;

namespace {

// One text argument read into a document; `run` builds or renders and returns the text.
template <class Reader, class Run>
void def_single(py::module_& m, const char* name, const char* arg, const char* docstring, Reader reader,
                const char* prefix, Run run) {
  // pybind11 copies the name and docstring at registration, so the temporary behind c_str() may
  // vanish afterwards. The lambda, however, keeps prefix and arg as bare pointers and uses them on
  // later calls, so they must point to text that lives as long as the module, as the string
  // literals used below do.
  m.def(
      name,
      [reader, prefix, run, arg](py::object value) {
        // text is a view that owns no characters. It is used up within this call, while value
        // still holds the Python object; it must not be stored beyond that.
        const std::string_view text = tl_py::arg_str_view(value, arg, tl_py::Utf8Failure::unchanged);
        const auto doc = tl_py::read_document_or_raise(text, reader, prefix);
        // run has to return a result that unwrap can open and that holds text. The Markdown
        // renderers fit as they are, while builders that return a document are wrapped in as_json
        // first.
        return py::str(tl_py::unwrap(run(doc)));
      },
      py::arg(arg), tl_py::doc(std::string(name) + "(" + arg + ")", docstring).c_str());
}

// A list of (label, text) pairs read into labelled documents before the builder runs.
template <class Reader, class Build>
void def_labeled(py::module_& m, const char* name, const char* arg, const char* docstring, Reader reader,
                 const char* head, Build build) {
  // arg serves twice, as the Python keyword and in the generated signature line of the docstring,
  // so changing it at a call site below changes how Python callers may name the argument.
  m.def(
      name,
      [reader, head, build, arg](py::object value) {
        // Not read again in this function, but not idle: it is handed to arg_labeled_strs to hold
        // the Python objects taken from the list while pairs is in use. It is declared first so
        // that it is destroyed after pairs.
        std::vector<py::object> items;
        const auto pairs = tl_py::arg_labeled_strs(value, arg, items);
        // The whole list is parsed before build sees any of it, so one bad document stops the call
        // with nothing built. Unlike prefix in def_single, head ends without a colon and space,
        // because the helper completes the message.
        const auto docs = tl_py::read_labeled_documents_or_raise(pairs, reader, head);
        return py::str(tl_py::unwrap(build(docs)));
      },
      py::arg(arg), tl_py::doc(std::string(name) + "(" + arg + ")", docstring).c_str());
}

// A builder's document as pretty JSON text.
template <class Build>
auto as_json(Build build) {
  // build is captured by value since the returned lambda outlives this call. The generic parameter
  // lets one wrapper take either a single document or a vector of labelled ones. The return type
  // is spelled out because the two return statements have different types and could not be deduced
  // together.
  return [build](const auto& input) -> tl_core::Result<std::string> {
    auto out = build(input);
    // A builder's failure is passed on unchanged, so the unwrap in def_single or def_labeled
    // treats it just like a renderer's failure.
    if (!out) return std::unexpected(std::move(out).error());
    // to_json_pretty is a free function here, chosen by the document type, so a builder can be
    // wrapped only if its document has such an overload.
    return mc::to_json_pretty(*out);
  };
}

}  // namespace

// The entry named second is the last one in this file, not one above. The chain enters this file
// at the scenario-study parity page, runs to the end, and then comes back here, so the file order
// is not the chain order.
TL_PY_ENTRY(measurement_combine_calibration_campaign_summary_json,
            measurement_combine_solver_parity_calibration_campaign_summary_markdown) {
  // Start of the report chain: it reads the campaign JSON through the digest-source reader instead
  // of the full campaign report reader used by the parity comparison. The lambda names its
  // parameter type, which ties the call to that source type.
  def_single(m, "measurement_combine_calibration_campaign_summary_json", "report_json",
             "Summarize a calibration-campaign artifact into a compact research digest.",
             mc::read_calibration_campaign_digest_source_json, "Invalid calibration-campaign JSON: ",
             as_json([](const mc::MeasurementCombinationCalibrationCampaignDigestSource& report) {
               return mc::summarize_measurement_combination_calibration_campaign(report);
             }));
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_summary_markdown,
            measurement_combine_calibration_campaign_summary_json) {
  // Takes the digest produced by the entry above, not the campaign report itself. The renderer
  // already returns text, so as_json is not needed.
  def_single(m, "measurement_combine_calibration_campaign_summary_markdown", "summary_json",
             "Render a calibration-campaign digest as Markdown.", mc::read_calibration_campaign_digest_json,
             "Invalid calibration-campaign summary JSON: ",
             mc::render_measurement_combination_calibration_campaign_digest_markdown);
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_brief_json,
            measurement_combine_calibration_campaign_summary_markdown) {
  // The first stage that takes many inputs: a list of pairs such as ("a", digest text), ("b",
  // digest text). It reads the digests with the head reader, while the Markdown page above reads
  // the same kind of text with the full digest reader.
  def_labeled(m, "measurement_combine_calibration_campaign_brief_json", "labeled_summary_jsons",
              "Build a comparative brief from multiple calibration-campaign digests.",
              mc::read_calibration_campaign_digest_head_json, "Invalid calibration-campaign summary JSON",
              as_json([](const std::vector<mc::LabeledCampaignDigestHead>& digests) {
                return mc::build_measurement_combination_calibration_campaign_brief(digests);
              }));
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_brief_markdown,
            measurement_combine_calibration_campaign_brief_json) {
  // Uses the same brief reader as the family report below, so one brief text can feed both the
  // page and the next stage.
  def_single(m, "measurement_combine_calibration_campaign_brief_markdown", "brief_json",
             "Render a calibration-campaign brief as Markdown.", mc::read_calibration_campaign_brief_json,
             "Invalid calibration-campaign brief JSON: ",
             mc::render_measurement_combination_calibration_campaign_brief_markdown);
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_family_report_json,
            measurement_combine_calibration_campaign_brief_markdown) {
  // Goes one level up by taking labelled briefs. For example, six campaigns grouped in threes give
  // six digests, then two briefs, then one family report built from a list of two pairs.
  def_labeled(m, "measurement_combine_calibration_campaign_family_report_json", "labeled_brief_jsons",
              "Build a family-level report from multiple calibration-campaign briefs.",
              mc::read_calibration_campaign_brief_json, "Invalid calibration-campaign brief JSON",
              as_json(mc::build_measurement_combination_calibration_campaign_family_report));
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_family_report_markdown,
            measurement_combine_calibration_campaign_family_report_json) {
  // The argument is called report_json, a name other entries here also use for different
  // documents; it is the reader that decides which kind of report is accepted.
  def_single(m, "measurement_combine_calibration_campaign_family_report_markdown", "report_json",
             "Render a calibration-campaign family report as Markdown.",
             mc::read_calibration_campaign_family_report_json, "Invalid calibration-campaign family report JSON: ",
             mc::render_measurement_combination_calibration_campaign_family_report_markdown);
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_family_matrix_json,
            measurement_combine_calibration_campaign_family_report_markdown) {
  // One family report gives one matrix, so this stage takes a single text and no labels. Reader
  // and prefix are those of the Markdown page above.
  def_single(m, "measurement_combine_calibration_campaign_family_matrix_json", "report_json",
             "Build a machine-readable dominance matrix from a family-level report.",
             mc::read_calibration_campaign_family_report_json, "Invalid calibration-campaign family report JSON: ",
             as_json(mc::build_measurement_combination_calibration_campaign_family_matrix));
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_family_matrix_markdown,
            measurement_combine_calibration_campaign_family_matrix_json) {
  // Expects the matrix JSON. A family report passed here goes to the matrix reader, although the
  // matrix was built from it.
  def_single(m, "measurement_combine_calibration_campaign_family_matrix_markdown", "matrix_json",
             "Render a calibration-campaign family matrix as Markdown.",
             mc::read_calibration_campaign_family_matrix_json, "Invalid calibration-campaign family matrix JSON: ",
             mc::render_measurement_combination_calibration_campaign_family_matrix_markdown);
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_portfolio_json,
            measurement_combine_calibration_campaign_family_matrix_markdown) {
  // Takes labelled matrices, so several family reports have to go through the matrix stage one by
  // one before they can be joined into a portfolio.
  def_labeled(m, "measurement_combine_calibration_campaign_portfolio_json", "labeled_matrix_jsons",
              "Build a portfolio-level report from multiple family-matrix artifacts.",
              mc::read_calibration_campaign_family_matrix_json, "Invalid calibration-campaign family matrix JSON",
              as_json(mc::build_measurement_combination_calibration_campaign_portfolio_report));
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_portfolio_markdown,
            measurement_combine_calibration_campaign_portfolio_json) {
  // Shares its reader with the stability stage below, which accepts the same portfolio text as one
  // item of its list.
  def_single(m, "measurement_combine_calibration_campaign_portfolio_markdown", "report_json",
             "Render a calibration-campaign portfolio report as Markdown.",
             mc::read_calibration_campaign_portfolio_json, "Invalid calibration-campaign portfolio JSON: ",
             mc::render_measurement_combination_calibration_campaign_portfolio_markdown);
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_portfolio_stability_json,
            measurement_combine_calibration_campaign_portfolio_markdown) {
  // Last building stage of the chain: it takes labelled portfolios, and its JSON is read back by
  // the Markdown page below.
  def_labeled(m, "measurement_combine_calibration_campaign_portfolio_stability_json", "labeled_portfolio_jsons",
              "Build a stability report from multiple calibration-campaign portfolios.",
              mc::read_calibration_campaign_portfolio_json, "Invalid calibration-campaign portfolio JSON",
              as_json(mc::build_measurement_combination_calibration_campaign_portfolio_stability_report));
}

TL_PY_ENTRY(measurement_combine_calibration_campaign_portfolio_stability_markdown,
            measurement_combine_calibration_campaign_portfolio_stability_json) {
  // The stability report has a reader of its own, so portfolio JSON has to pass through the
  // builder above before it can be shown here.
  def_single(m, "measurement_combine_calibration_campaign_portfolio_stability_markdown", "report_json",
             "Render a calibration-campaign portfolio stability report as Markdown.",
             mc::read_calibration_campaign_portfolio_stability_json,
             "Invalid calibration-campaign portfolio stability JSON: ",
             mc::render_measurement_combination_calibration_campaign_portfolio_stability_markdown);
}

// This is where the chain of entry names crosses over from the calibration bindings: the second
// name is the last entry registered there. An entry added after that one has to be named here
// instead.
TL_PY_ENTRY(measurement_combine_solver_parity_scenario_study_markdown,
            measurement_combine_solver_parity_calibration_campaign_reports_json) {
  // Shows the complete parity report as the comparison returned it, while the digest page further
  // down shows the condensed form.
  def_single(m, "measurement_combine_solver_parity_scenario_study_markdown", "report_json",
             "Render a scenario-study solver parity report as Markdown.",
             mc::read_scenario_study_solver_parity_report_json, "Invalid scenario-study solver parity JSON: ",
             mc::render_measurement_combination_scenario_study_solver_parity_markdown);
}

TL_PY_ENTRY(measurement_combine_solver_parity_calibration_campaign_markdown,
            measurement_combine_solver_parity_scenario_study_markdown) {
  // The campaign counterpart of the page above; the two parity kinds have separate readers and
  // renderers, so their texts are not interchangeable.
  def_single(m, "measurement_combine_solver_parity_calibration_campaign_markdown", "report_json",
             "Render a calibration-campaign solver parity report as Markdown.",
             mc::read_calibration_campaign_solver_parity_report_json,
             "Invalid calibration-campaign solver parity JSON: ",
             mc::render_measurement_combination_calibration_campaign_solver_parity_markdown);
}

TL_PY_ENTRY(measurement_combine_solver_parity_scenario_study_summary_json,
            measurement_combine_solver_parity_calibration_campaign_markdown) {
  // Reads the same parity report as its Markdown page, so the page and the digest can be made from
  // one stored text in either order.
  def_single(m, "measurement_combine_solver_parity_scenario_study_summary_json", "report_json",
             "Summarize a scenario-study solver parity artifact into a compact digest.",
             mc::read_scenario_study_solver_parity_report_json, "Invalid scenario-study solver parity JSON: ",
             as_json(mc::summarize_measurement_combination_scenario_study_solver_parity));
}

TL_PY_ENTRY(measurement_combine_solver_parity_scenario_study_summary_markdown,
            measurement_combine_solver_parity_scenario_study_summary_json) {
  // The keyword here is digest_json, while the campaign digest page uses summary_json for its
  // input. Both names are part of the Python interface, so aligning them would break callers that
  // pass the argument by name.
  def_single(m, "measurement_combine_solver_parity_scenario_study_summary_markdown", "digest_json",
             "Render a scenario-study solver parity digest as Markdown.",
             mc::read_scenario_study_solver_parity_digest_json, "Invalid scenario-study solver parity digest JSON: ",
             mc::render_measurement_combination_scenario_study_solver_parity_digest_markdown);
}

TL_PY_ENTRY(measurement_combine_solver_parity_calibration_campaign_summary_json,
            measurement_combine_solver_parity_scenario_study_summary_markdown) {
  // Condenses the campaign parity report; as_json turns the digest into text that the page below
  // can read back.
  def_single(m, "measurement_combine_solver_parity_calibration_campaign_summary_json", "report_json",
             "Summarize a calibration-campaign solver parity artifact into a compact digest.",
             mc::read_calibration_campaign_solver_parity_report_json,
             "Invalid calibration-campaign solver parity JSON: ",
             as_json(mc::summarize_measurement_combination_calibration_campaign_solver_parity));
}

// The last entry in the file but not in the chain, as the campaign summary entry near the top
// names it as its predecessor.
TL_PY_ENTRY(measurement_combine_solver_parity_calibration_campaign_summary_markdown,
            measurement_combine_solver_parity_calibration_campaign_summary_json) {
  // Takes the digest JSON from the entry above. The prefix says "digest", which sets its error
  // apart from the one raised for a full parity report.
  def_single(m, "measurement_combine_solver_parity_calibration_campaign_summary_markdown", "digest_json",
             "Render a calibration-campaign solver parity digest as Markdown.",
             mc::read_calibration_campaign_solver_parity_digest_json,
             "Invalid calibration-campaign solver parity digest JSON: ",
             mc::render_measurement_combination_calibration_campaign_solver_parity_digest_markdown);
}
