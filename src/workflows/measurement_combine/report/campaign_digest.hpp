// The campaign digest: one calibration campaign condensed into per-scenario ranks, labels and
// ratios, the first level of the report chain. The brief reads it back with its reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"
#include "workflows/measurement_combine/campaign_report.hpp"
#include "workflows/measurement_combine/report/conventions.hpp"

namespace tl_inference::measurement_combine {

struct MeasurementCombinationCalibrationCampaignDigestSummary {
  std::uint64_t n_scenarios = 0;
  std::uint64_t n_calibration_neutral_scenarios = 0;
  double max_fit_sigma_ratio_to_baseline = 0.0;
  double max_calibration_mean_sigma_star_to_sigma_ratio = 0.0;
  std::vector<std::string> near_neutral_calibration_scenarios;
  bool operator==(const MeasurementCombinationCalibrationCampaignDigestSummary&) const = default;
};

struct MeasurementCombinationCalibrationCampaignDigestScenario {
  std::string name;
  std::uint64_t n_assignments = 0;
  std::uint64_t fit_rank_by_sigma = 0;
  std::uint64_t calibration_rank_by_sigma_ratio = 0;
  double fit_sigma_ratio_to_baseline = 0.0;
  double fit_sigma_delta_from_baseline = 0.0;
  double fit_interval_width_ratio_to_baseline = 0.0;
  double calibration_mean_sigma_star_to_sigma_ratio_center = 0.0;
  double calibration_mean_sigma_star_to_sigma_ratio_span = 0.0;
  double calibration_min_sigma_star_ge_sigma_fraction = 0.0;
  double bartlett_improves_mean_q_fraction = 0.0;
  std::vector<std::string> supported_systematics;
  std::string label;
  bool operator==(const MeasurementCombinationCalibrationCampaignDigestScenario&) const = default;
};

// The parts of a calibration-campaign report the digest reads. Its reader takes exactly the texts
// read_calibration_campaign_report_json takes and fails with the same errors at the same places:
// every member is read by the rules of its type in the report, but the members the digest does not
// use are read into a scratch value of the reading (Reading) and dropped, so the long list of
// scenarios holds (and allocates) only what the digest keeps.
namespace digest_source {

// A value read by the rules of T and dropped.
template <class T>
struct Dropped {
  bool operator==(const Dropped&) const = default;
};

// A list read by the rules of std::vector<T> of which only the length is kept.
template <class T>
struct Counted {
  std::uint64_t size = 0;
  bool operator==(const Counted&) const = default;
};

// A result read by the rules of MeasurementCombinationResult of which only the supported
// systematics of its Bartlett block are kept.
struct FitSystematics {
  std::vector<std::string> supported_systematics;
  bool operator==(const FitSystematics&) const = default;
};

// Numbers read while one is alive are validated but not converted (Parser::discard_numbers).
class DiscardNumbers {
 public:
  explicit DiscardNumbers(tl_support::json_read::Parser& p) : p_(p), was_(p.discard_numbers()) {
    p.set_discard_numbers(true);
  }
  ~DiscardNumbers() { p_.set_discard_numbers(was_); }
  DiscardNumbers(const DiscardNumbers&) = delete;
  DiscardNumbers& operator=(const DiscardNumbers&) = delete;

 private:
  tl_support::json_read::Parser& p_;
  bool was_;
};

// The last few values of one member (of every scenario, say) that were read in full, with what
// was kept of each: a value whose text is one of theirs but for its numbers is stepped over and
// keeps the same (Parser::skip_like). Scenarios of a campaign mostly repeat a few layouts.
template <class Kept>
class SeenValues {
 public:
  static constexpr std::size_t kSize = 8;

  // What was kept of a value like the next one, with the parser after it; else nullptr.
  const Kept* skip(tl_support::json_read::Parser& p) {
    // The value that followed the last one matched, then the others.
    const std::size_t first = next_[last_];
    for (std::size_t k = 0; k < used_; ++k) {
      const std::size_t i = (first + k) % used_;
      if (p.skip_like(seen_[i])) {
        found(i);
        return &kept_[i];
      }
    }
    return nullptr;
  }

  // The value just read from `start`, keeping `kept`.
  void remember(const tl_support::json_read::Parser& p, tl_support::json_read::Parser::Mark start, const Kept& kept) {
    const std::size_t i = used_ < kSize ? used_ : victim_;
    if (!p.remember(seen_[i], start)) return;
    kept_[i] = kept;
    if (used_ < kSize) {
      ++used_;
    } else {
      victim_ = (victim_ + 1) % kSize;
    }
    found(i);
  }

 private:
  void found(std::size_t i) {
    next_[last_] = static_cast<unsigned char>(i);
    last_ = static_cast<unsigned char>(i);
  }

