/*
 * Simulates customers one at a time from a single seeded random stream and stores each in every
 * vector of a ChurnDataset. For each customer the attributes are drawn first, then combined into a
 * hazard that scales an exponential lifetime, which is finally censored at max_time. The draws are
 * consumed in a fixed order and number per customer, so adding, removing or moving one changes the
 * data that a given seed produces.
 */
#include "workflows/churn/generate.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "support/rng.hpp"

namespace tl_inference::churn {

namespace {
constexpr std::size_t kCovariates = 4;  // plan_basic, plan_premium, usage_score, tickets
}  // namespace

tl_core::Status check_generation_config(const ChurnGenerationConfig& c) {
  if (c.n_customers == 0) return tl_core::validation_error("n_customers must be > 0");
  if (c.n_cohorts == 0) return tl_core::validation_error("n_cohorts must be > 0");
  // Written as a negated comparison so that NaN is refused too; the checks below use the same
  // form.
  if (!(c.max_time > 0.0)) return tl_core::validation_error("max_time must be > 0");
  if (!(c.treatment_fraction >= 0.0 && c.treatment_fraction <= 1.0)) {
    return tl_core::validation_error("treatment_fraction must be in [0, 1]");
  }
  if (!(c.base_hazard_free > 0.0)) return tl_core::validation_error("base_hazard_free must be > 0");
  return {};
}

tl_core::Result<ChurnDataset> generate_churn_dataset(const ChurnGenerationConfig& c) {
  TL_TRY_VOID(check_generation_config(c));

  ChurnDataset ds;
  const std::uint64_t n = c.n_customers;
  // reserve() reports an impossible size as length_error; it is an allocation failure here.
  if (n > ds.records.max_size() || n > ds.covariates.values.max_size() / kCovariates) throw std::bad_alloc();
  ds.records.reserve(n);
  ds.times.reserve(n);
  ds.events.reserve(n);
  ds.groups.reserve(n);
  ds.treated.reserve(n);
  ds.covariates.cols = kCovariates;
  ds.covariates.values.reserve(n * kCovariates);

  tl_support::ChaCha12Rng rng(c.seed);
  const double cohorts = static_cast<double>(c.n_cohorts);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double u1 = rng.uniform();
    // The min keeps the index at n_cohorts - 1 or below even if the product rounds up to the
    // cohort count. With 6 cohorts, u1 = 0.5 gives cohort 3.
    const auto cohort = static_cast<std::uint64_t>(std::floor(std::min(u1 * cohorts, cohorts - 1.0)));
    const double u2 = rng.uniform();
    // Splits the unit interval into shares of 40%, 35% and 25% for plans 0, 1 and 2; region uses
    // the same cut points with its own draw.
    const std::uint8_t plan = u2 < 0.4 ? 0 : (u2 < 0.75 ? 1 : 2);
    const double u3 = rng.uniform();
    const std::uint8_t region = u3 < 0.4 ? 0 : (u3 < 0.75 ? 1 : 2);
    // Kept away from 0 because the logarithm below would be infinite there; the lower bound limits
    // z to about 6.8 in magnitude.
    const double u4 = std::clamp(rng.uniform(), 1e-10, 0.9999999999);
    const double u5 = rng.uniform();
    // Box-Muller transform: two uniform draws give one standard normal value, used as the usage
    // score.
    const double z = std::sqrt(-2.0 * std::log(u4)) * std::cos(2.0 * std::numbers::pi * u5);
    const double u6 = rng.uniform();
    const auto tickets = static_cast<std::uint8_t>(std::floor(std::min(std::max(5.0 * u6, 0.0), 5.0)));
    const bool treated = rng.uniform() < c.treatment_fraction;
    const double e = rng.exponential();

    const double m_plan = plan == 0 ? 1.0 : (plan == 1 ? c.hazard_ratio_basic : c.hazard_ratio_premium);
    const double m_treat = treated ? c.hazard_ratio_treated : 1.0;
    // The factors multiply. With the default settings, a treated customer on plan 1 with z = 1 has
    // 0.08 * 0.65 * 0.8 * 0.7 = 0.02912; a draw of e = 1 then gives a latent time of about 34.3,
    // beyond 24, so the customer is stored as censored at 24.
    const double hazard = m_treat * (std::pow(c.usage_hazard_ratio, z) * (c.base_hazard_free * m_plan));
    const double latent = e / hazard;
    const bool event = latent <= c.max_time;
    const double time = event ? latent : c.max_time;

    ds.records.push_back(
        CustomerRecord{i, cohort, z, time, plan, region, tickets, treated ? std::uint8_t{1} : std::uint8_t{0}, event});
    ds.times.push_back(time);
    ds.events.push_back(event ? 1 : 0);
    ds.groups.push_back(plan);
    ds.treated.push_back(treated ? 1 : 0);
    // Plan 0 is the baseline with both indicators 0. The number and order of entries have to agree
    // with kCovariates and the column order documented for callers.
    const double row[kCovariates] = {plan == 1 ? 1.0 : 0.0, plan == 2 ? 1.0 : 0.0, z, static_cast<double>(tickets)};
    ds.covariates.values.insert(ds.covariates.values.end(), row, row + kCovariates);
    ++ds.covariates.rows;
  }
  return ds;
}

}  // namespace tl_inference::churn
