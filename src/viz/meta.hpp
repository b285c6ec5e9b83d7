// The records most artifacts share: the determinism record of the producing run (one type per
// meta record that carries it), the input provenance, and the meta record family (tool, its
// version, the creation time and one or two kind-specific fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz {

// The five parity records in this header have the same two fields but are distinct types, so they
// cannot be assigned to each other and each is described under its own record name.
struct PullsParityMode {
  // There is no initializer here, so the value in a default-constructed record depends on what
  // Usize itself does by default.
  tl_support::json_read::Usize threads;  // worker threads of the producing run
  bool stable_ordering = false;

  bool operator==(const PullsParityMode&) const = default;
};

// The overload is chosen by the tagged type alone. It sits in tl_viz because argument-dependent
// lookup searches there for types of this namespace, including when an artifact in a nested
// namespace holds one of them as a member.
constexpr auto json_record(tl_support::json_read::tag<PullsParityMode>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("PullsParityMode", field("threads", &PullsParityMode::threads),
                             field("stable_ordering", &PullsParityMode::stable_ordering)));
}

// Used by CorrMeta. A field added here does not reach the other parity records, which have to be
// changed one by one.
struct CorrParityMode {
  tl_support::json_read::Usize threads;  // worker threads of the producing run
  bool stable_ordering = false;

  bool operator==(const CorrParityMode&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<CorrParityMode>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("CorrParityMode", field("threads", &CorrParityMode::threads),
                             field("stable_ordering", &CorrParityMode::stable_ordering)));
}

// Used by YieldsMeta.
struct YieldsParityMode {
  tl_support::json_read::Usize threads;  // worker threads of the producing run
  bool stable_ordering = false;

  bool operator==(const YieldsParityMode&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<YieldsParityMode>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("YieldsParityMode", field("threads", &YieldsParityMode::threads),
                             field("stable_ordering", &YieldsParityMode::stable_ordering)));
}

// Used by UncertaintyMeta.
struct UncertaintyParityMode {
  tl_support::json_read::Usize threads;  // worker threads of the producing run
  bool stable_ordering = false;

  bool operator==(const UncertaintyParityMode&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<UncertaintyParityMode>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("UncertaintyParityMode", field("threads", &UncertaintyParityMode::threads),
                             field("stable_ordering", &UncertaintyParityMode::stable_ordering)));
}

// Used by DistributionsMeta, despite the general name; the other metas with a parity record have
// their own type.
struct ParityMode {
  tl_support::json_read::Usize threads;  // worker threads of the producing run
  bool stable_ordering = false;

  bool operator==(const ParityMode&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ParityMode>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("ParityMode", field("threads", &ParityMode::threads),
                             field("stable_ordering", &ParityMode::stable_ordering)));
}

// Digests of what the artifact was made from; no form check on either.
struct DistributionsInputMeta {
  // Either digest may be present without the other. As no form is checked, the same digest written
  // in upper and in lower case hex gives two unequal records.
  std::optional<std::string> workspace_sha256;
  std::optional<std::string> fit_result_sha256;

  bool operator==(const DistributionsInputMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<DistributionsInputMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("DistributionsInputMeta",
                             field("workspace_sha256", &DistributionsInputMeta::workspace_sha256),
                             field("fit_result_sha256", &DistributionsInputMeta::fit_result_sha256)));
}

// Tool, version and time come first in each meta record, in the same order, followed by the fields
// specific to the kind. There is no common base class, so a change to the shared part has to be
// repeated in each struct and in its json_record.
struct PullsMeta {
  std::string tool;
  std::string tool_version;
  // Held in a 128-bit type, so code that copies it into a 64-bit integer narrows it and needs a
  // range check.
  tl_support::json_read::U128 created_unix_ms;  // milliseconds since the Unix epoch
  PullsParityMode parity_mode;

  // The creation time takes part in the comparison, so metas from two otherwise identical runs
  // normally differ.
  bool operator==(const PullsMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<PullsMeta>) {
  using namespace tl_support::json_read;
  // The text names are the keys of the record and the pointers say where each value goes. Renaming
  // a member leaves the key unchanged; changing the text changes which input is accepted.
  return whole_arrays(
      record("PullsMeta", field("tool", &PullsMeta::tool), field("tool_version", &PullsMeta::tool_version),
             field("created_unix_ms", &PullsMeta::created_unix_ms), field("parity_mode", &PullsMeta::parity_mode)));
}

// Same layout as PullsMeta except for the type of parity_mode.
struct CorrMeta {
  std::string tool;
  std::string tool_version;
  tl_support::json_read::U128 created_unix_ms;  // milliseconds since the Unix epoch
  CorrParityMode parity_mode;

