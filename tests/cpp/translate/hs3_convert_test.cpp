// Name resolution of HS3 documents and their conversion into the HistFactory model.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "translate/hs3/convert.hpp"

namespace {

using namespace tl_translate::hs3;
using nlohmann::json;
using tl_translate::pyhf::model::HistFactoryModel;

// One histfactory channel "SR" with data "obs"; samples and extras are set per test.
json doc(const std::vector<json>& samples, const std::vector<double>& observed = {5.0, 6.0}) {
  json d = json::parse(R"({
    "distributions": [{"name": "SR", "type": "histfactory_dist", "axes": [{"name": "x"}]}],
    "data": [{"name": "obs", "type": "binned"}],
    "domains": [],
    "parameter_points": [{"name": "default_values", "parameters": []}],
    "analyses": [{"name": "main", "likelihood": "L", "parameters_of_interest": ["mu"], "domains": ["dom"]}],
    "likelihoods": [{"name": "L", "distributions": ["SR"], "data": ["obs"]}],
    "metadata": {"hs3_version": "0.2"}
  })");
  d["distributions"][0]["samples"] = samples;
  d["data"][0]["contents"] = observed;
  return d;
}

json sample(const std::string& name, const std::vector<double>& contents, const std::vector<json>& modifiers,
            const std::vector<double>& errors = {}) {
  json s = {{"name", name}, {"data", {{"contents", contents}}}, {"modifiers", modifiers}};
  if (!errors.empty()) s["data"]["errors"] = errors;
  return s;
}

const json kMu = {{"name", "mu"}, {"type", "normfactor"}, {"parameter", "mu"}};

void add_dist(json& d, const json& dist) { d["distributions"].push_back(dist); }
void set_points(json& d, const std::vector<json>& params) { d["parameter_points"][0]["parameters"] = params; }
void set_domain(json& d, const std::string& name, const std::vector<json>& axes) {
  d["domains"].push_back({{"name", name}, {"type", "product_domain"}, {"axes", axes}});
}

convert::ConvertResult<HistFactoryModel> load(const json& d, std::optional<std::string> analysis = std::nullopt,
                                              std::optional<std::string> points = std::nullopt) {
  return convert::from_hs3(d.dump(), analysis, points, 0, 0);
}

HistFactoryModel load_ok(const json& d) {
  auto r = load(d);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return r ? std::move(*r) : HistFactoryModel{};
}

std::string load_err(const json& d, std::optional<std::string> analysis = std::nullopt,
                     std::optional<std::string> points = std::nullopt) {
  auto r = load(d, std::move(analysis), std::move(points));
  EXPECT_FALSE(r);
  return r ? "<ok>" : r.error().display();
}

const tl_translate::pyhf::model::Parameter& param(const HistFactoryModel& m, const std::string& name) {
  for (const auto& p : m.parameters)
    if (p.name == name) return p;
  ADD_FAILURE() << "no parameter " << name;
  return m.parameters.front();
}

TEST(Hs3Resolve, Errors) {
  const json base = doc({sample("bkg", {1, 2}, {kMu})});
  json no_analyses = base;
  no_analyses["analyses"] = json::array();
  json no_points = base;
  no_points["parameter_points"] = json::array();
  json no_likelihood = base;
  no_likelihood["analyses"][0]["likelihood"] = "nope";
  json no_dist = base;
  no_dist["likelihoods"][0]["distributions"][0] = "ghost";
  json no_data = base;
  no_data["likelihoods"][0]["data"][0] = "ghost";
  const json short_sample =
      doc({sample("sig", {1, 2, 3, 4, 5}, {kMu}), sample("bkg", {1, 2, 3, 4}, {})}, {1, 2, 3, 4, 5});

  EXPECT_EQ(load_err(base, "other"), "HS3 resolve error: analysis not found: other");
  EXPECT_EQ(load_err(base, ""), "HS3 resolve error: analysis not found: ");
  EXPECT_EQ(load_err(no_analyses), "HS3 resolve error: analysis not found: (empty)");
  EXPECT_EQ(load_err(no_points), "HS3 resolve error: parameter point set not found: default_values");
  EXPECT_EQ(load_err(no_points, std::nullopt, "p"), "HS3 resolve error: parameter point set not found: p");
  EXPECT_EQ(load_err(no_likelihood), "HS3 resolve error: likelihood not found: nope");
  EXPECT_EQ(load_err(no_dist), "HS3 resolve error: distribution not found: ghost");
  EXPECT_EQ(load_err(no_data), "HS3 resolve error: data not found: ghost");
  EXPECT_EQ(load_err(short_sample),
            "HS3 resolve error: bin count mismatch in channel SR: observed has 5 bins but "
            "sample bkg has 4");
  // Reading comes first: a syntax error hides a missing analysis.
  EXPECT_EQ(convert::from_hs3("{", "x", std::nullopt, 0, 0).error().display(),
            "JSON parse error: EOF while parsing an object at line 1 column 1");
}

