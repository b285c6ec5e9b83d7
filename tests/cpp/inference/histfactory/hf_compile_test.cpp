// Compilation of workspace documents into model records.
#include <gtest/gtest.h>

#include <cmath>

#include "inference/histfactory/model.hpp"
#include "support/log.hpp"
#include "translate/pyhf/schema.hpp"

using namespace tl_translate::pyhf::model;
using tl_translate::pyhf::schema::Workspace;

namespace {

// Builds HistFactory models from small JSON workspaces and checks the resulting parameter records,
// auxiliary terms, likelihood values, warnings and error texts. A test passes its document to
// compile or compile_ok, which parse it into a Workspace and hand that to from_workspace_impl; ws1
// writes the surrounding JSON when one channel is enough. Tests of accepted documents then look up
// records by name through param or read the channels directly, while tests of refused documents
// compare the displayed error. The only shared state is this constant text and the static
// placeholder in param, so the tests can run in any order.
const char* kHello =
    R"({"channels":[{"name":"singlechannel","samples":[{"name":"signal","data":[12.0,11.0],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},{"name":"background","data":[50.0,52.0],"modifiers":[{"name":"uncorr_bkguncrt","type":"shapesys","data":[3.0,7.0]}]}]}],"observations":[{"name":"singlechannel","data":[51.0,48.0]}],"measurements":[{"name":"Measurement","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})";

// Parsing and compiling are separate steps. A document that does not parse fails the test here
// even when the caller expects an error, so a refusal case must be well-formed workspace JSON that
// breaks only in from_workspace_impl.
Result<HistFactoryModel> compile(const std::string& json, std::uint8_t ncode = 1, std::uint8_t hcode = 2) {
  auto ws = Workspace::from_json_str(json);
  EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().display());
  if (!ws) return tl_core::fail(ws.error());
  return HistFactoryModel::from_workspace_impl(*ws, ncode, hcode);
}

// A failed compile is recorded but does not stop the test: the caller gets a default-constructed
// model and carries on. Callers therefore need an ASSERT on a size before indexing wherever an
// empty model would be read out of range.
HistFactoryModel compile_ok(const std::string& json) {
  auto m = compile(json);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  return m.value_or(HistFactoryModel{});
}

// A one-channel workspace around the given samples text, observations and config parameters.
std::string ws1(const std::string& samples, const std::string& obs, const std::string& params = "[]",
                const std::string& channel = "c") {
  // The pieces are spliced in as raw text with no escaping, so samples, obs and params must each
  // be a complete JSON array. The channel name goes into both the channel and its observations so
  // that the two match, and the POI is always "mu".
  return R"({"channels":[{"name":")" + channel + R"(","samples":)" + samples + R"(}],"observations":[{"name":")" +
         channel + R"(","data":)" + obs + R"(}],"measurements":[{"name":"m","config":{"poi":"mu","parameters":)" +
         params + "}}]}";
}

// The returned reference points into m.parameters, so the model must outlive it; do not pass a
// temporary model. The lookup takes full names, which for per-bin modifiers include the index, as
// in "st[0]".
const Parameter& param(const HistFactoryModel& m, const std::string& name) {
  for (const auto& p : m.parameters)
    if (p.name == name) return p;
  // Being static, this gives the not-found path a valid object to refer to after the function
  // returns. The failure is recorded and the caller's remaining checks run against an empty
  // record.
  static Parameter none;
  ADD_FAILURE() << "no parameter " << name;
  return none;
}

}  // namespace

