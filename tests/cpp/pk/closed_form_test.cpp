// Closed forms, error-model terms and dosing regimens against independent references:
// scipy's matrix exponential of the rate matrix (tests/data/pk/make_pk_expm.py) and
// scipy.stats.norm for the censored terms.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inference/pk/closed_form.hpp"
#include "inference/pk/dosing.hpp"
#include "inference/pk/error_model.hpp"

namespace {

namespace pk = tl_inference::pk;
namespace dosing = tl_inference::dosing;

// The data directory comes from a macro set by the build. If the file can't be opened, parsing the
// failed stream throws and the calling test fails.
nlohmann::json expm_reference() {
  std::ifstream in(std::string(TL_TEST_DATA_DIR) + "/pk/pk_expm.json");
  return nlohmann::json::parse(in);
}

// The tolerance scales with the expected value, so an expected 0 demands exact equality. The
// expected value is printed to tell apart failures inside a loop.
void expect_rel(double got, double want, double tol) { EXPECT_NEAR(got, want, tol * std::fabs(want)) << want; }

TEST(SolveCubic, DistinctAndTripleRoots) {
  // The arguments are the coefficients of x^2, x and 1 in a cubic with leading coefficient 1: x^3
  // - 6x^2 + 11x - 6 = (x - 3)(x - 2)(x - 1). Roots are expected from largest to smallest.
  const auto r = pk::solve_cubic(-6.0, 11.0, -6.0);
  EXPECT_NEAR(r[0], 3.0, 1e-12);
  EXPECT_NEAR(r[1], 2.0, 1e-12);
  EXPECT_NEAR(r[2], 1.0, 1e-12);
  const auto t = pk::solve_cubic(-6.0, 12.0, -8.0);  // (x - 2)^3
  for (double v : t) EXPECT_NEAR(v, 2.0, 1e-12);
  // One real root (x - 1)(x^2 + 1): returned three times.
  const auto o = pk::solve_cubic(-1.0, 1.0, -1.0);
  for (double v : o) EXPECT_NEAR(v, 1.0, 1e-12);
}

TEST(SolveCubicEigenvalues, ThreeRootsAndTheSpreadSingleRoot) {
  const auto r = dosing::solve_cubic_eigenvalues(-6.0, 11.0, -6.0);
  EXPECT_NEAR(r[0], 3.0, 1e-12);
  EXPECT_NEAR(r[1], 2.0, 1e-12);
  EXPECT_NEAR(r[2], 1.0, 1e-12);
  // The same cubic with one real root makes solve_cubic return three equal values. This variant
  // spreads them to 1, 0.99 and 0.98 times the root, so the three rates stay distinct.
  const auto o = dosing::solve_cubic_eigenvalues(-1.0, 1.0, -1.0);
  EXPECT_NEAR(o[0], 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(o[1], 0.99 * o[0]);
  EXPECT_DOUBLE_EQ(o[2], 0.98 * o[0]);
}

TEST(ClosedForm, SingleDoseFormsMatchTheMatrixExponential) {
  // scipy.linalg.expm of the rate matrix with the depot for oral doses.
  const std::vector<double> t = {1.0, 6.0, 24.0};
  const std::vector<double> want_2oral = {4.214942596495465, 1.2509656110490381, 0.42990419065667257};
  const auto f2 = pk::prepare_2cpt_oral(100.0, 0.8, 2.0, 10.0, 30.0, 3.0, 1.2);
  for (std::size_t i = 0; i < t.size(); ++i) expect_rel(f2(t[i]), want_2oral[i], 1e-10);
  const std::vector<double> t3 = {0.5, 4.0, 48.0};
  const std::vector<double> want_3iv = {9.768616579104275, 2.3607852756967125, 0.24778774580144497};
  for (std::size_t i = 0; i < t3.size(); ++i) {
    expect_rel(pk::conc_iv_3cpt_macro(100.0, t3[i], 1.5, 8.0, 2.0, 20.0, 0.5, 40.0), want_3iv[i], 1e-10);
  }
  // At t = 0: oral forms give 0, IV forms D/V1.
  EXPECT_NEAR(pk::conc_oral_3cpt_macro(100.0, 0.0, 1.5, 8.0, 2.0, 20.0, 0.5, 40.0, 0.9), 0.0, 1e-12);
  // At time 0 the whole dose is still in the central volume, so 100 / 10 gives 10.
  EXPECT_NEAR(pk::prepare_2cpt_iv(100.0, 2.0, 10.0, 30.0, 3.0)(0.0), 10.0, 1e-12);
}

TEST(ClosedForm, OneCompartmentLimitAtKaEqualKe) {
  // ka = ke = 0.1: (D F ka / V) t e^(-ke t) in both the likelihood form and the gradient form.
  const double want = 100.0 * 0.1 / 10.0 * 3.0 * std::exp(-0.3);
  EXPECT_NEAR(pk::conc_oral_1cpt(100.0, 1.0, 1.0, 10.0, 0.1, 3.0), want, 1e-12);
  const auto g = pk::conc_oral_and_grad(100.0, 1.0, 1.0, 10.0, 0.1, 3.0);
  EXPECT_NEAR(g.c, want, 1e-12);
  // Central differences of the likelihood form give the derivatives of the limit:
  // h e^(-ke t) (t - ka t^2/2) in ka, -h ka e^(-ke t) t^2/2 in ke (h = D F / V).
  const double h = 10.0, e = std::exp(-0.3);
  // The 4.5 is t^2 / 2 at t = 3.
  const double dke = -h * 0.1 * e * 4.5;
  EXPECT_NEAR(g.dka, h * e * (3.0 - 0.1 * 4.5), 1e-6);
  EXPECT_NEAR(g.dcl, dke / 10.0, 1e-6);
  // The chain rule through ke = CL / V gives dke / V for clearance. Volume acts twice: directly
  // through the 1 / V factor, as -want / 10, and through ke, whose derivative is -CL / V^2 =
  // -0.01.
  EXPECT_NEAR(g.dv, -want / 10.0 - 0.01 * dke, 1e-6);
}

TEST(ClosedForm, GuardsKeepCoincidingExponentsFinite) {
  // Two-compartment oral with ka on alpha: the guarded value is within ~1e-7 of a nearby ka.
  const auto r = pk::two_cpt_rates(2.0, 10.0, 30.0, 3.0);
  // Setting ka to exactly alpha makes a difference in the denominators vanish. The neighbour one
  // part in a million away follows the ordinary formula, so agreement shows that the guarded value
  // is accurate as well as finite.
  const double at = pk::prepare_2cpt_oral(100.0, 1.0, 2.0, 10.0, 30.0, 3.0, r.alpha)(2.0);
  const double near = pk::prepare_2cpt_oral(100.0, 1.0, 2.0, 10.0, 30.0, 3.0, r.alpha * (1 + 1e-6))(2.0);
  ASSERT_TRUE(std::isfinite(at));
  EXPECT_NEAR(at, near, 1e-5 * std::fabs(near));
  // Three compartments with a double root stay finite.
  const pk::ThreeCptRates<double> e{0.5, 0.5, 1.0, 1.0, 0.2};
  EXPECT_TRUE(std::isfinite(pk::prepare_3cpt_iv(100.0, 10.0, e)(1.0)));
  EXPECT_TRUE(std::isfinite(pk::conc_oral_3cpt(e, 100.0, 1.0, 10.0, 1.0, 1.0)));
}

TEST(ErrorModel, ValidateParseAndCensoredTerms) {
  // Both parameters are invalid, and the additive one is reported first.
  EXPECT_EQ(pk::ErrorModel::combined(NAN, -1.0).validate().error().message(), "sigma_add must be finite and > 0");
  EXPECT_EQ(pk::ErrorModel::power(0.1, INFINITY).validate().error().message(), "power exponent must be finite");
  EXPECT_TRUE(pk::ErrorModel::power(0.1, -2.0).validate().has_value());
  // The name is matched without regard to case, though a leading space is refused below. For the
  // combined model the optional third argument lands in a and the second in b, the reverse of the
  // call order.
  const auto c = pk::parse_error_model("Combined", 0.1, 0.5);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, pk::ErrorModelKind::Combined);
  EXPECT_EQ(c->a, 0.5);
  EXPECT_EQ(c->b, 0.1);
  EXPECT_EQ(pk::parse_error_model(" additive", 0.1, {}).error().message(),
            "error_model must be 'additive', 'proportional', 'combined', 'exponential', or 'power'");
  // Without a third argument the power model gets an exponent of 1.
  EXPECT_EQ(pk::parse_error_model("power", 0.1, {})->b, 1.0);
  // -scipy.stats.norm.logcdf(-1.3) = 2.335103278662442
  const pk::ErrorModel add = pk::ErrorModel::additive(1.0);
  // With sigma 1, a limit of 1.0 and a prediction of 2.3, the standardised distance is (1.0 - 2.3)
  // / 1 = -1.3.
  EXPECT_NEAR(add.censored_nll(1.0, 2.3), 2.335103278662442, 1e-12);
  // Far above the LLOQ the probability floor 1e-300 holds the term at -ln 1e-300.
  EXPECT_NEAR(add.censored_nll(0.0, 100.0), 690.7755278982137, 1e-9);
  // An observation of 0 has no logarithm, so the exponential model returns a fixed penalty. The
  // slope is 0 to agree with that constant.
  EXPECT_EQ(pk::ErrorModel::exponential(0.2).observation_nll(0.0, 1.0), 1e12);
  EXPECT_EQ(pk::ErrorModel::exponential(0.2).observation_slope(0.0, 1.0), 0.0);
}

// The slopes are derivatives with respect to the prediction f. The predictions lie on both sides
// of the observation 3.0 and the limit 1.0. The tolerance is relative for large slopes but never
// drops below 1e-6, since rounding in the differences would swamp a smaller bound.
TEST(ErrorModel, SlopesMatchCentralDifferences) {
  const std::vector<pk::ErrorModel> models = {pk::ErrorModel::additive(0.4), pk::ErrorModel::proportional(0.2),
                                              pk::ErrorModel::combined(0.3, 0.1), pk::ErrorModel::exponential(0.25),
                                              pk::ErrorModel::power(0.2, 0.7)};
  for (const auto& em : models) {
    for (double f : {0.5, 2.0, 7.0}) {
      const double h = 1e-6;
      const double obs = (em.observation_nll(3.0, f + h) - em.observation_nll(3.0, f - h)) / (2 * h);
      EXPECT_NEAR(em.observation_slope(3.0, f), obs, 1e-6 * std::fmax(1.0, std::fabs(obs)));
      const double cen = (em.censored_nll(1.0, f + h) - em.censored_nll(1.0, f - h)) / (2 * h);
      EXPECT_NEAR(em.censored_slope(1.0, f), cen, 1e-6 * std::fmax(1.0, std::fabs(cen)));
    }
  }
}

// Each event is an array of time, amount, route and a route-specific number: bioavailability for
// oral, duration for an infusion. A route other than "iv" or "oral" is read as an infusion.
// Passing false for with_oral leaves the oral events out.
std::vector<dosing::DoseEvent> reference_events(const nlohmann::json& j, bool with_oral) {
  std::vector<dosing::DoseEvent> out;
  for (const auto& e : j["events"]) {
    const std::string route = e[2];
    if (route == "oral" && !with_oral) continue;
    const dosing::DoseRoute r = route == "iv"     ? dosing::DoseRoute::iv_bolus()
                                : route == "oral" ? dosing::DoseRoute::oral(e[3])
                                                  : dosing::DoseRoute::infusion(e[3]);
    out.push_back({e[0], e[1], r});
  }
  return out;
}

TEST(DosingRegimen, SuperpositionMatchesTheMatrixExponential) {
  const nlohmann::json j = expm_reference();
  const std::vector<double> times = j["times"];
  // In p3 each intercompartmental clearance precedes its volume, while the regimen calls take the
  // volume first. That is why indices 3, 2 and 5, 4 appear swapped below.
  const std::vector<double> p1 = j["p1"], p2 = j["p2"], p3 = j["p3"];
  // Shuffled input: the regimen sorts its events by time.
  auto all = reference_events(j, true);
  std::swap(all.front(), all.back());
  const auto reg = dosing::DosingRegimen::from_events(all);
  const auto iv = dosing::DosingRegimen::from_events(reference_events(j, false));
  ASSERT_TRUE(reg && iv);
  const auto c1 = reg->predict_1cpt(times, p1[0], p1[1], p1[2]);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double t = times[i];
    expect_rel(c1[i], j["regimen_1cpt"][i], 1e-9);
    expect_rel(reg->conc_2cpt_oral(p2[0], p2[1], p2[2], p2[3], p2[4], t), j["regimen_2cpt_oral"][i], 1e-9);
    // The IV forms skip oral events.
    expect_rel(reg->conc_2cpt_iv(p2[0], p2[1], p2[2], p2[3], t), j["regimen_2cpt_iv"][i], 1e-9);
    // The regimen built without oral events must reach the same reference as the mixed one,
    // confirming that skipped events contribute nothing.
    expect_rel(iv->conc_2cpt_iv(p2[0], p2[1], p2[2], p2[3], t), j["regimen_2cpt_iv"][i], 1e-9);
    // Volume before clearance: (cl, v1, v2, q2, v3, q3).
    expect_rel(reg->conc_3cpt_oral(p3[0], p3[1], p3[3], p3[2], p3[5], p3[4], p3[6], t), j["regimen_3cpt_oral"][i],
               1e-9);
    expect_rel(reg->conc_3cpt_iv(p3[0], p3[1], p3[3], p3[2], p3[5], p3[4], t), j["regimen_3cpt_iv"][i], 1e-9);
  }
}

