// Unbinned documents: the reader's record rules (the causes beneath the parse message), the
// compilation of every density kind with its checks, and the templates trained from trees.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "inference/unbinned/pdf/argus.hpp"
#include "inference/unbinned/pdf/chebyshev.hpp"
#include "inference/unbinned/pdf/histogram.hpp"
#include "inference/unbinned/pdf/horizontal_morphing_kde.hpp"
#include "inference/unbinned/pdf/kde.hpp"
#include "inference/unbinned/pdf/morphing_histogram.hpp"
#include "inference/unbinned/pdf/morphing_kde.hpp"
#include "inference/unbinned/pdf/product.hpp"
#include "inference/unbinned/pdf/spline.hpp"
#include "inference/unbinned/pdf/voigtian.hpp"
#include "inference/unbinned/spec.hpp"
#include "inference/unbinned/spec_compile.hpp"

namespace {

using tl_unbinned::spec::DataFormat;
using tl_unbinned::spec::parse_unbinned_spec_text;

// These three pieces are concatenated in this order to form a minimal document that reads without
// error. Tests break or replace one piece at a time, so the reported cause belongs to that piece.
const std::string kHead = "schema_version: talvoris_unbinned_spec_v0\n";
const std::string kModel = "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 10]}\n";
// Other tests locate the yield record in this text by its exact spelling and replace its 23
// characters, so a change to that record has to be carried over to them.
const std::string kChannel =
    "channels:\n  - name: SR\n    data: {file: x.parquet}\n    observables: [{name: m, bounds: [0, 1]}]\n"
    "    processes:\n      - name: p\n        pdf: {type: exponential, observable: m, params: [a]}\n"
    "        yield: {type: fixed, value: 5}\n";

// Reduces a parse to one string: the first cause beneath the parse message, or the message itself
// when there are no causes. Success gives "<ok>", so a document accepted by mistake shows up as a
// plain string mismatch.
std::string cause_of(const std::string& text) {
  auto r = parse_unbinned_spec_text(text, "s.yaml");
  if (r) return "<ok>";
  return r.error().causes.empty() ? r.error().message : r.error().causes.front();
}

TEST(UnbinnedSpecReader, RecordRuleCauses) {
  struct Case {
    std::string text, cause;
  };
  // In the second row the model key has no value. It reads as a record without fields, so the
  // complaint is about the missing parameters and not about the type. Variant names are
  // case-sensitive: Gaussian and Parquet are refused where gaussian and parquet are expected.
  const std::vector<Case> cases{
      {kHead + kModel, "missing field `channels`"},
      {kHead + "model:\n" + kChannel, "missing field `parameters`"},
      {kHead + "model:\n  parameters: []\n  parameters: []\n" + kChannel, "duplicate field `parameters`"},
      {kHead + "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0]}\n" + kChannel,
       "invalid length 1, expected an array of length 2"},
      {kHead +
           "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 1], constraint: {type: Gaussian, mean: 0, "
           "sigma: 1}}\n" +
           kChannel,
       "unknown variant `Gaussian`, expected `gaussian`"},
      {kHead +
           "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 1], constraint: {type: gaussian, mean: 0}}\n" +
           kChannel,
       "missing field `sigma`"},
      {kHead + kModel +
           "channels:\n  - name: SR\n    data: {file: x, format: Parquet}\n    observables: []\n"
           "    processes: []\n",
       "unknown variant `Parquet`, expected `root` or `parquet`"},
      // The word as a tag on an empty value is named as well.
      {kHead + kModel +
           "channels:\n  - name: SR\n    data: {file: x, format: !Parquet}\n    observables: []\n"
           "    processes: []\n",
       "unknown variant `Parquet`, expected `root` or `parquet`"},
      // An empty value is an empty list, never a pair; outside tagged records a record is a map.
      {kHead + "model:\n  parameters:\n    - {name: a, init: 1, bounds: }\n" + kChannel,
       "invalid type: unit value, expected an array of length 2"},
      {kHead + "model:\n  parameters:\n    - [a, 1, [0, 1]]\n" + kChannel, "invalid type: sequence, expected a map"},
      {kHead + "model:\n  parameters:\n    - {name: a, init: 1, bounds: [0, 1, 2]}\n" + kChannel,
       "invalid length 3, expected an array of length 2"},
  };
  // The document text is attached to the failure, since several rows expect the same cause and
  // could not be told apart by it.
  for (const auto& c : cases) EXPECT_EQ(cause_of(c.text), c.cause) << c.text;
}

// Checks the lenient side of the reader: the unknown key note is ignored, the unquoted channel
// name 1 becomes the string "1", the format may be written as a tag, and processes without a value
// is an empty list.
TEST(UnbinnedSpecReader, ValuesAndDefaults) {
  auto r =
      parse_unbinned_spec_text(kHead + "note: 1\n" + kModel +
                                   "channels:\n  - name: 1\n    include_in_fit: false\n    data: {file: x, format: "
                                   "!parquet}\n    observables: [{name: m, units: GeV, bounds: [0, 10]}]\n"
                                   "    processes:\n",
                               "s.yaml");
  // The streamed expression is evaluated only when the assertion fails, so error() is not touched
  // on a successful result.
  ASSERT_TRUE(r.has_value()) << r.error().causes.front();
  // The document writes the integer 1; number fields accept integers and store them as doubles.
  EXPECT_EQ(r->model.parameters[0].init, 1.0);
  EXPECT_FALSE(r->model.parameters[0].constraint.has_value());
  EXPECT_EQ(r->channels[0].name, "1");
  EXPECT_FALSE(r->channels[0].include_in_fit);
  EXPECT_EQ(r->channels[0].data.format, DataFormat::Parquet);
  EXPECT_EQ(r->channels[0].observables[0].bounds, (std::pair<double, double>{0.0, 10.0}));
  // The reader does not object to a channel without processes.
  EXPECT_TRUE(r->channels[0].processes.empty());
  // The version is checked after the document has read.
  EXPECT_EQ(cause_of("schema_version: v1\n" + kChannel), "missing field `model`");
  EXPECT_EQ(cause_of("schema_version: v1\n" + kModel + kChannel),
            "unsupported schema_version: v1 (expected talvoris_unbinned_spec_v0)");
  EXPECT_EQ(cause_of(kHead + kModel + kChannel + "---\n" + kHead), "more than one document");
  // The 200 nested lists sit under a key that no record knows. The depth limit still applies, so
  // ignoring a key does not exempt its value from the limits.
  std::string deep = kHead + "x: " + std::string(200, '[') + std::string(200, ']') + "\n" + kModel + kChannel;
  EXPECT_EQ(cause_of(deep), "recursion limit exceeded");
  // Ten levels of ten aliases each expand to 10^10 nodes, under a key no record knows.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each pass adds a list of ten aliases to the list before it. For i = 1 the line is a1: &a1
  // [*a0, *a0, ...], which stands for 100 nodes; a9 then stands for 10^10, while the text itself
  // stays short.
  for (int i = 1; i < 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first alias goes without a separator and the other nine are preceded by a comma, which
    // keeps the list valid YAML.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(cause_of(bomb + kHead + kModel + kChannel), "alias expansion exceeds the node budget");
  // Aliases within the budget read as copies of the anchored node.
  auto r2 = parse_unbinned_spec_text(kHead +
                                         "model:\n  parameters:\n    - &p {name: a, init: 1, bounds: &b [0, 10]}\n    "
                                         "- {name: c, init: 2, bounds: *b}\n" +
                                         kChannel,
                                     "s.yaml");
  ASSERT_TRUE(r2.has_value()) << r2.error().causes.front();
  // The second parameter takes its bounds through the alias *b, while the anchor &p on the whole
  // first record stays unused and does no harm.
  EXPECT_EQ(r2->model.parameters[1].bounds, (std::pair<double, double>{0.0, 10.0}));
}

// ---- density records ----------------------------------------------------------------------

std::string with_pdf(const std::string& pdf) {
  // The density is pasted in as one-line YAML, so each case has to be a complete flow value. The
  // rest of the document is valid, which leaves the density record as the source of the error.
  return kHead + kModel +
         "channels:\n  - name: SR\n    data: {file: x.parquet}\n    observables: [{name: m, bounds: [0, 1]}]\n"
         "    processes:\n      - name: p\n        pdf: " +
         pdf + "\n        yield: {type: fixed, value: 5}\n";
}

// Density and yield records are read more strictly than the outer ones. A number is not taken for
// a string nor a quoted number for a number, whereas a channel name of 1 was accepted above.
TEST(UnbinnedSpecReader, DensityRecordCauses) {
  // The order of this list is part of the message, so a new density kind changes the expected text
  // of the unknown-variant cases.
  const std::string kinds =
      "`gaussian`, `crystal_ball`, `double_crystal_ball`, `exponential`, `argus`, `voigtian`, `chebyshev`, "
      "`histogram`, `histogram_from_tree`, `kde`, `spline`, `product`, `kde_from_tree`, `flow`, `conditional_flow`, "
      "`dcr_surrogate`";
  // The brace is left open on purpose: each row that uses this prefix supplies the remaining
  // fields and the closing brace.
  const std::string tree = "{type: histogram_from_tree, observable: m, bin_edges: [0, 1], source: {file: t.root}, ";
  struct Case {
    std::string pdf, cause;
  };
  // A record may also be a sequence whose first item is the type. The lengths in the messages do
  // not count that item: [histogram, m] has length 1 and [flow, m.json, extra] has length 2. A
  // repeated field is reported before a missing one, as the gaussian with two observables shows.
  const std::vector<Case> cases{
      {"{type: Gaussian, observable: m, params: [a]}", "unknown variant `Gaussian`, expected one of " + kinds},
      {"{type: hist}", "unknown variant `hist`, expected one of " + kinds},
      {"{type: gaussian, observable: m}", "missing field `params`"},
      {"{type: gaussian, observable: m, observable: m}", "duplicate field `observable`"},
      {"{observable: m}", "missing field `type`"},
      {"{type: kde, type: kde}", "duplicate field `type`"},
      {"[]", "missing field `type`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum PdfSpec"},
      {"{type: gaussian, observable: 1, params: [a]}", "invalid type: integer `1`, expected a string"},
      {"{type: gaussian, observable: m, params: [true]}", "invalid type: boolean `true`, expected a string"},
      {"{type: kde, observable: m, bandwidth: '0.5', centers: [0.5]}", "invalid type: string \"0.5\", expected f64"},
      {"{type: kde, observable: m, bandwidth: 1, centers: null}", "invalid type: unit value, expected a sequence"},
      {tree + "weight_systematics: null}", "invalid type: unit value, expected a sequence"},
      {tree + "max_events: -5}", "invalid value: integer `-5`, expected usize"},
      {tree + "max_events: 1000.0}", "invalid type: floating point `1000.0`, expected usize"},
      {"{type: histogram_from_tree, observable: m, bin_edges: [0, 1], source: {file: t.root, tree: 1}}",
       "invalid type: integer `1`, expected a string"},
      {"{type: histogram_from_tree, observable: m, bin_edges: [0, 1], source: []}",
       "invalid length 0, expected struct DataSpec with 6 elements"},
      {tree + "weight_systematics: [{param: a, up: u, down: d, interp: Code4p}]}",
       "unknown variant `Code4p`, expected `code0` or `code4p`"},
      {tree + "weight_systematics: [{param: a, up: u, down: d, interp: {code0: 1}}]}",
       "invalid type: integer `1`, expected unit"},
      {tree + "weight_systematics: [{param: a, up: u, down: d, interp: {2: null}}]}",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {tree + "weight_systematics: [{param: a, up: u, down: d, interp: {}}]}",
       "invalid value: map, expected map with a single key"},
      {tree + "weight_systematics: [{param: a, up: u, down: d, apply_to_yield: 'false'}]}",
       "invalid type: string \"false\", expected a boolean"},
      {tree + "weight_systematics: [[a, u]]}",
       "invalid length 2, expected struct WeightSystematicSpec with 6 elements"},
      {tree + "horizontal_systematics: [7]}", "invalid type: integer `7`, expected struct HorizontalSystematicSpec"},
      {"[histogram, m]", "invalid length 1, expected struct variant PdfSpec::Histogram with 4 elements"},
      {"[flow, m.json, extra]", "invalid length 2, expected 1 element in sequence"},
      {"{type: flow, manifest: [m]}", "invalid type: sequence, expected path string"},
      {"{type: kde_from_tree, observable: m, bandwidth: 1, source: [t.root, e, null, s, w, root, x]}",
       "invalid length 7, expected 6 elements in sequence"},
      {"{type: product, components: [{type: gaussian, observable: m}]}", "missing field `params`"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(with_pdf(c.pdf)), c.cause) << c.pdf;

  const std::string yield_doc = kHead + kModel + kChannel;
  // Substitutes the yield record of the valid document. If the searched text were no longer there,
  // find would return npos and replace would throw, so a stale pattern cannot pass unnoticed.
  auto with_yield = [&](const std::string& y) {
    std::string t = yield_doc;
    t.replace(t.find("{type: fixed, value: 5}"), 23, y);
    return t;
  };
  // Reuses the Case type from above; its pdf member holds a yield record here. In the sequence
  // form [normsys, a, 0.9] the type is again left out of the count, which gives length 2 where 3
  // are needed.
  const std::vector<Case> yields{
      {"{type: Fixed, value: 1}", "unknown variant `Fixed`, expected one of `fixed`, `parameter`, `scaled`"},
      {"{type: scaled, base_yield: 1, base_yield: 2}", "duplicate field `base_yield`"},
      {"{type: scaled, base_yield: 1}", "missing field `scale`"},
      {"{type: fixed, value: '100'}", "invalid type: string \"100\", expected f64"},
      {"{type: fixed, value: 1, modifiers: null}", "invalid type: unit value, expected a sequence"},
      {"{type: fixed, value: 1, modifiers: [{type: NormSys, param: a, lo: 1, hi: 1}]}",
       "unknown variant `NormSys`, expected one of `norm_sys`, `normsys`, `weight_sys`, `weightsys`"},
      {"{type: fixed, value: 1, modifiers: [[normsys, a, 0.9]]}",
       "invalid length 2, expected struct variant RateModifierSpec::NormSys with 3 elements"},
      {"7", "invalid type: integer `7`, expected internally tagged enum YieldSpec"},
  };
  for (const auto& c : yields) EXPECT_EQ(cause_of(with_yield(c.pdf)), c.cause) << c.pdf;
}

// Covers the different spellings that must lead to the same record: keys in another order,
// positional sequences, null for an absent option, and alternative names for a modifier kind.
TEST(UnbinnedSpecReader, DensityRecordForms) {
  // Throws when the parse fails, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The exception fails the test and carries the cause with it.
  auto pdf_of = [](const std::string& pdf) {
    auto r = parse_unbinned_spec_text(with_pdf(pdf), "s.yaml");
    if (!r) throw std::runtime_error(r.error().causes.empty() ? r.error().message : r.error().causes.front());
    return r->channels[0].processes[0].pdf;
  };
  using tl_unbinned::spec::PdfKind;
  // The type key comes last here, so the reader may not depend on seeing it before the fields it
  // governs.
  const auto last = pdf_of("{observable: m, params: [a, b], type: gaussian}");
  EXPECT_EQ(last.kind, PdfKind::Gaussian);
  EXPECT_EQ(last.params, (std::vector<std::string>{"a", "b"}));
  const auto seq = pdf_of("[gaussian, m, [a, b]]");
  EXPECT_EQ(seq.kind, PdfKind::Gaussian);
  EXPECT_EQ(seq.params, last.params);
  // Fields of other kinds are dropped; null and absent optionals stay empty.
  const auto h = pdf_of(
      "{type: histogram, observable: m, bin_edges: [0, 1], bin_content: [2], params: [a], "
      "bandwidth: x, pseudo_count: null}");
  // The foreign bandwidth is the string x, which would not read as a number. It causes no error
  // because fields that do not belong to the kind are dropped without being interpreted.
  EXPECT_EQ(h.bin_content, std::vector<double>{2.0});
  EXPECT_FALSE(h.pseudo_count.has_value());
  const auto k = pdf_of("{type: kde, observable: m, bandwidth: 1, centers: [0.5], weights: null}");
  EXPECT_EQ(k.bandwidth, 1.0);
  EXPECT_FALSE(k.weights.has_value());
  // The source is positional: file, tree, channel, selection, with the last two fields left out.
  // In the second weight systematic, {1: {}} picks the interpolation by its index, where 1 is
  // code4p, and the single false after it sets apply_to_shape. The apply_to_shape on the
  // horizontal systematic is an unknown field there and is dropped.
  const auto t = pdf_of(
      "{type: kde_from_tree, observable: m, bandwidth: 0.5, max_events: 0, source: [t.root, events, null, 'M > 1'], "
      "weight_systematics: [{param: a, up: u, down: d}, [b, u, d, {1: {}}, false]], "
      "horizontal_systematics: [{param: h, up: u, down: d, interp: {code4p: null}, apply_to_shape: 1}]}");
  // Zero is kept as a present value, distinct from an absent one. It is refused later, at
  // compilation, with the message that max_events must be > 0.
  EXPECT_EQ(t.max_events, std::optional(tl_support::json_read::Usize{0}));
  EXPECT_EQ(t.source.tree, std::optional<std::string>("events"));
  EXPECT_EQ(t.source.selection, std::optional<std::string>("M > 1"));
  ASSERT_EQ(t.weight_systematics.size(), 2u);
  EXPECT_EQ(t.weight_systematics[0].interp, tl_unbinned::spec::HistoSysInterpCodeSpec::Code0);
  // A systematic that names neither flag applies to both the shape and the yield, with code0 as
  // its interpolation.
  EXPECT_TRUE(t.weight_systematics[0].apply_to_shape && t.weight_systematics[0].apply_to_yield);
  EXPECT_EQ(t.weight_systematics[1].interp, tl_unbinned::spec::HistoSysInterpCodeSpec::Code4p);
  EXPECT_FALSE(t.weight_systematics[1].apply_to_shape);
  // The positional form ended before this field, so it falls back to its default of true.
  EXPECT_TRUE(t.weight_systematics[1].apply_to_yield);
  EXPECT_EQ(t.horizontal_systematics[0].interp, tl_unbinned::spec::HistoSysInterpCodeSpec::Code4p);
  // This text also reaches users: the compiler puts it into the message for a density that is not
  // allowed inside a product, so its format is pinned in full.
  EXPECT_EQ(tl_unbinned::spec::pdf_debug(t),
            "KdeFromTree { observable: \"m\", bandwidth: 0.5, source: DataSpec { file: \"t.root\", tree: "
            "Some(\"events\"), channel: None, selection: Some(\"M > 1\"), weight: None, format: None }, "
            "max_events: Some(0), weight_systematics: [WeightSystematicSpec { param: \"a\", up: \"u\", down: \"d\", "
            "interp: Code0, apply_to_shape: true, apply_to_yield: true }, WeightSystematicSpec { param: \"b\", up: "
            "\"u\", down: \"d\", interp: Code4p, apply_to_shape: false, apply_to_yield: true }], "
            "horizontal_systematics: [HorizontalSystematicSpec { param: \"h\", up: \"u\", down: \"d\", interp: "
            "Code4p }] }");
  // A rate modifier as a sequence; the second spelling of a kind is the same kind.
  std::string doc = kHead + kModel + kChannel;
  // Same replacement as in the yield cases: 23 is the length of the fixed yield record in
  // kChannel.
  doc.replace(doc.find("{type: fixed, value: 5}"), 23,
              "{type: fixed, value: 100, modifiers: [[weightsys, a, 0.9, 1.1], {type: norm_sys, param: a, lo: 0.8, "
              "hi: 1.2, interp_code: x}]}");
  auto r = parse_unbinned_spec_text(doc, "s.yaml");
  ASSERT_TRUE(r.has_value()) << r.error().causes.front();
  const auto& y = r->channels[0].processes[0].yield;
  EXPECT_EQ(y.value, 100.0);
  ASSERT_EQ(y.modifiers.size(), 2u);
  // One flag tells the two modifier kinds apart. The spelling weightsys sets it, and norm_sys,
  // which is the same kind as normsys, leaves it false.
  EXPECT_TRUE(y.modifiers[0].weight_sys);
  EXPECT_FALSE(y.modifiers[0].interp_code.has_value());
  EXPECT_FALSE(y.modifiers[1].weight_sys);
  // The norm_sys record also carries an interp_code of x, which does not stop it from being read.
  EXPECT_EQ(y.modifiers[1].lo, 0.8);
}

// ---- compilation ----------------------------------------------------------------------------

using tl_unbinned::model::RateModifier;
using tl_unbinned::model::UnbinnedModel;
using tl_unbinned::model::YieldExpr;
using tl_unbinned::spec::compile_unbinned_model;
namespace pdfs = tl_unbinned::pdf;

// Namespace-scope objects of one file are initialised in the order of their definitions. The
// strings built from this path therefore have to stay below it.
const std::string kData = TL_TEST_DATA_DIR;
const std::string kZmumu = kData + "/root/uproot-Zmumu.root";

// Parameters a..h, alpha (0, 5), nn (1.01, 9) and a0 (init 1) to draw from; D1's events on m in [100, 150].
const std::string kParams =
    "model:\n  parameters:\n"
    "    - {name: mass, init: 125, bounds: [115, 135]}\n    - {name: width, init: 2, bounds: [0.5, 10]}\n"
    "    - {name: gam, init: 1, bounds: [0.1, 5]}\n    - {name: c_end, init: 160, bounds: [151, 200]}\n"
    "    - {name: pp, init: 0.5, bounds: [0, 2]}\n    - {name: c1, init: 0.1, bounds: [-1, 1]}\n"
    "    - {name: c2, init: 0, bounds: [-1, 1]}\n    - {name: c3, init: 0, bounds: [-1, 1]}\n"
    "    - {name: alpha, init: 1, bounds: [0, 5]}\n    - {name: a_ok, init: 1, bounds: [0.5, 5]}\n"
    "    - {name: a_inf, init: 1, bounds: [0.5, .inf]}\n    - {name: nn, init: 3, bounds: [1.01, 9]}\n"
    "    - {name: n1, init: 1, bounds: [1, 10]}\n    - {name: n_y, init: 100, bounds: [0, 1e5]}\n"
    "    - {name: a, init: 0, bounds: [-5, 5]}\n    - {name: b, init: 0, bounds: [-5, 5]}\n"
    "    - {name: h, init: 0, bounds: [-5, 5]}\n    - {name: c, init: 0, bounds: [-5, 5]}\n";

std::string d1_doc(const std::string& processes) {
  // Tests refer to the parameters by position in kParams: mass 0, width 1, gam 2, c_end 3, pp 4,
  // c1 to c3 5 to 7, alpha 8, a_ok 9, a_inf 10, nn 11, n1 12, n_y 13, a 14, b 15, h 16, c 17.
  // Inserting a parameter in the middle shifts the expected indices.
  return kHead + kParams + "channels:\n  - name: SR\n    data: {file: " + kData +
         "/unbinned/d1.parquet}\n    observables: [{name: m, bounds: [100, 150]}]\n    processes:\n" + processes;
}
// Returns one list item, indented to sit directly under the processes key, so several calls can be
// concatenated. The items may all be named p; the tests find them by position.
std::string process(const std::string& pdf, const std::string& yield = "{type: fixed, value: 100}",
                    const std::string& name = "p") {
  return "      - name: " + name + "\n        pdf: " + pdf + "\n        yield: " + yield + "\n";
}

// A document that does not parse throws, so a mistake in the test text is not confused with the
// compile errors under test. The path passed in is only a label for text already in hand; no such
// file needs to exist.
tl_core::Result<UnbinnedModel> compile_text(const std::string& text) {
  auto spec = parse_unbinned_spec_text(text, "/nowhere/s.yaml");
  if (!spec) throw std::runtime_error(spec.error().causes.empty() ? spec.error().message : spec.error().causes[0]);
  return compile_unbinned_model(*spec, "/nowhere/s.yaml");
}
// For documents that have to compile. The message of an unexpected error travels in the exception,
// and the model is moved out of the result instead of being copied.
UnbinnedModel must_compile(const std::string& text) {
  auto m = compile_text(text);
  if (!m) throw std::runtime_error(m.error().message());
  return std::move(*m);
}
// Counterpart of cause_of for the second stage: the text has to parse, and what comes back is the
// message of the compilation, or "<ok>".
std::string compile_error(const std::string& text) {
  auto m = compile_text(text);
  return m ? "<ok>" : m.error().message();
}

// At the component's edge: an unreadable file is an Io error, a refused document Validation,
// each with the outermost message alone.
TEST(UnbinnedSpecCompile, EdgeErrors) {
  auto missing = tl_unbinned::spec::read_unbinned_spec("/nonexistent/s.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), tl_core::ErrorKind::Io);
  EXPECT_EQ(missing.error().message(), "failed to read /nonexistent/s.yaml");
  // An empty parameter list is present and therefore reads without error; it is the compiler that
  // refuses it. The channel list is empty as well, but the parameters are reported first.
  auto empty = compile_text(kHead + "model:\n  parameters: []\nchannels: []\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), tl_core::ErrorKind::Validation);
  EXPECT_EQ(empty.error().message(), "unbinned spec: model.parameters must be non-empty");
}

// The processes come out in the order in which they are written, so ps[0] is the argus density and
// ps[5] the histogram. The dynamic casts establish which class each record was compiled to.
TEST(UnbinnedSpecCompile, InlineKinds) {
  const UnbinnedModel m = must_compile(d1_doc(
      process("{type: argus, observable: m, params: [c_end, pp]}") +
      process("{type: voigtian, observable: m, params: [mass, width, gam]}") +
      process("{type: chebyshev, observable: m, params: [c3, c1, c2]}") +
      process("{type: kde, observable: m, bandwidth: 3, centers: [110, 125, 140], weights: [1, 2, 1]}") +
      process("{type: spline, observable: m, knots_x: [100, 125.0, 150.0000000000001], knots_y: [1, 3, 1]}") +
      // Edges beyond the observable's bounds compile.
      process("{type: histogram, observable: m, bin_edges: [90, 125, 160], bin_content: [3, 1], pseudo_count: 1}")));
  const auto& ps = m.channels()[0].processes;
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_NE(dynamic_cast<const pdfs::argus::ArgusPdf*>(ps[0].pdf.get()), nullptr);
  // Positions 3 and 4 are c_end and pp: each name in params is resolved to its place in the
  // model's parameter list.
  EXPECT_EQ(ps[0].shape_param_indices, (std::vector<std::size_t>{3, 4}));
  EXPECT_NE(dynamic_cast<const pdfs::voigtian::VoigtianPdf*>(ps[1].pdf.get()), nullptr);
  EXPECT_EQ(ps[1].shape_param_indices, (std::vector<std::size_t>{0, 1, 2}));
  const auto* cheb = dynamic_cast<const pdfs::chebyshev::ChebyshevPdf*>(ps[2].pdf.get());
  ASSERT_NE(cheb, nullptr);
  // The order is not written in the document; it follows from the number of coefficients, three
  // here.
  EXPECT_EQ(cheb->order(), 3u);
  // The names are written as c3, c1, c2 and the indices keep that order. Sorting them would hand
  // the coefficients to the wrong polynomial terms.
  EXPECT_EQ(ps[2].shape_param_indices, (std::vector<std::size_t>{7, 5, 6}));
  EXPECT_NE(dynamic_cast<const pdfs::kde::KdePdf*>(ps[3].pdf.get()), nullptr);
  // The last knot is 150.0000000000001, about 1e-13 beyond the bound, and is accepted. A first
  // knot 1e-11 off is refused in InlineErrors, so the comparison allows for rounding but not much
  // more.
  EXPECT_NE(dynamic_cast<const pdfs::spline::SplinePdf*>(ps[4].pdf.get()), nullptr);
  EXPECT_NE(dynamic_cast<const pdfs::histogram::HistogramPdf*>(ps[5].pdf.get()), nullptr);
  // The kernel, spline and histogram densities take their shape from numbers in the document and
  // have no parameters to index.
  for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE(ps[i].shape_param_indices.empty());
  // Evaluates the whole mixture at the starting point, which shows that the indices and densities
  // fit together beyond having been compiled.
  EXPECT_TRUE(std::isfinite(*m.nll(m.parameter_init())));

  // A product over M and Q1 of the Z tree; a Crystal Ball component skips the positivity checks.
  const std::string z = kHead + kParams + "channels:\n  - name: Z\n    data: {file: " + kZmumu +
                        ", tree: events, selection: 'M >= 70 && M <= 110'}\n"
                        "    observables: [{name: M, bounds: [70, 110]}, {name: Q1, bounds: [-2, 2]}]\n"
                        "    processes:\n" +
                        process(
                            "{type: product, components: [{type: crystal_ball, observable: M, params: [mass, "
                            "width, alpha, n1]}, {type: histogram, observable: Q1, bin_edges: [-2, 0, 2], "
                            "bin_content: [1, 3]}, {type: gaussian, observable: Q1b, params: [a, b]}]}");
  // Components are counted from zero, so the third one is reported as component 2.
  EXPECT_EQ(compile_error(z), "process 'p' product component 2 references unknown observable 'Q1b' (channel 'Z')");
  std::string two = z;
  const std::string third = ", {type: gaussian, observable: Q1b, params: [a, b]}";
  // Removing the offending component leaves a valid two-part product. The searched text has to
  // match the document exactly; erase throws if find returns npos.
  two.erase(two.find(third), third.size());
  const UnbinnedModel pm = must_compile(two);
  const auto& pp = pm.channels()[0].processes[0];
  EXPECT_NE(dynamic_cast<const pdfs::product::ProductPdf*>(pp.pdf.get()), nullptr);
  // The indices of the components are joined in order: mass, width, alpha and n1 from the Crystal
  // Ball, none from the histogram. Alpha may go down to 0 and n1 starts at 1, and both are refused
  // when the same density stands alone.
  EXPECT_EQ(pp.shape_param_indices, (std::vector<std::size_t>{0, 1, 8, 12}));
}

// Rows often contain further defects behind the one reported, so that they fix the order of the
// checks as well as the wording.
TEST(UnbinnedSpecCompile, InlineErrors) {
  const std::string g = "{type: gaussian, observable: m, params: [mass, width]}";
  // Wraps one density into an otherwise valid document with the default yield of 100.
  auto one = [&](const std::string& pdf) { return d1_doc(process(pdf)); };
  struct Case {
    std::string text, msg;
  };
  // For a Crystal Ball parameter the init is checked before the bounds: n1 has init 1 and lower
  // bound 1, and the init is reported. Alpha has a valid init of 1, so its lower bound of 0 is
  // what fails. The bounds of a_inf start at 0.5 and are still refused, since the upper bound is
  // infinite. Messages that begin with "Validation error:" are passed on from the density's own
  // checks, while those naming the process come from the compiler.
  const std::vector<Case> cases{
      // Lengths first, before the observable or any name is looked at.
      {one("{type: gaussian, observable: x, params: [q, r, s]}"),
       "process 'p' gaussian params must have length 2 (mu,sigma), got 3"},
      {one("{type: double_crystal_ball, observable: m, params: [mass]}"),
       "process 'p' double_crystal_ball params must have length 6 (mu,sigma,alpha_l,n_l,alpha_r,n_r), got 1"},
      {one("{type: argus, observable: m, params: []}"), "process 'p' argus params must have length 2 (c,p), got 0"},
      {one("{type: voigtian, observable: m, params: [mass]}"),
       "process 'p' voigtian params must have length 3 (mu,sigma,gamma), got 1"},
      {one("{type: chebyshev, observable: m, params: []}"),
       "process 'p' chebyshev params must be non-empty (c_1..c_order), got 0"},
      {one("{type: crystal_ball, observable: m, params: [mass, width, alpha, nn]}"),
       "process 'p' parameter 'alpha' bounds (0.0, 5.0) violate CrystalBall requires alpha > 0 (strictly) (channel "
       "'SR')"},
      {one("{type: crystal_ball, observable: m, params: [mass, width, a_ok, n1]}"),
       "process 'p' parameter 'n1' init=1 violates CrystalBall requires n > 1 (strictly, e.g. lower bound 1.01) "
       "(channel 'SR')"},
      {one("{type: crystal_ball, observable: m, params: [mass, width, a_inf, nn]}"),
       "process 'p' parameter 'a_inf' bounds (0.5, inf) violate CrystalBall requires alpha > 0 (strictly) (channel "
       "'SR')"},
      {one("{type: crystal_ball, observable: m, params: [mass, width, nope, nn]}"),
       "process 'p' references unknown parameter 'nope' (channel 'SR')"},
      {one("{type: double_crystal_ball, observable: m, params: [mass, width, a_ok, nn, a_ok, n1]}"),
       "process 'p' parameter 'n1' init=1 violates DoubleCrystalBall requires n_r > 1 (strictly, e.g. lower bound "
       "1.01) (channel 'SR')"},
      {one("{type: kde, observable: x, bandwidth: 1, centers: [120]}"),
       "process 'p' references unknown observable 'x' (channel 'SR')"},
      {one("{type: kde, observable: m, bandwidth: 0, centers: [120]}"),
       "Validation error: KdePdf bandwidth must be finite and > 0, got 0"},
      {one("{type: spline, observable: m, knots_x: [100.00000000001, 150], knots_y: [1, 1]}"),
       "process 'p' spline support [100.00000000001, 150] must match observable 'm' bounds (100.0, 150.0) (channel "
       "'SR')"},
      {one("{type: spline, observable: m, knots_x: [], knots_y: []}"),
       "Validation error: SplinePdf requires at least 2 knots"},
      {one("{type: histogram, observable: m, bin_edges: [100], bin_content: []}"),
       "Validation error: HistogramPdf requires at least 2 bin edges, got 1"},
      {one("{type: product, components: []}"),
       "process 'p' product requires a non-empty components list (channel 'SR')"},
      {one("{type: product, components: [" + g + ", {type: exponential, observable: m, params: [a]}]}"),
       "process 'p' product requires disjoint observables, but 'm' is used more than once (channel 'SR')"},
      {one("{type: product, components: [" + g + ", {type: product, components: []}]}"),
       "process 'p' product component 1: nested product is not supported (channel 'SR')"},
      {one("{type: product, components: [{type: exponential, observable: m, params: [a, b]}]}"),
       "process 'p' product component 0 exponential params must have length 1 (lambda), got 2 (channel 'SR')"},
      {one("{type: product, components: [{type: chebyshev, observable: m, params: []}]}"),
       "process 'p' product component 0 chebyshev params must be non-empty (c_1..c_order), got 0 (channel 'SR')"},
      {one("{type: product, components: [{type: spline, observable: m, knots_x: [100, 149], knots_y: [1, 1]}]}"),
       "process 'p' product component 0 spline support [100, 149] must match observable 'm' bounds (100.0, 150.0) "
       "(channel 'SR')"},
      {one("{type: product, components: [{type: flow, manifest: f.json}]}"),
       "process 'p' product component 0: unsupported pdf Flow { manifest: \"f.json\" }. Product components must be "
       "inline PDFs (no *_from_tree and no neural PDFs) (channel 'SR')"},
      {one("{type: dcr_surrogate, manifest: f.json, systematics: [a]}"),
       "process 'p': flow/conditional_flow/dcr_surrogate PDFs require the 'neural' feature (not available in this "
       "build)"},
      {one("{type: gaussian, observable: q, params: [mass, width]}"),
       "process 'p' references unknown observable 'q' (channel 'SR')"},
      {one("{type: gaussian, observable: m, params: [mass, wide]}"),
       "process 'p' references unknown shape parameter 'wide'"},
      {d1_doc(process(g, "{type: parameter, name: nope}")), "process 'p' references unknown yield parameter 'nope'"},
      {d1_doc(process(g, "{type: scaled, base_yield: 10, scale: nope}")),
       "process 'p' references unknown scale parameter 'nope'"},
      {d1_doc(process(g, "{type: fixed, value: 1, modifiers: [[normsys, nope, 0.9, 1.1]]}")),
       "process 'p' references unknown NormSys nuisance parameter 'nope'"},
      {d1_doc(process(g, "{type: fixed, value: 1, modifiers: [[weightsys, nope, 0.9, 1.1]]}")),
       "process 'p' references unknown WeightSys nuisance parameter 'nope'"},
      // The yield's value is the model's to check, when it evaluates.
      {d1_doc(process(g, "{type: fixed, value: -1}")), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.text), c.msg) << c.text;
  // A crystal ball that passes its checks, and the debug form of a template inside a product.
  EXPECT_EQ(compile_error(one("{type: crystal_ball, observable: m, params: [mass, width, a_ok, nn]}")), "<ok>");
  // The refusal depends on the kind alone, so the product never gets as far as needing t.root. In
  // the debug form doubles keep a decimal point, as in 100.0, and options print as None or Some.
  EXPECT_EQ(compile_error(one("{type: product, components: [{type: histogram_from_tree, observable: m, bin_edges: "
                              "[100, 150], pseudo_count: 0.5, source: {file: t.root, format: root}}]}")),
            "process 'p' product component 0: unsupported pdf HistogramFromTree { observable: \"m\", bin_edges: "
            "[100.0, 150.0], pseudo_count: Some(0.5), source: DataSpec { file: \"t.root\", tree: None, channel: None, "
            "selection: None, weight: None, format: Some(Root) }, max_events: None, weight_systematics: [], "
            "horizontal_systematics: [] }. Product components must be inline PDFs (no *_from_tree and no neural "
            "PDFs) (channel 'SR')");
}

TEST(UnbinnedSpecCompile, YieldModifiers) {
  const UnbinnedModel m = must_compile(d1_doc(process(
      "{type: exponential, observable: m, params: [a]}",
      "{type: scaled, base_yield: 10, scale: n_y, modifiers: [[weightsys, a, 0.9, 1.1, code4p], [weightsys, a, 0.9, "
      "1.1, Code4p], [weightsys, b, 0.9, 1.1, CODE4P], [weightsys, b, 0.9, 1.1], [normsys, h, 0.8, 1.2], [normsys, h, "
      "0.7, 1.3]]}")));
  // A yield with modifiers is a Modified node wrapped around the plain one. std::get throws if the
  // node holds another alternative, so these lines also check the nesting.
  const auto& y = m.channels()[0].processes[0].yield_expr;
  const auto& mod = std::get<YieldExpr::Modified>(y.node);
  // Index 13 is n_y, the parameter named as scale.
  EXPECT_EQ(std::get<YieldExpr::Scaled>(mod.base->node).scale_index, 13u);
  using tl_unbinned::model::HistoSysInterpCode;
  using tl_unbinned::model::RateModifierKind;
  ASSERT_EQ(mod.modifiers.size(), 6u);
  // A rate modifier accepts both code4p and Code4p. The spelling CODE4P and a missing code both
  // end up as Code0, without an error. The systematics of tree templates are stricter: there
  // Code4p is refused by the reader.
  const HistoSysInterpCode codes[] = {HistoSysInterpCode::Code4p, HistoSysInterpCode::Code4p, HistoSysInterpCode::Code0,
                                      HistoSysInterpCode::Code0};
  // Only the first four modifiers are weightsys and carry a code to compare; the last two are
  // normsys.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(mod.modifiers[i].interp_code, codes[i]) << i;
  EXPECT_EQ(mod.modifiers[4].kind, RateModifierKind::NormSys);
  // Two modifiers on the same parameter h are both kept, in document order, so the second one has
  // the 0.7 of the second record.
  EXPECT_EQ(mod.modifiers[5].lo, 0.7);
}

// ---- templates from trees -------------------------------------------------------------------

std::string z_doc(const std::string& pdf, const std::string& yield = "{type: fixed, value: 1000}",
                  const std::string& extra_obs = "") {
  // The selection keeps M between 71 and 109, inside the bounds of 70 to 110. Shifting M by 0.5
  // either way, as the horizontal systematics below do, therefore cannot push an event out of
  // range. Text in extra_obs is pasted into the observable list and has to begin with a comma.
  return kHead + kParams + "channels:\n  - name: Z\n    data: {file: " + kZmumu +
         ", tree: events, selection: 'M >= 71 && M <= 109'}\n    observables: [{name: M, bounds: [70, 110]}" +
         extra_obs + "]\n    processes:\n" + process(pdf, yield);
}
std::string hist_tree(const std::string& rest, const std::string& source = "") {
  // Text in rest is pasted in after the source record and needs a leading comma. The source
  // argument replaces only the file value, so a caller can append further source fields to it,
  // such as ", weight: '0 * M'".
  return "{type: histogram_from_tree, observable: M, bin_edges: [70, 80, 90, 100, 110], source: {file: " +
         (source.empty() ? kZmumu : source) + ", tree: events, selection: 'M >= 71 && M <= 109'}" + rest + "}";
}

const std::vector<RateModifier>& extra_modifiers(const UnbinnedModel& m) {
  // The reference points into the model, which has to outlive it. The list holds the modifiers
  // written in the document as well as those derived from systematics. When there are none, the
  // yield is not a Modified node and std::get throws.
  return std::get<YieldExpr::Modified>(m.channels()[0].processes[0].yield_expr.node).modifiers;
}

TEST(UnbinnedSpecTemplates, ShapeOrderAndYieldFactors) {
  // a: shape and yield, b: yield only, c: shape only, then the horizontal h; 200 events whose
  // up factors sum to 220 and down factors to 180.
  const std::string syst =
      ", max_events: 200, weight_systematics: [{param: a, up: '1.1', down: '0.9'}, {param: b, up: '1.2', down: "
      "'0.8', apply_to_shape: false, interp: code4p}, {param: c, up: '1 + 0.001 * M', down: '1', apply_to_yield: "
      "false}], horizontal_systematics: [{param: h, up: 'M + 0.5', down: 'M - 0.5'}]";
  const UnbinnedModel m =
      must_compile(z_doc(hist_tree(syst), "{type: parameter, name: n_y, modifiers: [[normsys, h, 0.8, 1.2]]}"));
  const auto& p = m.channels()[0].processes[0];
  const auto* morph = dynamic_cast<const pdfs::morphing_histogram::MorphingHistogramPdf*>(p.pdf.get());
  // At least one systematic acts on the shape, so the template becomes a morphing histogram;
  // without any, the second half of this test gets a plain one.
  ASSERT_NE(morph, nullptr);
  const auto& names = m.parameters();
  std::vector<std::string> shape;
  for (auto i : p.shape_param_indices) shape.push_back(names[i].name);
  // Weight systematics come first in document order, followed by the horizontal ones. The
  // parameter b is missing because it acts on the yield alone.
  EXPECT_EQ(shape, (std::vector<std::string>{"a", "c", "h"}));
  const auto& mods = extra_modifiers(m);
  // One modifier from the document plus one each for a and b. The parameter c is excluded from the
  // yield by its flag.
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(names[mods[0].alpha_index].name, "h");  // the document's own normsys first
  EXPECT_EQ(names[mods[1].alpha_index].name, "a");
  // The factors are ratios of weight sums: 180 / 200 = 0.9 for down and 220 / 200 = 1.1 for up.
  // Adding 200 inexact terms leaves a small rounding error, hence the tolerance.
  EXPECT_NEAR(mods[1].lo, 0.9, 1e-12);
  EXPECT_NEAR(mods[1].hi, 1.1, 1e-12);
  EXPECT_EQ(mods[1].kind, tl_unbinned::model::RateModifierKind::WeightSys);
  EXPECT_EQ(names[mods[2].alpha_index].name, "b");
  EXPECT_NEAR(mods[2].lo, 0.8, 1e-12);
  // The interpolation chosen for the systematic is carried over to the yield modifier.
  EXPECT_EQ(mods[2].interp_code, tl_unbinned::model::HistoSysInterpCode::Code4p);
  EXPECT_TRUE(std::isfinite(*m.nll(m.parameter_init())));

  // Yield-only systematics: a plain histogram and one extra modifier each, even on the param of a
  // horizontal systematic.
  const UnbinnedModel y = must_compile(
      z_doc(hist_tree(", weight_systematics: [{param: a, up: '1.1', down: '0.9', apply_to_shape: false}, {param: h, "
                      "up: '1.1', down: '0.9', apply_to_shape: false}]")));
  EXPECT_NE(dynamic_cast<const pdfs::histogram::HistogramPdf*>(y.channels()[0].processes[0].pdf.get()), nullptr);
  EXPECT_EQ(extra_modifiers(y).size(), 2u);
  const UnbinnedModel yh =
      must_compile(z_doc(hist_tree(", weight_systematics: [{param: h, up: '1.1', down: '0.9', apply_to_shape: false}], "
                                   "horizontal_systematics: [{param: h, up: 'M + 0.5', down: 'M - 0.5'}]")));
  // Index 16 is h, contributed by the horizontal systematic. The weight systematic on h adds a
  // yield factor and no shape, so the two do not conflict; with a shape effect the same pair is
  // refused in the Errors test.
  EXPECT_EQ(yh.channels()[0].processes[0].shape_param_indices, std::vector<std::size_t>{16});
  EXPECT_EQ(extra_modifiers(yh).size(), 1u);
}

// The class of the density depends on the systematics: a plain kernel density without any, the
// horizontal morphing one when the centres shift, and the morphing one when only weights vary.
TEST(UnbinnedSpecTemplates, KernelKinds) {
  const std::string head =
      "{type: kde_from_tree, observable: M, bandwidth: 2, max_events: 300, source: {file: " + kZmumu +
      ", tree: events, selection: 'M >= 71 && M <= 109'}";
  auto pdf_of = [&](const std::string& rest) {
    static std::vector<UnbinnedModel> keep;
    keep.push_back(must_compile(z_doc(head + rest + "}")));
    return keep.back().channels()[0].processes[0].pdf;
  };
  const auto plain = pdf_of("");
  EXPECT_NE(dynamic_cast<const pdfs::kde::KdePdf*>(plain.get()), nullptr);
  const auto horizontal = pdf_of(", horizontal_systematics: [{param: h, up: 'M + 0.5', down: 'M - 0.5'}]");
  const auto* hk = dynamic_cast<const pdfs::horizontal_morphing_kde::HorizontalMorphingKdePdf*>(horizontal.get());
  ASSERT_NE(hk, nullptr);
  // The single parameter is h; the bandwidth is a fixed number and does not count.
  EXPECT_EQ(hk->n_params(), 1u);
  const auto weighted = pdf_of(", weight_systematics: [{param: a, up: '1.1', down: '0.9'}]");
  EXPECT_NE(dynamic_cast<const pdfs::morphing_kde::MorphingKdePdf*>(weighted.get()), nullptr);
  std::string zero = head + "}";
  // Replaces the 15 characters of the old setting. The reader accepts zero, so the message that
  // follows comes from the compiler.
  zero.replace(zero.find("max_events: 300"), 15, "max_events: 0");
  EXPECT_EQ(compile_error(z_doc(zero)), "process 'p' kde_from_tree max_events must be > 0");
}

// Collects what the compiler refuses about templates, from settings that can be judged without
// data through to failures while the tree is being read.
TEST(UnbinnedSpecTemplates, Errors) {
  // An existing Parquet file. By its extension it is refused outright as a template source; with
  // format: root stated explicitly it is opened and fails on its leading bytes.
  const std::string pq = kData + "/unbinned/events.parquet";
  // The upper-case extension is not taken for Parquet, so the path is treated as a ROOT file and
  // fails when it is opened.
  const std::string path_of_missing = kData + "/unbinned/events.PARQUET";
  // A valid horizontal systematic on h, reused by the rows that combine it with something
  // conflicting.
  const std::string jes = ", horizontal_systematics: [{param: h, up: 'M + 0.5', down: 'M - 0.5'}]";
  struct Case {
    std::string text, msg;
  };
  // Rows that use x.root, or u and d as expressions, show that their error is found before the
  // file or the expressions are needed. A parameter name or expression of blanks counts as empty.
  // The extra observable __M__h__down has the very name under which the shifted values of M for h
  // are stored. In the totals row, up=0 and down=1910 are sums over the selected events, so a
  // factor of 1 gives their number, 1910.
  const std::vector<Case> cases{
      {z_doc("{type: histogram_from_tree, observable: M, bin_edges: [70, 110], source: {file: " + pq + "}}"),
       "process 'p' histogram_from_tree requires a ROOT source (got Parquet): source.file=" + pq},
      {z_doc("{type: kde_from_tree, observable: M, bandwidth: 1, source: {file: " + pq + ", format: root}}"),
       "failed to open ROOT file " + pq + ": not a ROOT file (bad magic)"},
      {z_doc("{type: kde_from_tree, observable: M, bandwidth: 1, source: {file: " + path_of_missing + "}}"),
       "failed to open ROOT file " + path_of_missing + ": I/O error: No such file or directory"},
      {z_doc("{type: kde_from_tree, observable: M, bandwidth: 1, source: {file: x.root, channel: sig}}"),
       "process 'p' kde_from_tree: source.channel is not supported (ROOT sources do not have channels)"},
      {z_doc("{type: kde_from_tree, observable: E1, bandwidth: 1, source: {file: x.root}}"),
       "process 'p' references unknown observable 'E1' (channel 'Z')"},
      {z_doc("{type: histogram_from_tree, observable: M, bin_edges: [70, 110.00000000001], source: {file: x.root}}"),
       "process 'p' histogram_from_tree bin_edges support [70, 110.00000000001] must match observable 'M' bounds "
       "(70.0, 110.0) (channel 'Z')"},
      {z_doc(hist_tree(", weight_systematics: [{param: a, up: u, down: d, apply_to_shape: false, apply_to_yield: "
                       "false}]")),
       "process 'p' histogram_from_tree: weight systematic 'a' is a no-op (apply_to_shape=false and "
       "apply_to_yield=false)"},
      {z_doc(hist_tree(", weight_systematics: [{param: ' ', up: u, down: d}]")),
       "process 'p' histogram_from_tree: weight systematic param name must be non-empty"},
      {z_doc(hist_tree(", weight_systematics: [{param: a, up: u, down: d}, {param: a, up: u, down: d}]")),
       "process 'p' histogram_from_tree: duplicate weight systematic param 'a'"},
      {z_doc(hist_tree(", weight_systematics: [{param: a, up: '', down: d}]")),
       "process 'p' histogram_from_tree: weight systematic 'a' requires non-empty up/down expressions"},
      {z_doc(hist_tree(", weight_systematics: [{param: h, up: '1.1', down: '0.9'}]" + jes)),
       "process 'p' histogram_from_tree: horizontal systematic 'h' conflicts with weight_systematics shape modifier "
       "of the same param (choose one shape source for this nuisance)"},
      {z_doc(hist_tree(", horizontal_systematics: [{param: h, up: u, down: d}, {param: h, up: u, down: d}]")),
       "process 'p' histogram_from_tree: duplicate horizontal systematic param 'h'"},
      {z_doc(hist_tree(", horizontal_systematics: [{param: jes, up: u, down: d}]")),
       "process 'p' histogram_from_tree references unknown horizontal systematic nuisance parameter 'jes'"},
      {z_doc(hist_tree(", horizontal_systematics: [{param: h, up: u, down: ' '}]")),
       "process 'p' histogram_from_tree: horizontal systematic 'h' requires non-empty up/down expressions"},
      {z_doc(hist_tree(jes), "{type: fixed, value: 1000}", ", {name: __M__h__down, expr: M, bounds: [70, 110]}"),
       "process 'p' histogram_from_tree: internal horizontal systematic column name collision for 'h'"},
      {z_doc("{type: histogram_from_tree, observable: M, bin_edges: [70, 110], source: {file: " + kZmumu + "}}"),
       "process 'p' histogram_from_tree source requires tree name"},
      {z_doc(hist_tree(", max_events: 0")), "process 'p' histogram_from_tree max_events must be > 0"},
      {z_doc("{type: histogram_from_tree, observable: M, bin_edges: [], source: {file: " + kZmumu +
             ", tree: events, selection: 'M >= 71 && M <= 109'}}"),
       "process 'p' histogram_from_tree requires at least 2 bin_edges"},
      {z_doc(hist_tree("", kZmumu + ", weight: '0 * M'")),
       "process 'p' histogram_from_tree: nominal sum of weights must be finite and > 0, got 0"},
      {z_doc(hist_tree(", weight_systematics: [{param: zz, up: '1', down: '1'}]")),
       "process 'p' references unknown weight systematic nuisance parameter 'zz'"},
      {z_doc(hist_tree(", weight_systematics: [{param: zz, up: '1', down: '1', apply_to_yield: false}]")),
       "process 'p' references unknown shape parameter 'zz'"},
      {z_doc(hist_tree(", weight_systematics: [{param: a, up: '0', down: '1'}]")),
       "process 'p' histogram_from_tree: weight systematic 'a' totals must be finite and > 0, got up=0 down=1910"},
      {z_doc(hist_tree(", pseudo_count: -1")),
       "Validation error: HistogramPdf pseudo_count must be finite and >=0, got -1"},
      {z_doc(hist_tree("", kZmumu + ", weight: 'nope'")),
       "failed to load histogram training data for process 'p' (channel 'Z') from " + kZmumu +
           ": ROOT file error: failed to read branch 'nope' from 'events': branch not found: nope"},
  };
  // The unknown parameter zz yields two different messages in this table: a systematic that acts
  // on the yield reports it as a nuisance parameter, and one limited to the shape reports it as a
  // shape parameter.
  for (const auto& c : cases) EXPECT_EQ(compile_error(c.text), c.msg) << c.text;
  // Edges 1e-13 from the bounds pass the support match.
  EXPECT_EQ(compile_error(
                z_doc("{type: histogram_from_tree, observable: M, bin_edges: [70.0000000000001, 110], source: {file: " +
                      kZmumu + ", tree: events, selection: 'M >= 71 && M <= 109'}}")),
            "<ok>");
}

TEST(UnbinnedSpecTemplates, BinsAreClosedBelow) {
  using tl_unbinned::spec::detail::template_bin;
  // Three edges make two bins, [0, 5) and [5, 10]; an inner edge belongs to the bin above it.
  const std::vector<double> e{0, 5, 10};
  EXPECT_EQ(template_bin(e, 0), 0);
  EXPECT_EQ(template_bin(e, 4.999), 0);
  EXPECT_EQ(template_bin(e, 5), 1);
  // The top edge is counted in the last bin, so an event exactly on the upper bound is not lost.
  EXPECT_EQ(template_bin(e, 10), 1);
  // Values above the top edge also go to the last bin, whereas values below the first edge belong
  // to no bin and give -1.
  EXPECT_EQ(template_bin(e, 12), 1);
  EXPECT_EQ(template_bin(e, -0.5), -1);
  // Comparisons with NaN are false, so a NaN cannot be placed by ordering; it is reported as -1
  // like a value below the range.
  EXPECT_EQ(template_bin(e, std::nan("")), -1);
}

}  // namespace