TEST(HfCompile, TwoBinWorkspace) {
  const auto m = compile_ok(kHello);
  // A shapesys yields one parameter per bin, named with a zero-based index, while a normfactor
  // yields a single parameter with its plain name.
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "uncorr_bkguncrt[0]", "uncorr_bkguncrt[1]"}));
  EXPECT_EQ(m.parameter_bounds(), (tl_core::Bounds{{0, 10}, {1e-10, 10}, {1e-10, 10}}));
  EXPECT_EQ(m.parameter_init(), (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(m.poi_index, std::optional<std::size_t>(0));
  // At all ones the main means are 12 + 50 = 62 and 11 + 52 = 63 against 51 and 48 observed. The
  // value also contains one Poisson auxiliary term for each of the two gammas.
  EXPECT_NEAR(m.nll(std::vector<double>{1, 1, 1}).value(), 15.387627173157455, 1e-12 * 15.4);
  ASSERT_EQ(m.channels.size(), 1u);
  const auto& aux = m.channels[0].aux_constraints;
  ASSERT_EQ(aux.size(), 1u);
  // The auxiliary constraint refers back to its modifier by position: sample 1 is "background" and
  // modifier 0 its shapesys. Samples keep document order, since sorting by name would put
  // "background" first.
  EXPECT_EQ(aux[0].sample_idx, 1u);
  EXPECT_EQ(aux[0].modifier_idx, 0u);
  // tau is (nominal / uncertainty) squared, here (50 / 3)^2 or about 277.8. The auxiliary
  // observation equals tau, so the auxiliary term is smallest at gamma = 1.
  EXPECT_DOUBLE_EQ(aux[0].tau[0], (50.0 / 3) * (50.0 / 3));
  EXPECT_EQ(aux[0].observed, aux[0].tau);
  const auto* nf = std::get_if<NormFactor>(&m.channels[0].samples[0].modifiers[0]);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->param_idx, 0u);
}

TEST(HfCompile, ParameterOrderAndSharing) {
  // No measurement: the POI is "mu" at index 0, here used by a normsys. Channels b then a: the
  // parameters of b come first, the model channels are sorted.
  const std::string doc =
      R"({"channels":[
        {"name":"b","samples":[{"name":"s","data":[1,2],"modifiers":[{"name":"nb","type":"normsys","data":{"hi":1.1,"lo":0.9}},
                                                                  {"name":"shared","type":"lumi","data":null}]}]},
        {"name":"a","samples":[{"name":"s","data":[3],"modifiers":[{"name":"na","type":"normfactor","data":null},
                                                                {"name":"shared","type":"histosys","data":{"hi_data":[4],"lo_data":[2]}},
                                                                {"name":"mu","type":"normsys","data":{"hi":1.2,"lo":0.8}}]}]}],
       "observations":[{"name":"a","data":[3]},{"name":"b","data":[1,2]}],"measurements":[]})";
  const auto m = compile_ok(doc);
  // Five modifiers give four parameters because "shared" is registered once, by the lumi in
  // channel b, and reused by the histosys in a. "mu" leads the list although the only modifier
  // using it comes last in the document.
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "nb", "shared", "na"}));
  EXPECT_EQ(m.channel_names(), (std::vector<std::string>{"a", "b"}));
  // The normsys named like the POI keeps the POI's record; "shared" keeps the lumi defaults.
  EXPECT_EQ(m.parameters[0].bounds, std::make_pair(0.0, 10.0));
  // A normsys would normally bring a constraint with it; here the POI's record already exists, so
  // the parameter stays free.
  EXPECT_FALSE(m.parameters[0].constrained);
  EXPECT_EQ(m.parameters[2].constraint_width, std::optional<double>(0.02));
  EXPECT_EQ(m.parameters[2].init, 1.0);
  // The three entries are the one bin of a and the two bins of b; no auxiliary data is included.
  EXPECT_EQ(m.expected_data(m.parameter_init()).value().size(), 3u);
}