// A per-bin list that does not match the channel's bins would be read out of bounds by the
// model; resolution refuses it.
TEST(Hs3Resolve, ModifierListsMatchTheBins) {
  const json histo = {{"name", "h"},
                      {"type", "histosys"},
                      {"parameter", "a"},
                      {"constraint_name", "c"},
                      {"data", {{"hi", {{"contents", {1, 2}}}}, {"lo", {{"contents", json::array({1})}}}}}};
  const json stat = {
      {"name", "st"}, {"type", "staterror"}, {"parameters", json::array({"g0"})}, {"constraint_type", "Gaussian"}};
  const json shape = {
      {"name", "ss"}, {"type", "shapesys"}, {"parameters", {"s0", "s1", "s2"}}, {"data", {{"vals", json::array({1})}}}};
  const json factor = {{"name", "sf"}, {"type", "shapefactor"}, {"parameter", "f"}};
  const std::pair<json, std::string> cases[] = {
      {histo, "modifier 'h' of sample 'bkg' in channel 'SR' has 1 entries, expected 2"},
      {stat, "modifier 'st' of sample 'bkg' in channel 'SR' has 1 entries, expected 2"},
      {shape, "modifier 'ss' of sample 'bkg' in channel 'SR' has 3 entries, expected 2"},
      {factor, "modifier 'sf' of sample 'bkg' in channel 'SR' has 1 entries, expected 2"},
  };
  for (const auto& [mod, message] : cases) {
    EXPECT_EQ(load_err(doc({sample("bkg", {1, 2}, {kMu, mod})})), "HS3 resolve error: " + message);
  }
  // A shorter shapesys uncertainty list is allowed: the bins it does not cover get tau 0.
  const json short_vals = {
      {"name", "ss"}, {"type", "shapesys"}, {"parameters", {"s0", "s1"}}, {"data", {{"vals", json::array({2})}}}};
  const HistFactoryModel m = load_ok(doc({sample("bkg", {10, 20}, {kMu, short_vals})}));
  EXPECT_EQ(m.channels.at(0).aux_constraints.at(0).tau, (std::vector<double>{25.0, 0.0}));
  EXPECT_TRUE(m.nll(std::vector<double>{1.0, 1.0, 1.0}).has_value());
}