  std::array<tl_support::json_read::SeenValue, kSize> seen_{};
  std::array<Kept, kSize> kept_{};
  std::array<unsigned char, kSize> next_{};
  unsigned char last_ = 0;
  unsigned char used_ = 0;
  unsigned char victim_ = 0;
};

struct Nothing {};

// What one reading of a campaign report or digest keeps while it runs: the scratch values the
// dropped members are read into, and the values seen of each member. The reader makes one for
// its call on the calling thread; it is gone when the call returns, so nothing of a text read
// stays behind for the next. A member read outside a reading gets a reading of its own.
class Reading {
 public:
  Reading() : previous_(current_) { current_ = this; }
  ~Reading() { current_ = previous_; }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  template <class F>
  static bool with(F&& f) {
    if (current_ != nullptr) return f(*current_);
    Reading own;
    return f(own);
  }

  template <class T>
  T& scratch() {
    return std::get<Slot<T>>(scratch_).value;
  }
  // The values seen of the member type Member.
  template <class Member, class Kept>
  SeenValues<Kept>& seen() {
    return std::get<Seen<Member, Kept>>(seen_).values;
  }

 private:
  template <class T>
  struct Slot {
    T value{};
  };
  template <class Member, class Kept>
  struct Seen {
    SeenValues<Kept> values;
  };