TEST(HfCompile, StaterrorWidthsArePooledByName) {
  const std::string doc = R"({"channels":[
      {"name":"c1","samples":[{"name":"s1","data":[10,0],"modifiers":[{"name":"mu","type":"normfactor","data":null},
                                                                   {"name":"st","type":"staterror","data":[3,0]}]}]},
      {"name":"c2","samples":[{"name":"s2","data":[30,0],"modifiers":[{"name":"st","type":"staterror","data":[4,0]}]}]}],
      "observations":[{"name":"c1","data":[10,0]},{"name":"c2","data":[30,0]}],"measurements":[]})";
  const auto m = compile_ok(doc);
  // Uncertainties add in quadrature and nominals add linearly over both channels: sqrt(3^2 + 4^2)
  // / (10 + 30) = 5 / 40 = 0.125.
  EXPECT_DOUBLE_EQ(*param(m, "st[0]").constraint_width, 0.125);
  EXPECT_TRUE(param(m, "st[0]").constrained);
  // Bin 1 has a total nominal of 0, so no relative width can be formed. The parameter is pinned at
  // 1 by equal bounds and carries neither a constraint nor a centre.
  EXPECT_EQ(param(m, "st[1]").bounds, std::make_pair(1.0, 1.0));
  EXPECT_FALSE(param(m, "st[1]").constrained);
  EXPECT_FALSE(param(m, "st[1]").constraint_center.has_value());

  // Each channel is consistent by itself, with two bins and two uncertainties in c1 and one of
  // each in c2. The conflict appears only when the widths of "st" are pooled across channels.
  const std::string bad = R"({"channels":[
      {"name":"c1","samples":[{"name":"s1","data":[10,1],"modifiers":[{"name":"st","type":"staterror","data":[3,1]}]}]},
      {"name":"c2","samples":[{"name":"s2","data":[30],"modifiers":[{"name":"st","type":"staterror","data":[4]}]}]}],
      "observations":[{"name":"c1","data":[10,1]},{"name":"c2","data":[30]}],"measurements":[]})";
  EXPECT_EQ(compile(bad).error().display(), "Validation error: StatError modifier 'st' bin length mismatch: 2 != 1");
}

TEST(HfCompile, ShapesysBinWithoutUncertaintyIsFixed) {
  const auto m = compile_ok(ws1(
      R"([{"name":"sig","data":[5,5],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},
          {"name":"bkg","data":[50,60],"modifiers":[{"name":"ss","type":"shapesys","data":[5,0]}]}])",
      "[55,61]"));
  EXPECT_EQ(param(m, "ss[0]").bounds, std::make_pair(1e-10, 10.0));
  EXPECT_EQ(param(m, "ss[1]").bounds, std::make_pair(1.0, 1.0));
  const auto& aux = m.channels[0].aux_constraints[0];
  // Bin 0 gives (50 / 5)^2 = 100. In bin 1 the uncertainty is 0 and the ratio has no finite value,
  // so tau and the observation are both set to 1.
  EXPECT_EQ(aux.tau[0], 100.0);
  EXPECT_EQ(aux.tau[1], 1.0);
  EXPECT_EQ(aux.observed[1], 1.0);
  // The fixed bin keeps its auxiliary term Poisson(1 | 1 * 1), a constant 1: the NLL is the
  // main bins, Poisson(100 | 100) and that 1.
  const std::vector<double> x{1, 1, 1};
  // The main means are 5 + 50 = 55 and 5 + 60 = 65 against 55 and 61 observed. Each lgamma(n + 1)
  // is ln n!, so the model's NLL must keep the constant factorial terms to match.
  const double expect = (55 - 55 * std::log(55.0) + std::lgamma(56.0)) +
                        (65 - 61 * std::log(65.0) + std::lgamma(62.0)) +
                        (100 - 100 * std::log(100.0) + std::lgamma(101.0)) + 1.0;
  EXPECT_NEAR(m.nll(x).value(), expect, 1e-10);
  // The prepared form has to give the same value as the model itself, including the constant from
  // the fixed bin.
  auto p = m.prepared();
  EXPECT_NEAR(p.nll(x).value(), expect, 1e-10);
  // The fixed gamma has no Poisson width (the ranking leaves it out).
  EXPECT_EQ(m.poisson_constraint_sigmas().size(), 1u);
}

