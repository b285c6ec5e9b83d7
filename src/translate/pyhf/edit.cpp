/*
 * Builds edited workspaces: a canonical ordering with a digest over it, filtering by name,
 * renaming and merging. The digest depends on the sort, so two workspaces that differ just in the
 * order of distinctly named entries hash alike. Pruning and merging assemble a fresh result, while
 * renaming edits a copy. Name sets hold string views to avoid copying, so the strings behind them
 * must stay alive and in place while a set is in use.
 */
#include "translate/pyhf/edit.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "support/text.hpp"

namespace tl_translate::pyhf::edit {

namespace {

using schema::Channel;
using schema::Measurement;
using schema::Modifier;
using schema::Observation;
using schema::Sample;

using NameSet = std::unordered_set<std::string_view>;

// The views point into `names`, so the vector must outlive the set and stay unmodified.
NameSet to_set(const std::vector<std::string>& names) { return NameSet(names.begin(), names.end()); }

// std::string_view compares through char_traits<char>, i.e. as unsigned bytes.
template <class T>
void sort_by_name(std::vector<T>& v) {
  // Stability matters for repeated names: entries that compare equal keep their input order, which
  // makes the result deterministic.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return std::string_view(a.name) < b.name; });
}

// Makes a single lookup and never follows chains, so the map {a to b, b to a} swaps two names. The
// result refers to either the argument or the map entry, not to a copy.
const std::string& renamed(const NameMap& map, const std::string& name) {
  const auto it = map.find(name);
  return it == map.end() ? name : it->second;
}

}  // namespace

Workspace sorted(Workspace&& ws) {
  for (Channel& ch : ws.channels) {
    for (Sample& s : ch.samples) {
      std::stable_sort(s.modifiers.begin(), s.modifiers.end(), [](const Modifier& a, const Modifier& b) {
        const std::string_view na = schema::modifier_name(a);
        const std::string_view nb = schema::modifier_name(b);
        // The type name breaks ties, because one sample may carry modifiers of different types
        // under the same name.
        if (na != nb) return na < nb;
        return schema::modifier_type_name(a) < schema::modifier_type_name(b);
      });
    }
    sort_by_name(ch.samples);
  }
  sort_by_name(ws.channels);
  sort_by_name(ws.observations);
  sort_by_name(ws.measurements);
  // Moves the contents out instead of copying them, so the caller's object is left in a moved-from
  // state.
  return std::move(ws);
}

Workspace sorted(const Workspace& ws) { return sorted(Workspace(ws)); }

// Sorting comes before serializing, since the hash covers the text and any change of order would
// alter it. The rvalue overload consumes its argument; the const overload hands it a copy.
std::string digest(Workspace&& ws) {
  const std::string text = sorted(std::move(ws)).to_json(schema::JsonStyle::compact);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 over an in-memory buffer cannot fail short of memory exhaustion.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xAF gives "a" then "f". SHA-256's 32 bytes thus
    // become 64 characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

std::string digest(const Workspace& ws) { return digest(Workspace(ws)); }

Workspace prune(const Workspace& ws, const std::vector<std::string>& channels, const std::vector<std::string>& samples,
                const std::vector<std::string>& modifiers, const std::vector<std::string>& measurements) {
  // A name that matches nothing has no effect, and every entry bearing a listed name is dropped.
  const NameSet drop_channels = to_set(channels);
  const NameSet drop_samples = to_set(samples);
  const NameSet drop_modifiers = to_set(modifiers);
  const NameSet drop_measurements = to_set(measurements);

  Workspace out;
  NameSet kept_channels;
  for (const Channel& ch : ws.channels) {
    if (drop_channels.contains(ch.name)) continue;
    Channel c;
    c.name = ch.name;
    for (const Sample& s : ch.samples) {
      if (drop_samples.contains(s.name)) continue;
      Sample t;
      t.name = s.name;
      t.data = s.data;
      for (const Modifier& m : s.modifiers)
        if (!drop_modifiers.contains(schema::modifier_name(m))) t.modifiers.push_back(m);
      // A sample that loses all its modifiers, or a channel that loses all its samples, is still
      // kept.
      c.samples.push_back(std::move(t));
    }
    out.channels.push_back(std::move(c));
  }
  // Filled after the channel list is complete, because the views point into `out.channels`.
  // Collecting them while the vector still grew could leave them dangling after a reallocation.
  for (const Channel& ch : out.channels) kept_channels.insert(ch.name);
  for (const Observation& o : ws.observations)
    if (kept_channels.contains(o.name)) out.observations.push_back(o);
  for (const Measurement& m : ws.measurements)
    if (!drop_measurements.contains(m.name)) out.measurements.push_back(m);
  out.version = ws.version;
  return out;
}

Workspace rename(const Workspace& ws, const NameMap& channels, const NameMap& samples, const NameMap& modifiers,
                 const NameMap& measurements) {
  Workspace out = ws;
  for (Channel& ch : out.channels) {
    ch.name = renamed(channels, ch.name);
    for (Sample& s : ch.samples) {
      s.name = renamed(samples, s.name);
      for (Modifier& m : s.modifiers) {
        std::visit(
            [&](auto& alt) {
              // The branch is resolved at compile time for each alternative, so the assignment is
              // not even compiled for Unknown.
              if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, schema::Unknown>)
                alt.name = renamed(modifiers, alt.name);
            },
            m);
      }
    }
  }
  // Uses the channel map so that observations keep matching their renamed channels.
  for (Observation& o : out.observations) o.name = renamed(channels, o.name);
  for (Measurement& m : out.measurements) {
    m.name = renamed(measurements, m.name);
    for (schema::ParameterConfig& p : m.config.parameters) p.name = renamed(modifiers, p.name);
  }
  return out;
}

namespace {

// Left's entries, then right's entries whose name is not in `overlap`. With right_wins, an
// overlapping right entry replaces the first left entry of its name (if there is one).
template <class T>
std::vector<T> merge_named(const std::vector<T>& left, const std::vector<T>& right, const NameSet& overlap,
                           bool right_wins) {
  // Starting from a copy of left keeps its order; a replaced entry stays in its old position, and
  // new ones from right follow at the end.
  std::vector<T> out = left;
  for (const T& r : right) {
    if (!overlap.contains(r.name)) {
      out.push_back(r);
    } else if (right_wins) {
      auto it = std::find_if(out.begin(), out.end(), [&](const T& x) { return x.name == r.name; });
      if (it != out.end()) *it = r;
    }
  }
  return out;
}

}  // namespace

tl_core::Result<Workspace> combine(const Workspace& left, const Workspace& right, CombineJoin join) {
  NameSet right_names;
  for (const Channel& ch : right.channels) right_names.insert(ch.name);
  // The overlap in the left workspace's channel order, each name once.
  std::vector<std::string_view> overlap;
  NameSet overlap_set;
  // The set's insert result drops repeats while the vector keeps the order: left channels B, A, B
  // against a right side holding A and B give B, A.
  for (const Channel& ch : left.channels)
    if (right_names.contains(ch.name) && overlap_set.insert(ch.name).second) overlap.push_back(ch.name);

  if (!overlap.empty()) {
    if (join == CombineJoin::None) {
      std::string names;
      for (std::size_t i = 0; i < overlap.size(); ++i) {
        if (i) names += ", ";
        names += tl_support::text::debug_quote(overlap[i]);
      }
      return tl_core::validation_error("Cannot combine: overlapping channels {" + names +
                                       "}. Use a join mode to resolve.");
    }
    if (join == CombineJoin::Outer) {
      const auto first_named = [](const Workspace& ws, std::string_view name) -> const Channel& {
        // The dereference needs no end check, because every overlapping name was found in both
        // workspaces.
        return *std::find_if(ws.channels.begin(), ws.channels.end(), [&](const Channel& c) { return c.name == name; });
      };
      for (std::string_view name : overlap) {
        if (first_named(left, name).to_json() != first_named(right, name).to_json())
          return tl_core::validation_error("Cannot combine with join=Outer: channel '" + std::string(name) +
                                           "' differs between workspaces");
      }
    }
  }

  Workspace out;
  // Outer reaches this point only with matching overlaps, so it keeps left's copy just as
  // LeftOuter does. With no overlap, all four modes give the same result.
  const bool right_wins = join == CombineJoin::RightOuter;
  out.channels = merge_named(left.channels, right.channels, overlap_set, right_wins);
  // The overlap holds channel names, so an observation follows the same choice of side as its
  // channel.
  out.observations = merge_named(left.observations, right.observations, overlap_set, right_wins);

  out.measurements = left.measurements;
  // Owns its strings, unlike the view sets above, because the loop below appends to
  // `out.measurements` and may relocate the names there.
  std::unordered_set<std::string> measurement_names;
  for (const Measurement& m : out.measurements) measurement_names.insert(m.name);
  // On a shared name left's measurement stays, whatever the join mode; right's repeats among
  // themselves are also reduced to the first.
  for (const Measurement& m : right.measurements)
    if (measurement_names.insert(m.name).second) out.measurements.push_back(m);

  out.version = left.version ? left.version : right.version;
  return out;
}

}  // namespace tl_translate::pyhf::edit