TEST(DosingRegimen, BolusAtTheEvaluationTimeCountsAndErrorsNameTheInputPosition) {
  const auto reg = dosing::DosingRegimen::from_events({{2.0, 50.0, dosing::DoseRoute::iv_bolus()}});
  const double t = 2.0;
  EXPECT_NEAR(reg->predict_1cpt(std::vector<double>{t}, 1.0, 10.0, 1.0)[0], 5.0, 1e-15);
  // At the dose time itself the result is 50 / 10 = 5. The closest double below 2.0 must give
  // exactly 0, so the comparison with the event time is inclusive and has no tolerance.
  EXPECT_EQ(reg->predict_1cpt(std::vector<double>{std::nextafter(t, 0.0)}, 1.0, 10.0, 1.0)[0], 0.0);

  EXPECT_EQ(dosing::DosingRegimen::from_events({}).error().message(), "dosing regimen must have \u22651 event");
  // The faulty event is given second but has the earlier time, so it would be event 0 after
  // sorting. The message must still say event 1, the caller's position. The first event shows that
  // a bioavailability of exactly 1 is accepted.
  const auto bad_f = dosing::DosingRegimen::from_events(
      {{5.0, 1.0, dosing::DoseRoute::oral(1.0)}, {1.0, 1.0, dosing::DoseRoute::oral(1.0000001)}});
  EXPECT_EQ(bad_f.error().message(), "event 1: bioavailability must be in (0, 1]");
  EXPECT_EQ(dosing::DosingRegimen::from_events({{1.0, 1.0, dosing::DoseRoute::infusion(0.0)}}).error().message(),
            "event 0: infusion duration must be finite and > 0");
  EXPECT_EQ(dosing::DosingRegimen::from_events({{-1.0, 1.0, dosing::DoseRoute::iv_bolus()}}).error().message(),
            "event 0: time must be finite and >= 0");
}

}  // namespace
