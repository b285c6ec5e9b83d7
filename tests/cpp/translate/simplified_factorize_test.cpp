/*
 * Tests the path from a covariance matrix to a workspace. Factorisation turns the matrix into
 * pairs of up and down templates plus diagnostics, conversion splits a flat list of bins into
 * channels and attaches those templates as modifiers, and the audit reports counts and yields for
 * the same kind of document. The factorisation tests use small diagonal matrices, whose
 * eigenvalues can be read off directly, so expected shifts are plain square roots. Conversion and
 * audit tests start from one shared three-bin document and vary its uncertainty model, signal or
 * diagnostics.
 */
#include "translate/simplified/factorize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "translate/simplified/audit.hpp"
#include "translate/simplified/convert.hpp"
#include "translate/simplified/schema.hpp"

namespace {

namespace sf = tl_translate::simplified::factorize;
namespace ss = tl_translate::simplified::schema;
using Rows = sf::Rows;
using Vec = std::vector<double>;

// Up and down templates of a component, in either sign of its eigenvector.
void expect_pair(const ss::SimplifiedBasisComponent& c, const Vec& a, const Vec& b) {
  // An eigenvector and its negative are equally valid, and flipping the sign swaps hi with lo. The
  // distance of hi from a decides which orientation was returned, then both templates are checked
  // against it. Only bins 0 and 1 are read, so this suits two-bin components.
  const bool straight = std::fabs(c.hi[0] - a[0]) + std::fabs(c.hi[1] - a[1]) < 1e-12;
  const Vec& hi = straight ? a : b;
  const Vec& lo = straight ? b : a;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(c.hi[i], hi[i], 1e-12);
    EXPECT_NEAR(c.lo[i], lo[i], 1e-12);
  }
}

TEST(CovarianceFactorization, DiagonalMatrixAtFullTarget) {
  auto r = sf::factorize_covariance_matrix({10, 10}, {{4, 0}, {0, 1}}, nullptr, std::nullopt, 1.0, "sl_cov_");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->components.size(), 2u);
  EXPECT_EQ(r->components[0].name, "sl_cov_000");
  EXPECT_EQ(r->components[1].name, "sl_cov_001");
  // Each shift is the square root of an eigenvalue along its eigenvector: sqrt(4) = 2 moves bin 0
  // to 12 and 8, sqrt(1) = 1 moves bin 1 to 11 and 9. The larger eigenvalue comes first.
  expect_pair(r->components[0], {12, 10}, {8, 10});
  expect_pair(r->components[1], {10, 11}, {10, 9});
  const auto& d = r->diagnostics;
  EXPECT_EQ(d.method, "symmetric_eigendecomposition");
  EXPECT_EQ(d.original_rank, 2u);
  EXPECT_EQ(d.retained_rank, 2u);
  EXPECT_NEAR(d.explained_variance_fraction, 1.0, 1e-15);
  EXPECT_NEAR(d.frobenius_residual, 0.0, 1e-12);
  EXPECT_EQ(d.input_trace, 5.0);
  EXPECT_FALSE(d.stat_covariance_trace);
}

TEST(CovarianceFactorization, TargetAndLimitTruncate) {
  auto half = sf::factorize_covariance_matrix({10, 10}, {{4, 0}, {0, 1}}, nullptr, std::nullopt, 0.5, "sl_cov_");
  ASSERT_TRUE(half);
  // The first eigenvalue explains 4 / (4 + 1) = 0.8 of the variance, which already meets the
  // target of 0.5, so the second is dropped. The original rank still counts both.
  ASSERT_EQ(half->components.size(), 1u);
  expect_pair(half->components[0], {12, 10}, {8, 10});
  EXPECT_NEAR(half->diagnostics.explained_variance_fraction, 0.8, 1e-15);
  EXPECT_EQ(half->diagnostics.original_rank, 2u);

  // The limit of one component wins even though the target of 1.0 is not reached.
  auto one = sf::factorize_covariance_matrix({10, 10}, {{4, 0}, {0, 1}}, nullptr, 1, 1.0, "sl_cov_");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->components.size(), 1u);
  EXPECT_EQ(one->components[0].name, "sl_cov_000");
}

