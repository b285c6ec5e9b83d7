/*
 * Tallies a workspace held as a JSON value and turns diagnostics records into JSON. The tally
 * walks channels, samples and modifiers, then measurements, then checks for observations, and
 * gathers counts and findings in one report. Its reads go through lookup helpers that return null
 * or a fallback for a missing or mistyped member, so malformed input is skipped, not thrown on.
 * The writing half is independent of the tally: it builds one object per diagnostics record and
 * stores the pair under a single member.
 */
#include "translate/pyhf/audit.hpp"

#include <cmath>
#include <optional>
#include <unordered_set>

namespace tl_translate::pyhf::audit {

namespace {

using json = nlohmann::json;

// Matched by exact, case-sensitive comparison. A type missing here yields a finding, but its
// modifiers still enter the counts.
constexpr std::string_view kSupported[] = {"normfactor",  "normsys",   "histosys", "shapesys",
                                           "shapefactor", "staterror", "lumi"};

// The member `key` of an object when it has the wanted kind, else nullptr.
const json* member(const json& v, std::string_view key, json::value_t kind) {
  // The kind is tested before a caller takes a typed reference, because get_ref throws on a
  // mismatch. The returned pointer refers into `v`, so it lasts only while `v` lives unchanged.
  if (!v.is_object()) return nullptr;
  const auto& obj = v.get_ref<const json::object_t&>();
  const auto it = obj.find(key);
  return it != obj.end() && it->second.type() == kind ? &it->second : nullptr;
}
const json::array_t* array_member(const json& v, std::string_view key) {
  const json* m = member(v, key, json::value_t::array);
  return m ? &m->get_ref<const json::array_t&>() : nullptr;
}
std::string string_member(const json& v, std::string_view key, std::string_view fallback) {
  const json* m = member(v, key, json::value_t::string);
  return m ? m->get_ref<const std::string&>() : std::string(fallback);
}

// NaN and infinity have no JSON number form, so they are stored as null here rather than left to
// the serializer.
json float_value(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }
json float_value(const std::optional<double>& x) { return x ? float_value(*x) : json(nullptr); }
// Keeps a zero count apart from an absent one: 0 stays 0, and no value becomes null.
json count_value(const std::optional<std::uint64_t>& x) { return x ? json(*x) : json(nullptr); }

json factorization_value(const simplified::schema::SimplifiedFactorizationDiagnostics& f) {
  json o = json::object();
  o["method"] = f.method;
  o["original_rank"] = f.original_rank;
  o["retained_rank"] = f.retained_rank;
  o["explained_variance_fraction"] = float_value(f.explained_variance_fraction);
  o["frobenius_residual"] = float_value(f.frobenius_residual);
  o["clipped_negative_eigenvalues"] = f.clipped_negative_eigenvalues;
  o["max_clipped_negative_eigenvalue_magnitude"] = float_value(f.max_clipped_negative_eigenvalue_magnitude);
  o["input_trace"] = float_value(f.input_trace);
  o["retained_trace"] = float_value(f.retained_trace);
  o["stat_covariance_trace"] = float_value(f.stat_covariance_trace);
  o["shared_systematic_trace"] = float_value(f.shared_systematic_trace);
  return o;
}

json fidelity_value(const simplified::schema::SimplifiedFidelityDiagnostics& f) {
  json o = json::object();
  o["nuisance_count_full"] = count_value(f.nuisance_count_full);
  o["nuisance_count_reduced"] = count_value(f.nuisance_count_reduced);
  o["bins_count"] = count_value(f.bins_count);
  o["relative_background_cov_residual"] = float_value(f.relative_background_cov_residual);
  o["max_abs_expected_delta_at_nominal"] = float_value(f.max_abs_expected_delta_at_nominal);
  o["max_abs_expected_delta_random_draws"] = float_value(f.max_abs_expected_delta_random_draws);
  o["qmu_delta_smoke"] = float_value(f.qmu_delta_smoke);
  o["upper_limit_ratio_smoke"] = float_value(f.upper_limit_ratio_smoke);
  o["max_abs_yield_delta"] = float_value(f.max_abs_yield_delta);
  o["max_rel_yield_delta"] = float_value(f.max_rel_yield_delta);
  return o;
}

}  // namespace

WorkspaceAuditReport workspace_audit(const json& doc) {
  WorkspaceAuditReport report;
  std::unordered_set<std::string> names;
  std::unordered_set<std::string> findings;

  // Counts one modifier by type, records a finding if the type is unsupported, and collects its
  // name. A modifier that is not an object still counts, as type "unknown" with name "unnamed".
  auto audit_modifier = [&](const json& m) {
    const std::string type = string_member(m, "type", "unknown");
    const std::string name = string_member(m, "name", "unnamed");
    ++report.modifier_types_used[type];
    bool supported = false;
    for (std::string_view s : kSupported) supported = supported || s == type;
    if (!supported) {
      std::string finding = "unsupported modifier type: \"" + type + "\" (name: \"" + name + "\")";
      // The set filters repeats while the vector keeps discovery order. The text includes the
      // name, so one unsupported type under two names gives two findings, while the same pair in
      // ten samples gives one. The insert copies the string, which leaves it free to be moved
      // afterwards.
      if (findings.insert(finding).second) report.unsupported_features.push_back(std::move(finding));
    }
    // The type plays no part: a normsys and a histosys sharing a name add one entry, and nameless
    // modifiers share the single entry "unnamed".
    names.insert(name);
  };

  if (const json::array_t* channels = array_member(doc, "channels")) {
    report.channel_count = channels->size();
    for (const json& channel : *channels) {
      const json::array_t* samples = array_member(channel, "samples");
      if (!samples) continue;
      // Array sizes are added before the elements are looked at, so malformed samples are included
      // in the total.
      report.total_samples += samples->size();
      for (const json& sample : *samples) {
        const json::array_t* modifiers = array_member(sample, "modifiers");
        if (!modifiers) continue;
        report.total_modifiers += modifiers->size();
        for (const json& m : *modifiers) audit_modifier(m);
      }
      // The first sample stands for the channel's binning: two samples of 3 bins add 3, not 6. The
      // emptiness test must come first, since front() on an empty array is undefined.
      if (!samples->empty()) {
        if (const json::array_t* data = array_member(samples->front(), "data")) report.total_bins += data->size();
      }
    }
  }
  report.parameter_count_estimate = names.size();

  // An empty array counts as present and gives no finding; a member of another kind is reported as
  // not found.
  if (const json::array_t* measurements = array_member(doc, "measurements")) {
    for (const json& m : *measurements) {
      MeasurementInfo info;
      info.name = string_member(m, "name", "unnamed");
      // Without a config object the entry is still listed, with an empty poi and zero fixed
      // parameters.
      const json* config = member(m, "config", json::value_t::object);
      if (config) {
        info.poi = string_member(*config, "poi", "");
        if (const json::array_t* params = array_member(*config, "parameters")) {
          for (const json& p : *params) {
            const json* fixed = member(p, "fixed", json::value_t::boolean);
            if (fixed && fixed->get<bool>()) ++info.n_fixed_params;
          }
        }
      }
      report.measurements.push_back(std::move(info));
    }
    if (measurements->size() >= 2) {
      report.unsupported_features.push_back("multiple measurements (" + std::to_string(measurements->size()) +
                                            ") \u2014 only the first is used by default");
    }
  } else {
    report.unsupported_features.push_back("no measurements block found");
  }

  if (!array_member(doc, "observations")) report.unsupported_features.push_back("no observations block found");
  return report;
}

tl_core::Status write_diagnostics_field(json& object, std::string_view member_name,
                                        const simplified::schema::SimplifiedDiagnostics& diagnostics) {
  // Checked before anything is written, so a failed call leaves `object` untouched. A null value
  // is refused too, not turned into an object.
  if (!object.is_object()) return tl_core::validation_error("diagnostics can only be written into a JSON object");
  json value = json::object();
  value["factorization"] = diagnostics.factorization ? factorization_value(*diagnostics.factorization) : json(nullptr);
  value["fidelity"] = diagnostics.fidelity ? fidelity_value(*diagnostics.fidelity) : json(nullptr);
  object.get_ref<json::object_t&>().insert_or_assign(std::string(member_name), std::move(value));
  return {};
}

}  // namespace tl_translate::pyhf::audit