TEST(Hs3Resolve, SelectionAndDefaults) {
  json d = doc({sample("bkg", {1, 2}, {kMu, {{"name", "n"}, {"type", "normfactor"}, {"parameter", "k"}}})});
  // The first analysis is taken even when a later one shares its name.
  d["analyses"].push_back({{"name", "main"},
                           {"likelihood", "L"},
                           {"parameters_of_interest", json::array({"k"})},
                           {"domains", json::array()}});
  d["analyses"].push_back(
      {{"name", ""}, {"likelihood", "L"}, {"parameters_of_interest", json::array()}, {"domains", json::array()}});
  set_domain(d, "dom", {{{"name", "mu"}, {"min", 0}, {"max", 0}}, {{"name", "k"}, {"min", 2}, {"max", 5}}});
  set_points(d, {{{"name", "mu"}, {"value", 0.5}},
                 {{"name", "binWidth_x_0"}, {"value", 3}},
                 {{"name", "binWidth"}, {"value", 7}},
                 {{"name", "k"}, {"value", 3}},
                 {{"name", "k"}, {"value", 4}}});
  const HistFactoryModel m = load_ok(d);
  ASSERT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "k"}));
  EXPECT_EQ(m.poi_index, std::optional<std::size_t>(0));
  EXPECT_EQ(m.parameters[0].bounds, std::make_pair(0.0, 10.0));
  EXPECT_EQ(m.parameters[0].init, 0.5);
  EXPECT_EQ(m.parameters[1].bounds, std::make_pair(2.0, 5.0));
  EXPECT_EQ(m.parameters[1].init, 4.0);

  // The analysis named by the empty text; no parameter of interest.
  auto empty = load(d, "");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->poi_index.has_value());
  EXPECT_EQ(empty->parameter_names(), (std::vector<std::string>{"mu", "k"}));

  // A wanted set that does not exist falls back to the first set.
  auto fallback = load(d, std::nullopt, "nope");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->parameters[1].init, 4.0);

  // A parameter of interest listed twice gives two parameters; the modifiers use the second, so
  // the first, the model's parameter of interest, scales nothing.
  json twice = d;
  twice["analyses"][0]["parameters_of_interest"] = {"mu", "mu"};
  EXPECT_EQ(load_err(twice), "Validation error: parameter of interest 'mu' is not a modifier of any sample");
  json unused = d;
  unused["analyses"][0]["parameters_of_interest"] = {"k", "mu"};
  EXPECT_EQ(load_ok(unused).parameter_names(), (std::vector<std::string>{"k", "mu"}));
  unused["analyses"][0]["parameters_of_interest"] = {"nu"};
  EXPECT_EQ(load_err(unused), "Validation error: parameter of interest 'nu' is not a modifier of any sample");
}