TEST(CovarianceFactorization, StatisticalTraces) {
  const Rows stat = {{1, 0}, {0, 0.5}};
  auto r = sf::factorize_covariance_matrix({10, 10}, {{4, 0}, {0, 1}}, &stat, std::nullopt, 1.0, "sl_cov_");
  ASSERT_TRUE(r);
  // The statistical trace is 1 + 0.5 = 1.5, and the shared part is what remains of the total: 5 -
  // 1.5 = 3.5.
  EXPECT_EQ(r->diagnostics.stat_covariance_trace, 1.5);
  EXPECT_EQ(r->diagnostics.shared_systematic_trace, 3.5);
  EXPECT_EQ(r->components.size(), 2u);
}

TEST(CovarianceFactorization, EigenvalueThresholds) {
  // Zero matrix: nothing retained, everything explained.
  auto zero = sf::factorize_covariance_matrix({1, 1}, {{0, 0}, {0, 0}}, nullptr, std::nullopt, 1.0, "p");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->components.empty());
  // With a total trace of zero the fraction would be 0 / 0, so 1.0 has to come from a special case
  // instead of a NaN.
  EXPECT_EQ(zero->diagnostics.explained_variance_fraction, 1.0);
  EXPECT_EQ(zero->diagnostics.retained_trace, 0.0);

  // A slightly negative eigenvalue is clipped; a clearly negative one is refused.
  auto clipped = sf::factorize_covariance_matrix({10, 10}, {{4, 0}, {0, -5e-11}}, nullptr, std::nullopt, 1.0, "p");
  ASSERT_TRUE(clipped) << clipped.error().display();
  // The clipped direction is counted in the diagnostics but yields no template, leaving only the
  // component for eigenvalue 4.
  EXPECT_EQ(clipped->diagnostics.clipped_negative_eigenvalues, 1u);
  EXPECT_NEAR(clipped->diagnostics.max_clipped_negative_eigenvalue_magnitude, 5e-11, 1e-25);
  EXPECT_EQ(clipped->components.size(), 1u);
  auto refused = sf::factorize_covariance_matrix({1, 1}, {{4, 0}, {0, -2e-10}}, nullptr, std::nullopt, 1.0, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "uncertainty_model.total_covariance must be positive semidefinite within tolerance, "
            "min eigenvalue=-0.0000000002");

  // 1e-11 counts for nothing; 2e-10 beside 100 is a candidate, 1e-9 beside 1e4 is not.
  auto tiny = sf::factorize_covariance_matrix({1, 1}, {{1e-11, 0}, {0, 0}}, nullptr, std::nullopt, 1.0, "p");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->diagnostics.original_rank, 0u);
  EXPECT_TRUE(tiny->components.empty());
  auto small = sf::factorize_covariance_matrix({100, 100}, {{100, 0}, {0, 2e-10}}, nullptr, 2, 1.0, "p");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->components.size(), 2u);
  auto ratio = sf::factorize_covariance_matrix({1000, 1000}, {{1e4, 0}, {0, 1e-9}}, nullptr, 2, 1.0, "p");
  ASSERT_TRUE(ratio);
  // 1e-9 is larger than the 2e-10 kept above, yet it is dropped, because its share matters here:
  // 1e-9 / 1e4 = 1e-13 against 2e-10 / 100 = 2e-12. The original rank below still counts it, so
  // rank and retention follow different thresholds.
  EXPECT_EQ(ratio->components.size(), 1u);
  EXPECT_EQ(ratio->diagnostics.original_rank, 2u);
}

