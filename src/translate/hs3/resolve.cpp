/*
 * Follows names through an HS3 workspace: an analysis names a likelihood, the likelihood pairs
 * distributions with data, and each histfactory pair becomes a channel with its samples and
 * modifiers. Both public overloads run one template, which either copies the lists or moves them
 * out of the document. Constraints are collected first and centred later, once the domains have
 * told which names are global observables and the point set has given their values. The lookup
 * tables hold pointers and string views into the workspace, so its vectors must not be resized,
 * nor key names moved, while resolving. The first failed check returns an error.
 */
#include "translate/hs3/resolve.hpp"

#include <cstdio>
#include <string_view>
#include <unordered_set>

namespace tl_translate::hs3::resolve {

namespace {

namespace sc = schema;
using Dist = sc::Hs3Distribution;

// The keys are views of the records' own names, so an index is valid only while the indexed vector
// stays in place.
template <class T>
using Index = std::unordered_map<std::string_view, const T*>;

// Every record under its name; a later record of the same name replaces the earlier one.
template <class T>
Index<T> index_by_name(const std::vector<T>& list) {
  Index<T> out;
  out.reserve(list.size());
  // On a repeated name the stored key keeps viewing the earlier record's name while the pointer
  // moves to the later record. That is sound because both records live in the same list.
  for (const T& r : list) out.insert_or_assign(std::string_view(r.name), &r);
  return out;
}

// Null means an unknown name. The caller decides what that means: a missing likelihood or data
// record is an error, a missing domain is skipped.
template <class T>
const T* find(const Index<T>& index, std::string_view name) {
  const auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

Hs3ResolveError length_mismatch(const std::string& modifier, const sc::Hs3Sample& s, const std::string& channel,
                                std::size_t entries, std::size_t expected) {
  return {ModifierLengthMismatch{modifier, s.name, channel, entries, expected}};
}

// Shapesys uncertainties that are all exactly zero (-0.0 included; a NaN is not zero).
bool all_zero(const std::vector<double>& vals) {
  // An empty list also yields true; {0.0, -0.0} yields true and {0.0, 0.1} false.
  for (double v : vals)
    if (!(v == 0.0)) return false;
  return true;
}

// A copy of the value, or the value itself when the document is consumed and this is its only
// use.
template <class T>
std::remove_const_t<T> take(T& v, bool move) {
  // A const source can only be copied, so the flag has no effect there and one body serves both
  // instantiations of the resolver.
  if constexpr (std::is_const_v<T>) {
    return v;
  } else {
    // Both arms convert to one new T, so v is emptied only when the flag is true.
    return move ? std::move(v) : T(v);
  }
}

// The resolved modifier of one document modifier (none when it is dropped), or a length
// error against the channel's bin count.
template <class Mod>
ResolveResult<std::optional<ResolvedModifier>> resolve_modifier(Mod& mod, const sc::Hs3Sample& s,
                                                                const std::string& channel, std::size_t n_bins,
                                                                bool move) {
  namespace md = sc::modifier_de;
  using Out = std::optional<ResolvedModifier>;
  // A returned value means failure. With 3 bins and 2 entries the error carries entries 2 and
  // expected 3.
  auto check = [&](const std::string& name, std::size_t entries) -> std::optional<Hs3ResolveError> {
    if (entries == n_bins) return std::nullopt;
    return length_mismatch(name, s, channel, entries, n_bins);
  };
  // The case numbers are the positions of the alternatives in Hs3Modifier::value. Reordering that
  // variant without these cases makes std::get throw.
  switch (mod.value.index()) {
    case 0: {
      auto& m = std::get<md::NormFactor>(mod.value);
      return Out{resolved::NormFactor{take(m.parameter, move)}};
    }
    case 1: {
      auto& m = std::get<md::NormSys>(mod.value);
      return Out{resolved::NormSys{take(m.parameter, move), m.data.hi, m.data.lo}};
    }
    case 2: {
      auto& m = std::get<md::HistoSys>(mod.value);
      // Both lengths are checked before either list is taken, since a moved-from list would no
      // longer show its size. If both are wrong, hi is the one reported.
      if (auto e = check(m.name, m.data.hi.contents.size())) return std::unexpected(std::move(*e));
      if (auto e = check(m.name, m.data.lo.contents.size())) return std::unexpected(std::move(*e));
      return Out{
          resolved::HistoSys{take(m.parameter, move), take(m.data.hi.contents, move), take(m.data.lo.contents, move)}};
    }
    case 3: {
      auto& m = std::get<md::StatError>(mod.value);
      if (auto e = check(m.name, m.parameters.size())) return std::unexpected(std::move(*e));
      return Out{resolved::StatError{take(m.parameters, move)}};
    }
    case 4: {
      auto& m = std::get<md::ShapeSys>(mod.value);
      // This test comes before the length check, so a dropped shapesys gives a warning and no
      // error, whatever the number of its parameters.
      if (!m.data || m.data->vals.empty() || all_zero(m.data->vals)) {
        std::fputs(kShapeSysWarning, stderr);
        return Out{};
      }
      if (auto e = check(m.name, m.parameters.size())) return std::unexpected(std::move(*e));
      return Out{resolved::ShapeSys{take(m.parameters, move), take(m.data->vals, move)}};
    }
    case 5: {
      auto& m = std::get<md::ShapeFactor>(mod.value);
      std::vector<std::string> params;
      // The list wins when both forms are present. A single parameter becomes a list of one, which
      // fits a one-bin channel; with 3 bins it fails with entries 1 and expected 3. With neither
      // form the list is empty and fits only a channel of no bins.
      if (m.parameters) {
        params = take(*m.parameters, move);
      } else if (m.parameter) {
        params.push_back(take(*m.parameter, move));
      }
      if (auto e = check(m.name, params.size())) return std::unexpected(std::move(*e));
      return Out{resolved::ShapeFactor{std::move(params)}};
    }
    case 6: {
      auto& m = std::get<md::Lumi>(mod.value);
      return Out{resolved::Lumi{take(m.parameter, move)}};
    }
    // Modifiers of an unknown type end here and are dropped without a warning.
    default:
      return Out{};
  }
}

}  // namespace

std::string Hs3ResolveError::display() const {
  // The text is picked per alternative at compile time. The last branch takes whatever is left, so
  // a new error type needs its own branch unless it has the same fields as ModifierLengthMismatch.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, AnalysisNotFound>) {
          return "analysis not found: " + e.name;
        } else if constexpr (std::is_same_v<T, LikelihoodNotFound>) {
          return "likelihood not found: " + e.name;
        } else if constexpr (std::is_same_v<T, DistributionNotFound>) {
          return "distribution not found: " + e.name;
        } else if constexpr (std::is_same_v<T, DataNotFound>) {
          return "data not found: " + e.name;
        } else if constexpr (std::is_same_v<T, ParameterPointSetNotFound>) {
          return "parameter point set not found: " + e.name;
        } else if constexpr (std::is_same_v<T, BinCountMismatch>) {
          return "bin count mismatch in channel " + e.channel + ": observed has " + std::to_string(e.observed_bins) +
                 " bins but sample " + e.sample + " has " + std::to_string(e.sample_bins);
        } else {
          return "modifier '" + e.modifier + "' of sample '" + e.sample + "' in channel '" + e.channel + "' has " +
                 std::to_string(e.entries) + " entries, expected " + std::to_string(e.expected);
        }
      },
      value);
}