  // The reading under way on this thread, set only for the length of a call.
  static inline thread_local Reading* current_ = nullptr;
  Reading* previous_;
  std::tuple<Slot<MeasurementCombinationResult>, Slot<MeasurementCombinationCalibrationStudySummary>,
             Slot<std::vector<std::uint64_t>>, Slot<ScenarioErrorOnErrorAssignment>,
             Slot<MeasurementCombinationCalibrationCampaignDigestScenario>>
      scratch_;
  std::tuple<Seen<FitSystematics, std::vector<std::string>>,
             Seen<Dropped<MeasurementCombinationCalibrationStudySummary>, Nothing>,
             Seen<Dropped<std::vector<std::uint64_t>>, Nothing>,
             Seen<Counted<ScenarioErrorOnErrorAssignment>, std::uint64_t>,
             Seen<Counted<MeasurementCombinationCalibrationCampaignDigestScenario>, std::uint64_t>>
      seen_;
};

template <class T>
bool json_read_value(tl_support::json_read::Parser& p, Dropped<T>&) {
  return Reading::with([&](Reading& r) {
    auto& seen = r.seen<Dropped<T>, Nothing>();
    if (seen.skip(p) != nullptr) return true;
    const DiscardNumbers discard(p);
    const auto start = p.mark();
    if (!tl_support::json_read::read_value(p, r.scratch<T>())) return false;
    seen.remember(p, start, Nothing{});
    return true;
  });
}

// The steps of reading a std::vector<T>, each element into the one scratch value.
template <class T>
bool json_read_value(tl_support::json_read::Parser& p, Counted<T>& out) {
  using tl_support::json_read::Next;
  return Reading::with([&](Reading& r) {
    auto& seen = r.seen<Counted<T>, std::uint64_t>();
    if (const std::uint64_t* size = seen.skip(p)) {
      out.size = *size;
      return true;
    }
    const DiscardNumbers discard(p);
    const auto start = p.mark();
    if (!p.begin_array()) return false;
    out.size = 0;
    for (;;) {
      const Next nx = p.next_element();
      if (nx == Next::Fail) return false;
      if (nx == Next::End) break;
      ++out.size;
      if (!tl_support::json_read::read_value(p, r.scratch<T>())) return false;
    }
    seen.remember(p, start, out.size);
    return true;
  });
}

bool json_read_value(tl_support::json_read::Parser& p, FitSystematics& out);

struct Scenario {
  std::string name;
  Counted<ScenarioErrorOnErrorAssignment> assignments;
  FitSystematics fit;
  Dropped<MeasurementCombinationCalibrationStudySummary> calibration;
  MeasurementCombinationCalibrationCampaignComparison comparison;
  bool operator==(const Scenario&) const = default;
};

}  // namespace digest_source

// A campaign digest with its rows held as Rows: the whole digest, or its head as the brief reads
// it, whose rows are read by their own rules (the texts taken and the errors are those of
// read_calibration_campaign_digest_json) and only counted.
template <class Rows>
struct CampaignDigestOf {
  std::string schema_version{kCampaignDigestSchemaVersion};
  std::string source_schema_version{kCalibrationCampaignSchemaVersion};
  std::string poi;
  double ci_level = 0.0;
  std::string stability;
  double baseline_mu_hat = 0.0;
  double baseline_sigma = 0.0;
  std::string dominant_fit_scenario;
  std::string dominant_calibration_scenario;
  MeasurementCombinationCalibrationCampaignDigestSummary aggregate;
  Rows scenarios;
  bool operator==(const CampaignDigestOf&) const = default;
};

using MeasurementCombinationCalibrationCampaignDigest =
    CampaignDigestOf<std::vector<MeasurementCombinationCalibrationCampaignDigestScenario>>;
using MeasurementCombinationCalibrationCampaignDigestHead =
    CampaignDigestOf<digest_source::Counted<MeasurementCombinationCalibrationCampaignDigestScenario>>;

struct MeasurementCombinationCalibrationCampaignDigestSource {
  std::string schema_version;
  std::string poi;
  double ci_level = 0.0;
  std::uint64_t n_toys = 0;
  digest_source::Dropped<std::vector<std::uint64_t>> seeds;
  std::string stability;
  MeasurementCombinationResult baseline;
  std::vector<digest_source::Scenario> scenarios;
  MeasurementCombinationCalibrationCampaignSummary aggregate;
  bool operator==(const MeasurementCombinationCalibrationCampaignDigestSource&) const = default;
};

tl_core::Result<MeasurementCombinationCalibrationCampaignDigestSource> read_calibration_campaign_digest_source_json(
    std::string_view text);

tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> summarize_measurement_combination_calibration_campaign(
    const MeasurementCombinationCalibrationCampaignReport& report);
tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> summarize_measurement_combination_calibration_campaign(
    const MeasurementCombinationCalibrationCampaignDigestSource& report);

tl_core::Result<std::string> render_measurement_combination_calibration_campaign_digest_markdown(
    const MeasurementCombinationCalibrationCampaignDigest& digest);

tl_core::Result<MeasurementCombinationCalibrationCampaignDigest> read_calibration_campaign_digest_json(
    std::string_view text);

tl_core::Result<MeasurementCombinationCalibrationCampaignDigestHead> read_calibration_campaign_digest_head_json(
    std::string_view text);
std::string to_json_pretty(const MeasurementCombinationCalibrationCampaignDigest& digest);

// The names, keys, order and flags of the report's own tables (campaign_report.hpp).
namespace digest_source {
constexpr auto json_record(tl_support::json_read::tag<Scenario>) {
  using namespace tl_support::json_read;
  using R = Scenario;
  return record("MeasurementCombinationCalibrationCampaignScenario", field("name", &R::name),
                field("assignments", &R::assignments), field("fit", &R::fit), field("calibration", &R::calibration),
                field("comparison", &R::comparison));
}
}  // namespace digest_source

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignDigestSource>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignDigestSource;
  return record("MeasurementCombinationCalibrationCampaignReport", field("schema_version", &R::schema_version),
                field("poi", &R::poi), field("ci_level", &R::ci_level), field("n_toys", &R::n_toys),
                field("seeds", &R::seeds), field("stability", &R::stability), field("baseline", &R::baseline),
                field("scenarios", &R::scenarios), field("aggregate", &R::aggregate));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignDigestSummary>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignDigestSummary;
  return record(
      "MeasurementCombinationCalibrationCampaignDigestSummary", field("n_scenarios", &R::n_scenarios),
      field("n_calibration_neutral_scenarios", &R::n_calibration_neutral_scenarios),
      field("max_fit_sigma_ratio_to_baseline", &R::max_fit_sigma_ratio_to_baseline),
      field("max_calibration_mean_sigma_star_to_sigma_ratio", &R::max_calibration_mean_sigma_star_to_sigma_ratio),
      field("near_neutral_calibration_scenarios", &R::near_neutral_calibration_scenarios));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationCalibrationCampaignDigestScenario>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationCalibrationCampaignDigestScenario;
  return record(
      "MeasurementCombinationCalibrationCampaignDigestScenario", field("name", &R::name),
      field("n_assignments", &R::n_assignments), field("fit_rank_by_sigma", &R::fit_rank_by_sigma),
      field("calibration_rank_by_sigma_ratio", &R::calibration_rank_by_sigma_ratio),
      field("fit_sigma_ratio_to_baseline", &R::fit_sigma_ratio_to_baseline),
      field("fit_sigma_delta_from_baseline", &R::fit_sigma_delta_from_baseline),
      field("fit_interval_width_ratio_to_baseline", &R::fit_interval_width_ratio_to_baseline),
      field("calibration_mean_sigma_star_to_sigma_ratio_center", &R::calibration_mean_sigma_star_to_sigma_ratio_center),
      field("calibration_mean_sigma_star_to_sigma_ratio_span", &R::calibration_mean_sigma_star_to_sigma_ratio_span),
      field("calibration_min_sigma_star_ge_sigma_fraction", &R::calibration_min_sigma_star_ge_sigma_fraction),
      field("bartlett_improves_mean_q_fraction", &R::bartlett_improves_mean_q_fraction),
      field("supported_systematics", &R::supported_systematics), field("label", &R::label));
}

template <class Rows>
constexpr auto json_record(tl_support::json_read::tag<CampaignDigestOf<Rows>>) {
  using namespace tl_support::json_read;
  using R = CampaignDigestOf<Rows>;
  return record("MeasurementCombinationCalibrationCampaignDigest", field("schema_version", &R::schema_version),
                field("source_schema_version", &R::source_schema_version), field("poi", &R::poi),
                field("ci_level", &R::ci_level), field("stability", &R::stability),
                field("baseline_mu_hat", &R::baseline_mu_hat), field("baseline_sigma", &R::baseline_sigma),
                field("dominant_fit_scenario", &R::dominant_fit_scenario),
                field("dominant_calibration_scenario", &R::dominant_calibration_scenario),
                field("aggregate", &R::aggregate), field("scenarios", &R::scenarios));
}

}  // namespace tl_inference::measurement_combine