TEST(CovarianceFactorization, Refusals) {
  // Returning "ok" on success makes an unexpected acceptance show up as a text mismatch, without
  // reading an error from a result that holds a value.
  auto msg = [](const tl_core::Result<sf::CovarianceFactorizationResult>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  // The shift is sqrt(1) = 1, so the down template would be 0.5 - 1 = -0.5. It is refused, not
  // clamped to zero.
  EXPECT_EQ(msg(sf::factorize_covariance_matrix({0.5}, {{1}}, nullptr, std::nullopt, 1.0, "sl_cov_")),
            "factorized covariance produced negative lo template at bin 0: -0.5");
  EXPECT_EQ(msg(sf::factorize_covariance_matrix({1}, {{1}}, nullptr, std::nullopt, 0.0, "p")),
            "explained_variance_target must be in (0, 1], got 0");
  EXPECT_EQ(msg(sf::factorize_covariance_matrix({1}, {{1}}, nullptr, std::nullopt, 1.5, "p")),
            "explained_variance_target must be in (0, 1], got 1.5");
  // A limit of 0 is an error, unlike nullopt, which means no limit.
  EXPECT_EQ(msg(sf::factorize_covariance_matrix({1}, {{1}}, nullptr, 0, 1.0, "p")),
            "max_components must be >= 1 when provided");
  EXPECT_EQ(msg(sf::factorize_covariance_matrix({1, 2}, {{1}}, nullptr, std::nullopt, 1.0, "p")),
            "nominal length mismatch: nominal=2 covariance_dim=1");
  // Two rows match the two nominal bins, so the short second row is what triggers this error.
  EXPECT_EQ(msg(sf::factorize_covariance_matrix({1, 2}, {{1, 0}, {0}}, nullptr, std::nullopt, 1.0, "p")),
            "matrix rows must have equal length");
}

TEST(CovarianceFactorization, NamesKeepThreeDigitsAtLeast) {
  // 1001 components are the fewest that reach index 1000, the first with four digits. Names are
  // padded to three digits and then grow, so sorting them as text would put sl_cov_1000 before
  // sl_cov_999.
  const std::size_t n = 1001;
  Rows a(n, Vec(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) a[i][i] = 1.0 + static_cast<double>(i);
  // The largest shift is sqrt(1001), about 31.6, so a nominal of 1000 keeps the down templates
  // positive.
  auto r = sf::factorize_covariance_matrix(Vec(n, 1000.0), a, nullptr, std::nullopt, 1.0, "sl_cov_");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->components.size(), n);
  EXPECT_EQ(r->components[999].name, "sl_cov_999");
  EXPECT_EQ(r->components[1000].name, "sl_cov_1000");
}

// A document over channels A, B, A with the given model and optional signal.
ss::SimplifiedLikelihoodWorkspace three_bin_doc(ss::SimplifiedUncertaintyModel model, bool signal) {
  ss::SimplifiedLikelihoodWorkspace d;
  d.schema_version = std::string(ss::kSchemaVersion);
  d.metadata = {"X", "A1", "basis", "r", std::nullopt};
  d.poi = {"mu", 1.0, {0.0, 5.0}};
  // Channel A is deliberately split around B. The vectors below, and the templates in the model,
  // follow this flat bin order.
  d.bins = {{"A", "a0"}, {"B", "b0"}, {"A", "a1"}};
  d.observed = {1, 2, 3};
  d.background_nominal = {10, 20, 30};
  if (signal) d.signal_nominal = Vec{4, 5, 6};
  d.uncertainty_model = std::move(model);
  return d;
}

TEST(SimplifiedConversion, GroupsBinsByChannelInFirstAppearance) {
  // Templates hold absolute yields, not shifts: 11 and 9 surround the nominal 10.
  ss::Basis basis{{{"nb", {11, 21, 31}, {9, 19, 29}}}};
  auto ws = tl_translate::simplified::convert::simplified_to_workspace(three_bin_doc(basis, true));
  ASSERT_TRUE(ws) << ws.error().display();
  ASSERT_EQ(ws->channels.size(), 2u);
  EXPECT_EQ(ws->channels[0].name, "A");
  EXPECT_EQ(ws->channels[1].name, "B");
  // Flat bins 0 and 2 belong to A and bin 1 to B, so {1, 2, 3} becomes {1, 3} and {2}. Signal and
  // templates are split the same way.
  EXPECT_EQ(ws->observations[0].data, (Vec{1, 3}));
  EXPECT_EQ(ws->observations[1].data, (Vec{2}));
  const auto& a = ws->channels[0].samples;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].name, "signal");
  EXPECT_EQ(a[0].data, (Vec{4, 6}));
  EXPECT_EQ(std::get<tl_translate::pyhf::schema::NormFactor>(a[0].modifiers[0]).name, "mu");
  EXPECT_EQ(a[1].name, "total_background");
  const auto& hs = std::get<tl_translate::pyhf::schema::HistoSys>(a[1].modifiers[0]);
  EXPECT_EQ(hs.name, "nb");
  EXPECT_EQ(hs.data.hi_data, (Vec{11, 31}));
  EXPECT_EQ(hs.data.lo_data, (Vec{9, 29}));
  ASSERT_EQ(ws->measurements.size(), 1u);
  const auto& m = ws->measurements[0];
  EXPECT_EQ(m.name, "SimplifiedLikelihood");
  EXPECT_EQ(m.config.poi, "mu");
  ASSERT_EQ(m.config.parameters.size(), 1u);
  // The start value 1.0 and the upper bound 5.0 come from the document's poi.
  EXPECT_EQ(m.config.parameters[0].inits, (Vec{1.0}));
  EXPECT_EQ(m.config.parameters[0].bounds[0][1], 5.0);
  EXPECT_EQ(ws->version, "talvoris_simplified_likelihood_v0");
}