TEST(HfCompile, ZeroUncertaintyShapesysKeepsItsAuxiliaryTerm) {
  // signal [5] scaled by mu, background [10] with a shapesys of uncertainty 0, observed [15].
  const auto m = compile_ok(ws1(
      R"([{"name":"signal","data":[5],"modifiers":[{"name":"mu","type":"normfactor","data":null}]},
          {"name":"background","data":[10],"modifiers":[{"name":"g","type":"shapesys","data":[0.0]}]}])",
      "[15]"));
  // The fixed gamma still occupies a slot in the parameter vector, so each point below needs two
  // entries, mu and then g[0].
  ASSERT_EQ(m.dim(), 2u);
  EXPECT_EQ(param(m, "g[0]").bounds, std::make_pair(1.0, 1.0));
  EXPECT_FALSE(param(m, "g[0]").constrained);
  const auto& aux = m.channels[0].aux_constraints[0];
  EXPECT_EQ(aux.tau, std::vector<double>{1.0});
  EXPECT_EQ(aux.observed, std::vector<double>{1.0});

  // -scipy.stats.poisson.logpmf(15, 15) = 2.2785183673077434 (main bin, mean 5 + 10) plus
  // -scipy.stats.poisson.logpmf(1, 1) = 1.0 (auxiliary datum 1, mean tau * gamma = 1).
  const std::vector<double> x{1, 1};
  const double expect = 3.2785183673077434;
  EXPECT_NEAR(m.nll(x).value(), expect, 1e-12);
  auto p = m.prepared();
  EXPECT_NEAR(p.nll(x).value(), expect, 1e-12);
  // The gradient buffer has one slot per parameter. Only the returned value is compared here, to
  // show that the gradient path keeps the constant term too.
  std::vector<double> grad(2);
  EXPECT_NEAR(m.nll_grad_prepared(p, x, grad).value(), expect, 1e-12);
  tl_ad::tape::Tape tape;
  // Tape inputs are handles, given in parameter order. nll_on_tape returns another handle, which
  // has to be read back through tape.value on the same tape.
  std::vector<std::size_t> h{tape.input(1.0), tape.input(1.0)};
  EXPECT_NEAR(tape.value(m.nll_on_tape(tape, h).value()), expect, 1e-12);
  // At mu = 1.2: -scipy.stats.poisson.logpmf(15, 16) = 2.310440550244177, plus the same 1.
  EXPECT_NEAR(m.nll(std::vector<double>{1.2, 1}).value(), 3.310440550244177, 1e-12);
  // mu = 0 and 2: -scipy.stats.poisson.logpmf(15, 10) and (15, 20), each plus the same 1.
  EXPECT_NEAR(m.nll(std::vector<double>{0.0, 1}).value(), 4.360494988930203, 1e-12);
  // Here the mean is 2 * 5 + 10 = 20. Because gamma stays at 1, changing mu moves only the
  // main-bin term and the auxiliary part remains exactly 1.
  EXPECT_NEAR(m.nll(std::vector<double>{2.0, 1}).value(), 3.9632872805310306, 1e-12);

  // Expected data with the auxiliary data: the main bin 15, then tau * gamma = 1.
  EXPECT_EQ(m.expected_data_pyhf(x).value(), (std::vector<double>{15.0, 1.0}));
  EXPECT_EQ(m.expected_data_pyhf_main(x).value(), std::vector<double>{15.0});
  EXPECT_TRUE(m.poisson_constraint_sigmas().empty());
}