TEST(Hs3Resolve, LikelihoodPairs) {
  json d = doc({sample("bkg", {1, 2}, {kMu})});
  add_dist(d, {{"name", "SR2"},
               {"type", "histfactory_dist"},
               {"axes", json::array()},
               {"samples", json::array({sample("b2", {3}, {kMu})})}});
  add_dist(d, {{"name", "g"}, {"type", "gaussian_dist"}, {"x", "mu"}, {"mean", "m"}, {"sigma", 1}});
  add_dist(d, {{"name", "raw"}, {"type", "weird"}});
  d["data"].push_back({{"name", "obs2"}, {"type", "binned"}, {"contents", json::array({4})}});
  // Non-histfactory pairs are skipped before their data are looked up; a third distribution
  // without data is never looked up.
  d["likelihoods"][0]["distributions"] = {"g", "SR", "raw", "SR2", "ghost"};
  d["likelihoods"][0]["data"] = {"missing", "obs", "missing", "obs2"};
  const HistFactoryModel m = load_ok(d);
  EXPECT_EQ(m.channel_names(), (std::vector<std::string>{"SR", "SR2"}));
  EXPECT_EQ(m.channels[1].observed, std::vector<double>{4.0});

  // A distribution and data named by two pairs give two equal channels.
  json twice = doc({sample("bkg", {1, 2}, {kMu})});
  twice["likelihoods"][0]["distributions"] = {"SR", "SR"};
  twice["likelihoods"][0]["data"] = {"obs", "obs"};
  const HistFactoryModel t = load_ok(twice);
  ASSERT_EQ(t.channels.size(), 2u);
  EXPECT_EQ(t.channels[1].observed, t.channels[0].observed);
  EXPECT_EQ(t.channels[1].samples[0].nominal, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(t.channels[1].samples[0].modifiers.size(), 1u);

  // A later distribution of the same name replaces the earlier one.
  json dup = doc({sample("bkg", {1, 2}, {kMu})});
  add_dist(dup, {{"name", "SR"},
                 {"type", "histfactory_dist"},
                 {"axes", json::array()},
                 {"samples", json::array({sample("other", {7, 8}, {kMu})})}});
  EXPECT_EQ(load_ok(dup).channels.at(0).samples.at(0).name, "other");
}

TEST(Hs3Resolve, ShapeSysWithoutUncertaintiesIsDropped) {
  auto shapesys = [](const json& vals) {
    json m = {{"name", "ss"}, {"type", "shapesys"}, {"parameters", {"s0", "s1"}}};
    if (!vals.is_null()) m["data"] = {{"vals", vals}};
    return m;
  };
  const std::string warning = resolve::kShapeSysWarning;
  EXPECT_EQ(warning,
            "WARNING: skipping shapesys modifier with all-zero uncertainties (likely a template morphing formula lost "
            "during HS3 export)\n");
  for (const json& vals : {json{0.0, -0.0}, json::array(), json(nullptr)}) {
    testing::internal::CaptureStderr();
    const HistFactoryModel m = load_ok(doc({sample("bkg", {1, 2}, {kMu, shapesys(vals)})}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), warning) << vals.dump();
    EXPECT_EQ(m.parameter_names(), std::vector<std::string>{"mu"});
    EXPECT_TRUE(m.channels[0].aux_constraints.empty());
  }
  // A NaN is not zero (JSON text cannot hold one; set it in the read document).
  auto ws = schema::read_document(doc({sample("bkg", {1, 2}, {kMu, shapesys({0.0, 1.0})})}).dump());
  ASSERT_TRUE(ws);
  auto& hf = std::get<schema::Hs3Distribution::HistFactory>(ws->distributions[0].value);
  std::get<schema::modifier_de::ShapeSys>(hf.samples[0].modifiers[1].value).data->vals[1] = std::nan("");
  testing::internal::CaptureStderr();
  auto r = resolve::resolve(*ws, std::nullopt, std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->channels[0].samples[0].modifiers.size(), 2u);
}

TEST(Hs3Convert, ParameterLayout) {
  const json normsys = {
      {"name", "n"}, {"type", "normsys"}, {"parameter", "alpha"}, {"data", {{"hi", 1.1}, {"lo", 0.9}}}};
  const json normsys2 = {
      {"name", "n2"}, {"type", "normsys"}, {"parameter", "beta"}, {"data", {{"hi", 1.1}, {"lo", 0.9}}}};
  const json lumi = {{"name", "l"}, {"type", "lumi"}, {"parameter", "lumi"}};
  const json shape = {{"name", "ss"}, {"type", "shapesys"}, {"parameters", {"g0", "g1"}}, {"data", {{"vals", {1, 1}}}}};
  json d = doc({sample("sig", {1, 2}, {kMu, normsys, lumi}), sample("bkg", {3, 4}, {normsys2, shape, normsys})});
  add_dist(d, {{"name", "c_alpha"}, {"type", "gaussian_dist"}, {"x", "alpha"}, {"mean", "nom_alpha"}, {"sigma", 1}});
  add_dist(d, {{"name", "c_lumi"}, {"type", "lognormal_dist"}, {"x", "lumi"}, {"mean", "nom_lumi"}, {"sigma", 0.02}});
  add_dist(d, {{"name", "c_g0"}, {"type", "poisson_dist"}, {"x", "g0"}, {"mean", "nom_g0"}});
  add_dist(d, {{"name", "c_mu"}, {"type", "gaussian_dist"}, {"x", "mu"}, {"mean", "nom_mu"}, {"sigma", 3}});
  set_domain(d, "main_global_observables_set", {{{"name", "nom_alpha"}, {"min", -5}, {"max", 5}}});
  d["analyses"][0]["domains"] = {"dom", "main_global_observables_set", "no_such_domain"};
  set_points(d, {{{"name", "nom_alpha"}, {"value", 0.3}}});
  const HistFactoryModel m = load_ok(d);
  ASSERT_EQ(m.parameter_names(), (std::vector<std::string>{"mu", "alpha", "lumi", "beta", "g0", "g1"}));

  // The parameter of interest ignores its constraint distribution.
  EXPECT_FALSE(param(m, "mu").constrained);
  EXPECT_EQ(param(m, "mu").bounds, std::make_pair(0.0, 10.0));
  // Gaussian-constrained scalar: (-5, 5) from 0, centred on its global observable's value.
  const auto& alpha = param(m, "alpha");
  EXPECT_EQ(alpha.bounds, std::make_pair(-5.0, 5.0));
  EXPECT_EQ(alpha.init, 0.0);
  EXPECT_TRUE(alpha.constrained);
  EXPECT_EQ(alpha.constraint_center, 0.3);
  EXPECT_EQ(alpha.constraint_width, 1.0);
  // Lognormal constraints are Gaussian ones centred on 0.
  EXPECT_EQ(param(m, "lumi").constraint_center, 0.0);
  EXPECT_EQ(param(m, "lumi").constraint_width, 0.02);
  // Unconstrained scalar: (0, 10) from 1.
  EXPECT_EQ(param(m, "beta").bounds, std::make_pair(0.0, 10.0));
  EXPECT_EQ(param(m, "beta").init, 1.0);
  EXPECT_FALSE(param(m, "beta").constrained);
  // A Poisson-constrained gamma: constrained with width 0, so no Gaussian term.
  EXPECT_EQ(param(m, "g0").bounds, std::make_pair(0.0, 10.0));
  EXPECT_EQ(param(m, "g0").init, 1.0);
  EXPECT_TRUE(param(m, "g0").constrained);
  EXPECT_EQ(param(m, "g0").constraint_width, 0.0);
  EXPECT_FALSE(param(m, "g1").constrained);

  // Exponential normsys and piecewise-linear histosys codes as given; the normsys modifier
  // shared by two samples refers to one parameter.
  const auto& ns = std::get<tl_translate::pyhf::model::NormSys>(m.channels[0].samples[0].modifiers[1]);
  EXPECT_EQ(ns.param_idx, 1u);
  EXPECT_EQ(ns.interp_code, 0);
  EXPECT_EQ(std::get<tl_translate::pyhf::model::NormSys>(m.channels[0].samples[1].modifiers[2]).param_idx, 1u);

  // The likelihood: without the constraint distributions of alpha and g0 it loses exactly
  // alpha's Gaussian term (sigma 1, centre 0.3); g0's width-0 constraint adds nothing.
  json bare = d;
  bare["distributions"].erase(1);  // c_alpha
  bare["distributions"].erase(2);  // c_g0 (after the erase above)
  const HistFactoryModel mb = load_ok(bare);
  ASSERT_EQ(mb.parameter_names(), m.parameter_names());
  const std::vector<double> x = {1.2, 1.3, 0.01, 0.7, 1.1, 0.9};
  EXPECT_NEAR(*m.nll(x) - *mb.nll(x), 0.9189385332046727 + 0.5, 1e-12);
}

TEST(Hs3Convert, StatErrorWidths) {
  const json stat = {
      {"name", "st"}, {"type", "staterror"}, {"parameters", {"g0", "g1"}}, {"constraint_type", "Poisson"}};
  json d = doc({sample("a", {10, 20}, {kMu, stat}, {1, 2}), sample("b", {5, 5}, {stat}, {1, 1})});
  const HistFactoryModel m = load_ok(d);
  // Sums [15, 25] and squared errors [2, 5]: widths sqrt(2)/15 and sqrt(5)/25.
  EXPECT_DOUBLE_EQ(*param(m, "g0").constraint_width, 0.09428090415820635);
  EXPECT_DOUBLE_EQ(*param(m, "g1").constraint_width, 0.08944271909999159);
  EXPECT_EQ(param(m, "g0").constraint_center, 1.0);
  EXPECT_TRUE(param(m, "g1").constrained);
  EXPECT_EQ(param(m, "g0").bounds, std::make_pair(0.0, 10.0));

  // No errors, or a bin summing to 0: the parameter stays as registered; a point value of 0
  // becomes 1 only where a width is set.
  json d2 = doc({sample("a", {0, 20}, {kMu, stat}, {1, 2})});
  set_points(d2, {{{"name", "g0"}, {"value", 0.0}}, {{"name", "g1"}, {"value", 0.0}}});
  const HistFactoryModel m2 = load_ok(d2);
  EXPECT_FALSE(param(m2, "g0").constrained);
  EXPECT_EQ(param(m2, "g0").init, 0.0);
  EXPECT_EQ(param(m2, "g1").init, 1.0);
  EXPECT_DOUBLE_EQ(*param(m2, "g1").constraint_width, 0.1);
  const HistFactoryModel m3 = load_ok(doc({sample("a", {1, 2}, {kMu, stat})}));
  EXPECT_FALSE(param(m3, "g0").constrained);

  // A parameter listed by two groups takes the values of the group used last, every run.
  const json other = {{"name", "st2"}, {"type", "staterror"}, {"parameters", {"h0", "g1"}}, {"constraint_type", "P"}};
  const HistFactoryModel m4 =
      load_ok(doc({sample("a", {10, 20}, {kMu, stat}, {1, 2}), sample("b", {4, 4}, {other}, {1, 1})}));
  EXPECT_DOUBLE_EQ(*param(m4, "g1").constraint_width, 0.25);
  EXPECT_DOUBLE_EQ(*param(m4, "g0").constraint_width, 0.1);

  // Lists with the same first name form one group however they go on; a list equal to an
  // earlier one takes its parameters. Sums [45, 65], squared errors [5, 13]: widths
  // sqrt(5)/45 and sqrt(13)/65 (Python math.sqrt).
  const json stat2 = {
      {"name", "st"}, {"type", "staterror"}, {"parameters", {"g0", "g2"}}, {"constraint_type", "Poisson"}};
  const HistFactoryModel m5 =
      load_ok(doc({sample("a", {10, 20}, {kMu, stat}, {1, 2}), sample("b", {30, 40}, {stat2}, {2, 3}),
                   sample("c", {5, 5}, {stat}, {0, 0})}));
  EXPECT_EQ(m5.parameter_names(), (std::vector<std::string>{"mu", "g0", "g1", "g2"}));
  EXPECT_DOUBLE_EQ(*param(m5, "g0").constraint_width, 0.049690399499995326);
  EXPECT_DOUBLE_EQ(*param(m5, "g1").constraint_width, 0.05547001962252291);
  EXPECT_DOUBLE_EQ(*param(m5, "g2").constraint_width, 0.05547001962252291);
  const auto gammas = [&](std::size_t s) {
    const auto& mods = m5.channels[0].samples[s].modifiers;
    return std::get<tl_translate::pyhf::model::StatError>(mods.back()).gamma_indices;
  };
  EXPECT_EQ(gammas(0), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(gammas(1), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(gammas(2), (std::vector<std::size_t>{1, 2}));
}

TEST(Hs3Convert, ShapeSysAuxiliaryTerms) {
  const json shape = {{"name", "ss"}, {"type", "shapesys"}, {"parameters", {"g0", "g1"}}, {"data", {{"vals", {2, 1}}}}};
  const HistFactoryModel m = load_ok(doc({sample("bkg", {10, 0}, {kMu, shape})}));
  const auto& aux = m.channels.at(0).aux_constraints.at(0);
  EXPECT_EQ(aux.tau, (std::vector<double>{25.0, 0.0}));
  EXPECT_EQ(aux.observed, (std::vector<double>{25.0, 0.0}));
  EXPECT_EQ(aux.sample_idx, 0u);
  EXPECT_EQ(aux.modifier_idx, 1u);
}

// Documents the reader accepts but whose values make no sense still give a model that
// evaluates without reading out of bounds.
TEST(Hs3Convert, DegenerateDocuments) {
  // Without a sample the parameter of interest scales nothing: no model.
  const std::string flat = "Validation error: parameter of interest 'mu' is not a modifier of any sample";
  json empty_channel = doc({});
  EXPECT_EQ(load_err(empty_channel), flat);
  json no_channels = doc({});
  no_channels["likelihoods"][0]["distributions"] = json::array();
  EXPECT_EQ(load_err(no_channels), flat);
  json zero_bins = doc({sample("bkg", {}, {kMu})}, {});
  const HistFactoryModel z = load_ok(zero_bins);
  EXPECT_TRUE(z.nll(std::vector<double>{1.0}).has_value());
  std::vector<double> g(1);
  EXPECT_TRUE(z.grad_nll(std::vector<double>{1.0}, g).has_value());
  const json shape = {{"name", "ss"}, {"type", "shapesys"}, {"parameters", {"g0", "g1"}}, {"data", {{"vals", {1, 1}}}}};
  json odd = doc({sample("bkg", {-1, 1e308}, {kMu, shape}, {1})}, {-3, 2.5});
  const HistFactoryModel o = load_ok(odd);
  (void)o.nll(std::vector<double>{1.0, 1.0, 1.0});
  std::vector<double> g3(3);
  (void)o.grad_nll(std::vector<double>{1.0, 1.0, 1.0}, g3);
}

}  // namespace

namespace {

// Every histfactory, gaussian and poisson element is read straight from the text unless
// something in it needs the value-tree rules; both ways must give the same model.
TEST(Hs3Convert, DirectAndValueTreeReadingsAgree) {
  const json normsys = {
      {"name", "n"}, {"type", "normsys"}, {"parameter", "alpha"}, {"data", {{"hi", 1.2}, {"lo", 0.7}}}};
  const json histosys = {{"name", "h"},
                         {"type", "histosys"},
                         {"parameter", "beta"},
                         {"constraint_name", "cb"},
                         {"data", {{"hi", {{"contents", {12, 21}}}}, {"lo", {{"contents", {8, 18}}}}}}};
  const json stat = {{"name", "st"}, {"type", "staterror"}, {"parameters", {"g0", "g1"}}, {"constraint_type", "Gauss"}};
  const json shape = {{"name", "ss"}, {"type", "shapesys"}, {"parameters", {"s0", "s1"}}, {"data", {{"vals", {2, 3}}}}};
  const json factor = {{"name", "sf"}, {"type", "shapefactor"}, {"parameters", {"f0", "f1"}}};
  const json lumi = {{"name", "l"}, {"type", "lumi"}, {"parameter", "lumi"}, {"constraint_name", nullptr}};
  const json other = {{"name", "o"}, {"type", "template_morphing"}, {"data", {1, 2}}};
  json d = doc({sample("a", {10, 20}, {kMu, normsys, histosys, stat, lumi, other}, {1, 2}),
                sample("b", {5, 7}, {stat, shape, factor}, {0.5, 0.5})},
               {17, 30});
  add_dist(d, {{"name", "ca"}, {"type", "gaussian_dist"}, {"x", "alpha"}, {"mean", "nom_alpha"}, {"sigma", 1}});
  add_dist(d, {{"name", "cl"}, {"type", "lognormal_dist"}, {"x", "lumi"}, {"mean", "nom_lumi"}, {"sigma", 0.1}});
  add_dist(d, {{"name", "cs"}, {"type", "poisson_dist"}, {"x", "s0"}, {"mean", "nom_s0"}});
  const std::string direct = d.dump();
  // A key written twice (same value) in every element takes the value-tree path.
  std::string tree = direct;
  for (std::size_t at = tree.find(R"({"axes")"); at != std::string::npos; at = tree.find(R"({"axes")", at + 1))
    tree.insert(at + 1, R"("name":"SR",)");
  for (const char* name : {"ca", "cl", "cs"}) {
    const std::string marker = std::string(R"("name":")") + name + "\"";
    const auto at = tree.find(marker);
    ASSERT_NE(at, std::string::npos);
    tree.insert(at, marker + ",");
  }
  auto a = convert::from_hs3(direct, std::nullopt, std::nullopt, 0, 0);
  auto b = convert::from_hs3(tree, std::nullopt, std::nullopt, 0, 0);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(a->parameter_names(), b->parameter_names());
  EXPECT_EQ(a->parameter_bounds(), b->parameter_bounds());
  EXPECT_EQ(a->parameter_init(), b->parameter_init());
  for (std::size_t i = 0; i < a->parameters.size(); ++i) {
    EXPECT_EQ(a->parameters[i].constraint_center, b->parameters[i].constraint_center);
    EXPECT_EQ(a->parameters[i].constraint_width, b->parameters[i].constraint_width);
  }
  EXPECT_EQ(a->channels.at(0).samples.at(0).modifiers.size(), 5u);
  std::vector<double> x(a->dim());
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.8 + 0.05 * static_cast<double>(i % 7);
  EXPECT_EQ(*a->nll(x), *b->nll(x));
  EXPECT_EQ(*a->expected_data(x), *b->expected_data(x));
}

}  // namespace