TEST(SimplifiedConversion, CovarianceComponentsAreSharedAcrossChannels) {
  // The zero variance of the third bin adds no component, so two remain for three bins.
  ss::Covariance cov{{{4, 0, 0}, {0, 1, 0}, {0, 0, 0}}, std::nullopt};
  auto ws = tl_translate::simplified::convert::simplified_to_workspace(three_bin_doc(cov, false));
  ASSERT_TRUE(ws) << ws.error().display();
  // Both modifiers appear in each channel, even where a component does not move its bins: the
  // first shifts only flat bin 0, which is in A, yet B carries it too. Equal names are what tie
  // the channels to one nuisance parameter.
  for (const auto& ch : ws->channels) {
    ASSERT_EQ(ch.samples.size(), 1u);
    ASSERT_EQ(ch.samples[0].modifiers.size(), 2u);
    EXPECT_EQ(tl_translate::pyhf::schema::modifier_name(ch.samples[0].modifiers[0]), "sl_cov_000");
    EXPECT_EQ(tl_translate::pyhf::schema::modifier_name(ch.samples[0].modifiers[1]), "sl_cov_001");
  }
  auto bad = three_bin_doc(cov, false);
  bad.schema_version = "x";
  EXPECT_EQ(tl_translate::simplified::convert::simplified_to_workspace(bad).error().message(),
            "expected schema_version 'talvoris_simplified_likelihood_v0' but got 'x'");
  EXPECT_EQ(sf::factorize_covariance_workspace(three_bin_doc(ss::Basis{}, false)).error().message(),
            "covariance factorization requires uncertainty_model.kind = covariance");
}

TEST(SimplifiedAudit, SummarisesWithoutBuilding) {
  ss::Basis basis{{{"a", {10, 20, 30}, {10, 20, 30}}, {"b", {10, 20, 30}, {10, 20, 30}}}};
  auto doc = three_bin_doc(basis, false);
  // Only the fidelity half is filled, so the two input flags checked below must differ.
  doc.diagnostics = ss::SimplifiedDiagnostics{std::nullopt, ss::SimplifiedFidelityDiagnostics{}};
  auto r = tl_translate::simplified::audit::audit_simplified_likelihood(doc);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->channel_names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r->channel_count, 2u);
  EXPECT_EQ(r->total_bins, 3u);
  EXPECT_EQ(r->reduced_nuisance_count, 2u);
  // One more than the two nuisances, even though this document has no signal.
  EXPECT_EQ(r->parameter_count_estimate, 3u);
  EXPECT_FALSE(r->has_signal);
  EXPECT_FALSE(r->total_signal_yield);
  EXPECT_EQ(r->total_background_yield, 60.0);
  EXPECT_FALSE(r->input_has_factorization_diagnostics);
  EXPECT_TRUE(r->input_has_fidelity_diagnostics);
  EXPECT_FALSE(r->diagnostics.factorization);

  // A covariance document reports the fresh factorisation, not its own.
  auto cov = three_bin_doc(ss::Covariance{{{4, 0, 0}, {0, 1, 0}, {0, 0, 0}}, std::nullopt}, true);
  // The stale values are easy to recognise: had they been copied through, the method would read
  // "old" and the ranks 9.
  cov.diagnostics = ss::SimplifiedDiagnostics{
      ss::SimplifiedFactorizationDiagnostics{"old", 9, 9, 0.5, 1.0, 0, 0.0, 0.0, 0.0, std::nullopt, std::nullopt},
      std::nullopt};
  auto rc = tl_translate::simplified::audit::audit_simplified_likelihood(cov);
  ASSERT_TRUE(rc) << rc.error().display();
  // This flag describes the input, while the diagnostics checked next come from the new
  // factorisation.
  EXPECT_TRUE(rc->input_has_factorization_diagnostics);
  EXPECT_EQ(rc->diagnostics.factorization->method, "symmetric_eigendecomposition");
  EXPECT_EQ(rc->reduced_nuisance_count, 2u);
  EXPECT_EQ(rc->total_signal_yield, 15.0);
}

}  // namespace