namespace {

// Consume: the document's lists are moved into the result at their first use (a record used
// twice is copied the second time).
template <bool Consume>
ResolveResult<ResolvedWorkspace> resolve_impl(std::conditional_t<Consume, sc::Hs3Workspace, const sc::Hs3Workspace>& ws,
                                              const std::optional<std::string>& analysis,
                                              const std::optional<std::string>& param_points) {
  // 1. Lookup tables (distributions below, once the likelihood names the ones it uses).
  const auto data = index_by_name(ws.data);
  const auto domains = index_by_name(ws.domains);
  const auto point_sets = index_by_name(ws.parameter_points);
  const auto analyses = index_by_name(ws.analyses);
  const auto likelihoods = index_by_name(ws.likelihoods);

  ResolvedWorkspace out;
  // An upper bound, as a distribution adds at most one constraint.
  out.constraints.reserve(ws.distributions.size());

  // 2. Constraints of the simple kinds, from every distribution in document order. A Poisson
  // constraint's parameter name is read nowhere else, so a consumed document hands it over.
  for (auto& d : ws.distributions) {
    switch (d.value.index()) {
      case Dist::Gaussian: {
        const auto& g = std::get<Dist::Gaussian>(d.value);
        // The name is copied even when consuming, because step 7 finds this entry again through
        // g.x. The centre stays 0 unless that step replaces it. A later distribution with the same
        // x overwrites the whole entry.
        out.constraints.insert_or_assign(g.x, ConstraintInfo{0.0, g.sigma});
        break;
      }
      case Dist::Poisson: {
        auto& x = std::get<Dist::Poisson>(d.value).x;
        out.constraints.insert_or_assign(take(x, Consume), ConstraintInfo{1.0, 0.0});
        break;
      }
      case Dist::LogNormal: {
        const auto& g = std::get<Dist::LogNormal>(d.value);
        out.constraints.insert_or_assign(g.x, ConstraintInfo{0.0, g.sigma});
        break;
      }
      default:
        break;
    }
  }

  // 3. Analysis.
  const sc::Hs3Analysis* an = nullptr;
  // A requested analysis has to exist; there is no fallback to the first one, unlike the point
  // sets in step 6.
  if (analysis) {
    an = find(analyses, *analysis);
    if (an == nullptr) return std::unexpected(Hs3ResolveError{AnalysisNotFound{*analysis}});
  } else {
    if (ws.analyses.empty()) return std::unexpected(Hs3ResolveError{AnalysisNotFound{"(empty)"}});
    an = &ws.analyses.front();
  }

  // 4. Likelihood.
  const sc::Hs3Likelihood* lh = find(likelihoods, an->likelihood);
  if (lh == nullptr) return std::unexpected(Hs3ResolveError{LikelihoodNotFound{an->likelihood}});
  // Pairs are formed by position, and surplus names in the longer list are ignored: 3
  // distributions and 2 data names give 2 pairs. The bound keeps both lists in range in the loops
  // below.
  const std::size_t n_pairs = std::min(lh->distributions.size(), lh->data.size());

  // The distributions the likelihood's pairs name; a later record of the same name replaces
  // the earlier one.
  std::unordered_map<std::string_view, const Dist*> dists;
  dists.reserve(n_pairs);
  // Each name is entered with a null pointer first, so later lookups of a pair's name find an
  // entry, and a pointer still null after the scan marks a name that no distribution has.
  for (std::size_t i = 0; i < n_pairs; ++i) dists.try_emplace(lh->distributions[i], nullptr);
  for (const Dist& d : ws.distributions) {
    if (const auto name = d.name()) {
      if (const auto it = dists.find(*name); it != dists.end()) it->second = &d;
    }
  }

  // 5. Domains: bounds, and the names of global observables.
  std::unordered_set<std::string_view> global_observables;
  for (const auto& dname : an->domains) {
    const sc::Hs3Domain* dom = find(domains, dname);
    if (dom == nullptr) continue;
    const bool globs = dom->name.find("global_observables") != std::string::npos;
    for (const auto& ax : dom->axes) {
      // An axis whose max does not exceed its min gets a width of 10: min 2 and max 2 give (2,
      // 12), while min 0 and max 5 stay (0, 5).
      const std::pair<double, double> b =
          ax.max > ax.min ? std::pair{ax.min, ax.max} : std::pair{ax.min, ax.min + 10.0};
      // When several domains list the same axis, the bounds of the last one in the analysis's
      // order hold. The set of global observables only grows.
      out.bounds.insert_or_assign(ax.name, b);
      if (globs) global_observables.insert(ax.name);
    }
  }

  // 6. Parameter point set.
  const std::string wanted = param_points.value_or("default_values");
  const sc::Hs3ParameterPointSet* points = find(point_sets, wanted);
  // A name that is not found falls back to the first set; it is an error only when the document
  // has no sets.
  if (points == nullptr) {
    if (ws.parameter_points.empty()) return std::unexpected(Hs3ResolveError{ParameterPointSetNotFound{wanted}});
    points = &ws.parameter_points.front();
  }
  std::unordered_map<std::string_view, double> glob_values;
  for (const auto& pv : points->parameters) {
    // These entries become neither initial values nor global observable values.
    if (pv.name.starts_with("binWidth_")) continue;
    // The value of a global observable goes to the constraint centres and is kept out of the
    // initial values. Step 5 must have run before this test.
    if (global_observables.contains(pv.name)) {
      glob_values.insert_or_assign(std::string_view(pv.name), pv.value);
    } else {
      out.inits.insert_or_assign(pv.name, pv.value);
    }
  }

  // 7. Gaussian constraints centred on a global observable's value.
  for (const Dist& d : ws.distributions) {
    if (d.value.index() != Dist::Gaussian) continue;
    const auto& g = std::get<Dist::Gaussian>(d.value);
    // If g.mean names a global observable with value 0.5, the constraint on g.x gets centre 0.5.
    // Otherwise the centre from step 2 remains.
    const auto gv = glob_values.find(g.mean);
    if (gv == glob_values.end()) continue;
    const auto c = out.constraints.find(g.x);
    if (c != out.constraints.end()) c->second.center = gv->second;
  }

  // 8. Channels, from the likelihood's pairs of distribution and data.
  // A record named by several pairs is copied each time; one named once is moved.
  std::unordered_map<const void*, int> uses;
  if constexpr (Consume) {
    for (std::size_t i = 0; i < n_pairs; ++i) {
      // The entry exists because step 4 entered the names of all pairs; only its pointer may be
      // null. Unknown names are not counted here, and the loop below reports them.
      if (const Dist* d = dists.find(lh->distributions[i])->second) ++uses[d];
      if (const auto* obs = find(data, lh->data[i])) ++uses[obs];
    }
  }
  for (std::size_t i = 0; i < n_pairs; ++i) {
    const auto dit = dists.find(lh->distributions[i]);
    if (dit->second == nullptr) return std::unexpected(Hs3ResolveError{DistributionNotFound{lh->distributions[i]}});
    // Pairs of other kinds are passed over before the data lookup, so their data name may be
    // unknown without causing an error.
    if (dit->second->value.index() != Dist::HistFactory) continue;
    // The lookup tables hold const pointers; when consuming, the records are the caller's own.
    using D = std::conditional_t<Consume, Dist, const Dist>;
    using Data = std::conditional_t<Consume, sc::Hs3Data, const sc::Hs3Data>;
    // When consuming, the workspace is a non-const object, so casting const away is valid. In the
    // copying instantiation D is const and the cast changes nothing.
    auto& hf = std::get<Dist::HistFactory>(const_cast<D*>(dit->second)->value);
    auto* obs = const_cast<Data*>(find(data, lh->data[i]));
    if (obs == nullptr) return std::unexpected(Hs3ResolveError{DataNotFound{lh->data[i]}});
    // The counts are filled only when consuming; the short circuit leaves the map untouched
    // otherwise.
    const bool move_dist = Consume && uses[dit->second] == 1;
    const bool move_obs = Consume && uses[obs] == 1;

    ResolvedChannel ch;
    ch.name = hf.name;
    ch.observed = take(obs->contents, move_obs);
    // Taken from the new list, since the document's list may just have been emptied by the move.
    ch.n_bins = ch.observed.size();
    ch.samples.reserve(hf.samples.size());
    for (auto& s : hf.samples) {
      // The sizes are compared before the contents are taken further down.
      if (s.data.contents.size() != ch.n_bins) {
        return std::unexpected(Hs3ResolveError{BinCountMismatch{hf.name, s.name, ch.n_bins, s.data.contents.size()}});
      }
      ResolvedSample rs;
      // Copied, not moved, because resolve_modifier still reads s.name for its error.
      rs.name = s.name;
      rs.modifiers.reserve(s.modifiers.size());
      for (auto& mod : s.modifiers) {
        auto r = resolve_modifier(mod, s, hf.name, ch.n_bins, move_dist);
        if (!r) return std::unexpected(std::move(r).error());
        // An empty optional is a dropped modifier, not a failure.
        if (*r) rs.modifiers.push_back(std::move(**r));
      }
      rs.contents = take(s.data.contents, move_dist);
      rs.errors = take(s.data.errors, move_dist);
      ch.samples.push_back(std::move(rs));
    }
    out.channels.push_back(std::move(ch));
  }

  // 9. Result.
  out.parameters_of_interest = an->parameters_of_interest;
  return out;
}

}  // namespace

ResolveResult<ResolvedWorkspace> resolve(const sc::Hs3Workspace& ws, const std::optional<std::string>& analysis,
                                         const std::optional<std::string>& param_points) {
  return resolve_impl<false>(ws, analysis, param_points);
}

// The document may be left partly emptied even when an error comes back, as Poisson names are
// taken before the first lookup that can fail.
ResolveResult<ResolvedWorkspace> resolve(sc::Hs3Workspace&& ws, const std::optional<std::string>& analysis,
                                         const std::optional<std::string>& param_points) {
  return resolve_impl<true>(ws, analysis, param_points);
}

}  // namespace tl_translate::hs3::resolve