TEST(HfCompile, MeasurementConfiguration) {
  const std::string samples =
      R"([{"name":"s","data":[5,6,7],"modifiers":[
          {"name":"mu","type":"normfactor","data":null},
          {"name":"sf","type":"shapefactor","data":null},
          {"name":"g","type":"shapefactor","data":null},
          {"name":"ns","type":"normsys","data":{"hi":1.1,"lo":0.9}},
          {"name":"ga","type":"normsys","data":{"hi":1.1,"lo":0.9}},
          {"name":"ln","type":"normsys","data":{"hi":1.1,"lo":0.9}},
          {"name":"un","type":"normsys","data":{"hi":1.1,"lo":0.9}},
          {"name":"lumi","type":"lumi","data":null},
          {"name":"fx","type":"normfactor","data":null}]}])";
  const std::string params = R"([
      {"name":"sf","inits":[2.0]},
      {"name":"g","inits":[3.0,4.0],"bounds":[[0,5],[1,6]]},
      {"name":"g[2]","inits":[9.0]},
      {"name":"ns","auxdata":[0.5],"sigmas":[1],"constraint":{"type":" NoSys "}},
      {"name":"ga","constraint":{"type":"gamma","rel_uncertainty":0.1}},
      {"name":"ln","constraint":{"type":"LogNormal","rel_uncertainty":0.2}},
      {"name":"un","constraint":{"type":"uniform"}},
      {"name":"lumi","auxdata":[1],"sigmas":[0.05],"bounds":[[0.5,1.5]]},
      {"name":"fx","fixed":true,"inits":[3]}])";
  const auto m = compile_ok(ws1(samples, "[5,6,7]", params));
  // A single init on a per-bin modifier is spread over all its bins, so 2.0 reaches sf[0], sf[1]
  // and sf[2].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(param(m, "sf[" + std::to_string(i) + "]").init, 2.0);
  EXPECT_EQ(param(m, "g[0]").init, 3.0);
  EXPECT_EQ(param(m, "g[1]").init, 4.0);
  // With several entries the inits and bounds are matched by bin, so bin 1 takes the second pair,
  // [1,6].
  EXPECT_EQ(param(m, "g[1]").bounds, std::make_pair(1.0, 6.0));
  EXPECT_EQ(param(m, "g[2]").init, 9.0);  // matched as bin 0 of its own entry
  // The two bounds listed under "g" do not reach bin 2 and the entry "g[2]" gives none, so the
  // default range remains.
  EXPECT_EQ(param(m, "g[2]").bounds, std::make_pair(0.0, 10.0));
  const auto& ns = param(m, "ns");
  // The auxdata value becomes the starting value, and NoSys then pins the parameter there with
  // bounds [0.5,0.5]. The spaces around the type name in the document do not prevent the match.
  EXPECT_EQ(ns.init, 0.5);
  EXPECT_EQ(ns.bounds, std::make_pair(0.5, 0.5));
  EXPECT_FALSE(ns.constrained);
  EXPECT_EQ(ns.constraint_term.kind, ConstraintTerm::Kind::NoSys);
  const auto& ga = param(m, "ga");
  // A gamma constraint is centred on 1 with the relative uncertainty as its width. The lower bound
  // sits just above zero because the gamma term takes the logarithm of the parameter.
  EXPECT_EQ(ga.init, 1.0);
  EXPECT_EQ(ga.bounds, std::make_pair(1e-10, 5.0));
  EXPECT_EQ(ga.constraint_center, std::optional<double>(1.0));
  EXPECT_EQ(ga.constraint_width, std::optional<double>(0.1));
  EXPECT_EQ(ga.constraint_term, ConstraintTerm::gamma(0.1));
  EXPECT_EQ(param(m, "ln").constraint_term, ConstraintTerm::log_normal(0.2));
  // Unlike the gamma case, the width stays at 1; the 0.2 is kept only inside the constraint term.
  EXPECT_EQ(param(m, "ln").constraint_width, std::optional<double>(1.0));
  EXPECT_FALSE(param(m, "un").constrained);
  EXPECT_EQ(param(m, "un").constraint_term.kind, ConstraintTerm::Kind::Uniform);
  // The sigma from the measurement replaces the 0.02 that a lumi modifier gets by default.
  EXPECT_EQ(param(m, "lumi").constraint_width, std::optional<double>(0.05));
  EXPECT_EQ(param(m, "lumi").bounds, std::make_pair(0.5, 1.5));
  // Fixing is expressed through the bounds: both ends collapse onto the configured init of 3,
  // replacing the usual range.
  EXPECT_EQ(param(m, "fx").bounds, std::make_pair(3.0, 3.0));
  EXPECT_EQ(param(m, "fx").init, 3.0);
}