  bool operator==(const CorrMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<CorrMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("CorrMeta", field("tool", &CorrMeta::tool), field("tool_version", &CorrMeta::tool_version),
                             field("created_unix_ms", &CorrMeta::created_unix_ms),
                             field("parity_mode", &CorrMeta::parity_mode)));
}

// Carried by yields artifacts; differs from PullsMeta and CorrMeta just in the type of
// parity_mode.
struct YieldsMeta {
  std::string tool;
  std::string tool_version;
  tl_support::json_read::U128 created_unix_ms;  // milliseconds since the Unix epoch
  YieldsParityMode parity_mode;

  bool operator==(const YieldsMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<YieldsMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(
      record("YieldsMeta", field("tool", &YieldsMeta::tool), field("tool_version", &YieldsMeta::tool_version),
             field("created_unix_ms", &YieldsMeta::created_unix_ms), field("parity_mode", &YieldsMeta::parity_mode)));
}

// The parity type is again the one difference from the pulls, correlation and yields metas.
struct UncertaintyMeta {
  std::string tool;
  std::string tool_version;
  tl_support::json_read::U128 created_unix_ms;  // milliseconds since the Unix epoch
  UncertaintyParityMode parity_mode;

  bool operator==(const UncertaintyMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<UncertaintyMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("UncertaintyMeta", field("tool", &UncertaintyMeta::tool),
                             field("tool_version", &UncertaintyMeta::tool_version),
                             field("created_unix_ms", &UncertaintyMeta::created_unix_ms),
                             field("parity_mode", &UncertaintyMeta::parity_mode)));
}

// Has no parity record; a parameter count takes its place.
struct GammasMeta {
  std::string tool;
  std::string tool_version;
  tl_support::json_read::U128 created_unix_ms;  // milliseconds since the Unix epoch
  // Stored as given, not derived from the list of entries, so both have to be updated together
  // when entries are added or removed.
  std::uint64_t n_gamma_params = 0;

  bool operator==(const GammasMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<GammasMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "GammasMeta", field("tool", &GammasMeta::tool), field("tool_version", &GammasMeta::tool_version),
      field("created_unix_ms", &GammasMeta::created_unix_ms), field("n_gamma_params", &GammasMeta::n_gamma_params)));
}

// Has no parity record either; its specific field is the name of the parameter of interest.
struct SummaryMeta {
  std::string tool;
  std::string tool_version;
  tl_support::json_read::U128 created_unix_ms;  // milliseconds since the Unix epoch
  std::string poi_name;

  bool operator==(const SummaryMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<SummaryMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(
      record("SummaryMeta", field("tool", &SummaryMeta::tool), field("tool_version", &SummaryMeta::tool_version),
             field("created_unix_ms", &SummaryMeta::created_unix_ms), field("poi_name", &SummaryMeta::poi_name)));
}

// The one meta with two specific fields: the parity record and the optional provenance of the
// inputs.
struct DistributionsMeta {
  std::string tool;
  std::string tool_version;
  // Milliseconds since the Unix epoch, so 1000 means one second after the start of 1970 UTC.
  tl_support::json_read::U128 created_unix_ms;
  ParityMode parity_mode;
  // Two levels can be missing: the whole record, or each digest inside it. An absent input and a
  // present one with no digests compare unequal, though neither identifies a source, so code
  // looking for a digest has to test both levels.
  std::optional<DistributionsInputMeta> input;

  bool operator==(const DistributionsMeta&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<DistributionsMeta>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("DistributionsMeta", field("tool", &DistributionsMeta::tool),
                             field("tool_version", &DistributionsMeta::tool_version),
                             field("created_unix_ms", &DistributionsMeta::created_unix_ms),
                             field("parity_mode", &DistributionsMeta::parity_mode),
                             field("input", &DistributionsMeta::input)));
}

}  // namespace tl_viz