TEST(HfCompile, InvalidBoundsAreRefused) {
  const std::string samples = R"([{"name":"s","data":[5],"modifiers":[{"name":"k","type":"normfactor","data":null}]}])";
  // The workspace names "mu" as POI but has only the modifier "k". Getting the bounds message
  // shows that bounds are checked before the missing POI is reported.
  EXPECT_EQ(compile(ws1(samples, "[5]", R"([{"name":"k","bounds":[[5,1]]}])")).error().display(),
            "Validation error: Invalid bounds for parameter 'k': lower=5 upper=1");
}

TEST(HfCompile, Warnings) {
  // The capture must exist before the compile, since the warnings are emitted while the model is
  // being built.
  tl_support::log::Capture cap;
  const auto m = compile_ok(ws1(
      R"([{"name":"s","data":[5],"modifiers":[{"name":"mu","type":"normfactor","data":null},
                                               {"name":"n0","type":"normsys","data":{"hi":1.3,"lo":0}},
                                               {"name":"w","type":"wibble"},
                                               {"name":"x","type":"normsys","data":{"hi":1.1}}]}])",
      "[5]"));
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].target, "tl_translate::pyhf::model");
  EXPECT_EQ(recs[0].message, "Unknown modifier type 'wibble' in sample 's' \u2014 skipped");
  // A normsys without "lo" is treated like an unknown type and skipped, so "x" never becomes a
  // parameter.
  EXPECT_EQ(recs[1].message, "Unknown modifier type 'normsys' in sample 's' \u2014 skipped");
  // This warning comes last although n0 precedes w and x in the document, so records do not follow
  // document order. At alpha = -1 the fallback scales the nominal by lo, giving 5 * 0 = 0.
  EXPECT_EQ(recs[2].message, "NormSys 'n0': non-positive factor (hi=1.3, lo=0), will use linear fallback");
  EXPECT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "n0"}));
  // Linear fallback: 0 at alpha = -1.
  EXPECT_EQ(m.expected_data(std::vector<double>{1, -1}).value()[0], 0.0);
}

TEST(HfCompile, ErrorMessages) {
  const std::string one = R"([{"name":"s","data":[1,2],"modifiers":[]}])";
  struct Case {
    std::string doc;
    std::string message;
  };
  // Several of these documents have no "mu" modifier, yet they report their own structural error,
  // so the POI check must stay behind the shape checks. The expected bin count in a mismatch comes
  // from the channel's first sample, as with sample 't' below.
  const Case cases[] = {
      {R"({"channels":[{"name":"c","samples":[{"name":"s","data":[1],"modifiers":[]}]}],"observations":[],"measurements":[]})",
       "Workspace missing observations for channel 'c'"},
      {ws1("[]", "[]"), "Channel 'c' has no bins (empty sample data)"},
      {ws1(R"([{"name":"s","data":[],"modifiers":[]}])", "[]"), "Channel 'c' has no bins (empty sample data)"},
      {ws1(one, "[1]"), "Channel 'c' observations length mismatch: expected 2, got 1"},
      {ws1(R"([{"name":"s","data":[1,2],"modifiers":[]},{"name":"t","data":[1],"modifiers":[]}])", "[1,2]"),
       "Channel 'c' sample 't' bin length mismatch: expected 2, got 1"},
      {ws1(R"([{"name":"s","data":[1,2],"modifiers":[{"name":"h","type":"histosys","data":{"hi_data":[1],"lo_data":[1,2]}}]}])",
           "[1,2]"),
       "Channel 'c' sample 's' HistoSys 'h' template length mismatch: expected 2, got hi=1, lo=2"},
      {ws1(R"([{"name":"s","data":[1,2],"modifiers":[{"name":"k","type":"shapesys","data":[1]}]}])", "[1,2]"),
       "Channel 'c' sample 's' ShapeSys 'k' bin length mismatch: expected 2, got 1"},
      {ws1(R"([{"name":"s","data":[1,2],"modifiers":[{"name":"k","type":"staterror","data":[1,2,3]}]}])", "[1,2]"),
       "Channel 'c' sample 's' StatError 'k' bin length mismatch: expected 2, got 3"},
      // A POI that no modifier uses (a per-bin modifier of that name registers other names).
      {ws1(R"([{"name":"s","data":[1,2],"modifiers":[{"name":"mu","type":"shapefactor","data":null}]}])", "[1,2]"),
       "parameter of interest 'mu' is not a modifier of any sample"},
  };
  for (const auto& c : cases) {
    auto m = compile(c.doc);
    // Stopping here is necessary because error() may be read only from a failed result; the
    // message identifies which case was accepted.
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error().display(), "Validation error: " + c.message);
  }
}

TEST(HfCompile, RepeatedNamesAndBadCountsAreRefused) {
  const auto doc = [](const std::string& channels, const std::string& observations) {
    return R"({"channels":)" + channels + R"(,"observations":)" + observations + R"(,"measurements":[]})";
  };
  const std::string c1 =
      R"({"name":"c","samples":[{"name":"first","data":[1],"modifiers":[{"name":"mu","type":"normfactor","data":null}]}]})";
  // It shares only its name with c1 and holds a different sample, so the refusal rests on the
  // channel name and not on equal content.
  const std::string c2 = R"({"name":"c","samples":[{"name":"second","data":[2],"modifiers":[]}]})";
  struct Case {
    std::string doc;
    std::string message;
  };
  // Where several counts are negative, the first one is reported with a zero-based index:
  // [1,-0.5,-2] names bin 1.
  const Case cases[] = {
      {doc("[" + c1 + "," + c2 + "]", R"([{"name":"c","data":[7]}])"), "Workspace has duplicate channel 'c'"},
      {doc("[" + c1 + "]", R"([{"name":"c","data":[7]},{"name":"c","data":[8]}])"),
       "Workspace has duplicate observations for channel 'c'"},
      {ws1(R"([{"name":"s","data":[1],"modifiers":[]},{"name":"t","data":[1],"modifiers":[]},{"name":"s","data":[2],"modifiers":[]}])",
           "[1]"),
       "Channel 'c' has duplicate sample 's'"},
      {ws1(R"([{"name":"s","data":[1,2,3],"modifiers":[]}])", "[1,-0.5,-2]"),
       "Channel 'c' observations must be non-negative: bin 1 has -0.5"},
  };
  for (const auto& c : cases) {
    auto m = compile(c.doc);
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error().display(), "Validation error: " + c.message);
  }
  // Documents built in memory (not read from JSON) may carry a non-finite count.
  auto ws = Workspace::from_json_str(ws1(R"([{"name":"s","data":[1,2],"modifiers":[]}])", "[1,2]")).value();
  // JSON has no NaN literal, so the count is overwritten after parsing and the workspace goes
  // straight to from_workspace_impl, with the same two codes that compile uses by default.
  ws.observations[0].data[0] = std::nan("");
  EXPECT_EQ(HistFactoryModel::from_workspace_impl(ws, 1, 2).error().display(),
            "Validation error: Channel 'c' observations must contain only finite values");

  // Unrelated observations, a zero count and a same-named sample in another channel are fine.
  const auto m =
      compile_ok(doc("[" + c1 + R"(,{"name":"d","samples":[{"name":"first","data":[2],"modifiers":[]}]}])",
                     R"([{"name":"zz","data":[1,2,3]},{"name":"c","data":[0]},{"name":"d","data":[-0.0]}])"));
  // The "zz" observations match no channel and add none. The -0.0 count is accepted because
  // negative zero does not compare below zero.
  ASSERT_EQ(m.channels.size(), 2u);
  EXPECT_EQ(m.channels[0].observed, std::vector<double>{0});
}
