#include "translate/hs3/convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "translate/hs3/schema.hpp"

namespace tl_translate::hs3::convert {

namespace {

namespace md = tl_translate::pyhf::model;
namespace rs = resolve::resolved;
using resolve::ResolvedModifier;
using resolve::ResolvedWorkspace;

// Every name the layout looks up, in one open-addressing table: the constraint, bounds and
// initial value the resolved workspace gives it, and its parameter once registered. Each name
// is hashed once per lookup, and no node is allocated per name: the entries are appended to
// one list reserved for all of them, and the table holds their positions.
class NameTable {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Entry {
    std::string_view key;
    std::size_t hash = 0;
    std::size_t param = kNone;
    const resolve::ConstraintInfo* constraint = nullptr;
    const std::pair<double, double>* bounds = nullptr;
    const double* init = nullptr;
  };

  // At most `max_names` distinct names, about `expected` of them.
  NameTable(std::size_t max_names, std::size_t expected) {
    entries_.reserve(max_names);
    slots_.assign(std::bit_ceil(std::max<std::size_t>(16, 2 * expected)), 0);
  }

  // The entry of `key`, added (keyed by that view) when absent; it stays in place. The view
  // must outlive the table or be replaced by an equal one that does.
  Entry& find_or_add(std::string_view key) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (;;) {
      const std::uint32_t e = slots_[i];
      if (e == 0) break;
      Entry& entry = entries_[e - 1];
      if (entry.hash == h && entry.key == key) return entry;
      i = (i + 1) & mask;
    }
    entries_.push_back(Entry{key, h});
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    // At a load of one half the table doubles.
    if (2 * entries_.size() > slots_.size()) grow();
    return entries_.back();
  }

 private:
  void grow() {
    slots_.assign(2 * slots_.size(), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = entries_[e].hash & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(e + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry position + 1; 0 is empty
};

struct Layout {
  std::vector<md::Parameter>& params;
  NameTable& names;

  // Adds a modifier parameter at its first use, taking over the name (the resolved workspace
  // is the caller's own and reads no name afterwards). Per-bin parameters (staterror,
  // shapesys, shapefactor) and unconstrained ones default to (0, 10) starting at 1;
  // constrained scalar ones to (-5, 5) starting at 0.
  std::size_t register_parameter(std::string& name, bool per_bin) {
    NameTable::Entry& entry = names.find_or_add(name);
    if (entry.param != NameTable::kNone) return entry.param;
    const bool constrained = entry.constraint != nullptr;
    const bool centred = !per_bin && constrained;
    md::Parameter p;
    p.bounds = entry.bounds != nullptr ? *entry.bounds : centred ? std::pair{-5.0, 5.0} : std::pair{0.0, 10.0};
    p.init = entry.init != nullptr ? *entry.init : centred ? 0.0 : 1.0;
    p.constrained = constrained;
    if (constrained) {
      p.constraint_center = entry.constraint->center;
      p.constraint_width = entry.constraint->width;
    }
    p.name = std::move(name);
    entry.param = params.size();
    params.push_back(std::move(p));
    // The parameter list is reserved for every name, so its names stay in place.
    entry.key = params.back().name;
    return entry.param;
  }
};

// Summed nominal yields and squared errors of the samples of one staterror group.
struct StatErrorAccum {
  std::vector<double> nominal_sum;
  std::vector<double> error_sq_sum;
  // The group's modifiers: where their parameter positions start in the cache, and how many.
  std::vector<std::pair<std::size_t, std::size_t>> members;
};

}  // namespace

std::string Hs3ConvertError::display() const {
  if (const auto* j = std::get_if<tl_support::json_read::Error>(&value)) return "JSON parse error: " + j->text();
  if (const auto* e = std::get_if<tl_core::Error>(&value)) return e->display();
  return "HS3 resolve error: " + std::get<resolve::Hs3ResolveError>(value).display();
}

ConvertResult<HistFactoryModel> convert(ResolvedWorkspace rw, std::uint8_t normsys_interp,
                                        std::uint8_t histosys_interp) {
  HistFactoryModel m;
  std::size_t n_names = rw.parameters_of_interest.size();
  for (const auto& ch : rw.channels)
    for (const auto& s : ch.samples)
      for (const auto& mod : s.modifiers)
        std::visit(
            [&](const auto& r) {
              if constexpr (requires { r.parameter; }) {
                ++n_names;
              } else {
                n_names += r.parameters.size();
              }
            },
            mod);
  m.parameters.reserve(n_names);
  const std::size_t n_attributes = rw.constraints.size() + rw.bounds.size() + rw.inits.size();
  NameTable names(n_names + n_attributes, n_attributes + rw.parameters_of_interest.size());
  for (const auto& [k, c] : rw.constraints) names.find_or_add(k).constraint = &c;
  for (const auto& [k, b] : rw.bounds) names.find_or_add(k).bounds = &b;
  for (const auto& [k, i] : rw.inits) names.find_or_add(k).init = &i;
  Layout lay{m.parameters, names};

  // 1. Parameters of interest, unconstrained; a repeated name gives a second parameter.
  for (const auto& name : rw.parameters_of_interest) {
    NameTable::Entry& entry = names.find_or_add(name);
    md::Parameter p;
    p.name = name;
    p.init = entry.init != nullptr ? *entry.init : 1.0;
    p.bounds = entry.bounds != nullptr ? *entry.bounds : std::pair{0.0, 10.0};
    entry.param = m.parameters.size();
    m.parameters.push_back(std::move(p));
  }
  if (!rw.parameters_of_interest.empty()) m.poi_index = 0;

  // 2. Modifier parameters in order of first use; staterror groups in order of first use, so
  // that a parameter two groups list gets the same values on every run. The positions of every
  // modifier's parameters are kept, in walk order, for the passes below.
  std::vector<std::size_t> positions;
  std::vector<StatErrorAccum> groups;
  std::map<std::pair<std::size_t, std::string_view>, std::size_t> group_of;
  positions.reserve(n_names - rw.parameters_of_interest.size());
  for (std::size_t c = 0; c < rw.channels.size(); ++c) {
    auto& ch = rw.channels[c];
    for (auto& s : ch.samples) {
      for (auto& mod : s.modifiers) {
        const std::size_t first = positions.size();
        std::visit(
            [&](auto& r) {
              using T = std::decay_t<decltype(r)>;
              if constexpr (requires { r.parameter; }) {
                positions.push_back(lay.register_parameter(r.parameter, false));
              } else if constexpr (std::is_same_v<T, rs::StatError>) {
                // Every sample of a channel usually lists the channel's gammas: a list equal to
                // its group's first one takes that list's positions, which registering each
                // name again would give.
                const std::string_view front =
                    r.parameters.empty() ? std::string_view{} : std::string_view(r.parameters.front());
                auto it = group_of.find({c, front});
                bool same = false;
                if (it != group_of.end()) {
                  const auto [at, count] = groups[it->second].members.front();
                  same = count == r.parameters.size();
                  for (std::size_t b = 0; same && b < count; ++b)
                    same = m.parameters[positions[at + b]].name == r.parameters[b];
                  if (same)
                    for (std::size_t b = 0; b < count; ++b) positions.push_back(positions[at + b]);
                }
                if (!same)
                  for (auto& n : r.parameters) positions.push_back(lay.register_parameter(n, true));
                if (it == group_of.end()) {
                  // Keyed by the first parameter's name, as its parameter now holds it.
                  const std::string_view key =
                      r.parameters.empty() ? std::string_view{} : std::string_view(m.parameters[positions[first]].name);
                  it = group_of.try_emplace({c, key}, groups.size()).first;
                  groups.push_back({std::vector<double>(ch.n_bins, 0.0), std::vector<double>(ch.n_bins, 0.0), {}});
                }
                StatErrorAccum& acc = groups[it->second];
                acc.members.emplace_back(first, r.parameters.size());
                for (std::size_t b = 0; b < ch.n_bins; ++b) {
                  acc.nominal_sum[b] += b < s.contents.size() ? s.contents[b] : 0.0;
                  const double e = s.errors && b < s.errors->size() ? (*s.errors)[b] : 0.0;
                  acc.error_sq_sum[b] += e * e;
                }
              } else {
                for (auto& n : r.parameters) positions.push_back(lay.register_parameter(n, true));
              }
            },
            mod);
      }
    }
  }

  // 4. Staterror widths sqrt(sum of squared errors) / (sum of yields), per bin of a group.
  for (const auto& g : groups) {
    for (const auto& [first, count] : g.members) {
      for (std::size_t b = 0; b < count; ++b) {
        if (b >= g.error_sq_sum.size()) continue;
        const double sum = b < g.nominal_sum.size() ? g.nominal_sum[b] : 0.0;
        const double q = g.error_sq_sum[b];
        if (!(sum > 0.0) || !(q > 0.0)) continue;
        md::Parameter& p = m.parameters[positions[first + b]];
        p.constrained = true;
        p.constraint_center = 1.0;
        p.constraint_width = std::sqrt(q) / sum;
        if (p.init == 0.0) p.init = 1.0;
      }
    }
  }

  // 5. Model modifiers, parameter names replaced by positions; shapesys auxiliary terms with
  // tau = (yield / uncertainty)^2 where both are positive, else 0.
  std::size_t cursor = 0;
  const auto next = [&] { return positions[cursor++]; };
  const auto next_n = [&](std::size_t n) {
    std::vector<std::size_t> out(positions.begin() + static_cast<std::ptrdiff_t>(cursor),
                                 positions.begin() + static_cast<std::ptrdiff_t>(cursor + n));
    cursor += n;
    return out;
  };
  m.channels.reserve(rw.channels.size());
  for (auto& ch : rw.channels) {
    md::ModelChannel mc;
    mc.name = std::move(ch.name);
    mc.included = true;
    mc.samples.reserve(ch.samples.size());
    for (std::size_t si = 0; si < ch.samples.size(); ++si) {
      auto& s = ch.samples[si];
      md::ModelSample ms;
      ms.name = std::move(s.name);
      ms.modifiers.reserve(s.modifiers.size());
      for (auto& mod : s.modifiers) {
        if (std::holds_alternative<rs::NormFactor>(mod)) {
          ms.modifiers.emplace_back(md::NormFactor{next()});
        } else if (auto* r = std::get_if<rs::NormSys>(&mod)) {
          ms.modifiers.emplace_back(md::NormSys{next(), r->hi, r->lo, normsys_interp});
        } else if (auto* r = std::get_if<rs::HistoSys>(&mod)) {
          ms.modifiers.emplace_back(md::HistoSys{std::move(r->hi), std::move(r->lo), next(), histosys_interp});
        } else if (auto* r = std::get_if<rs::StatError>(&mod)) {
          ms.modifiers.emplace_back(
              md::StatError{next_n(r->parameters.size()), s.errors.value_or(std::vector<double>{})});
        } else if (auto* r = std::get_if<rs::ShapeSys>(&mod)) {
          std::vector<double> tau(ch.n_bins, 0.0);
          for (std::size_t b = 0; b < ch.n_bins; ++b) {
            if (b >= s.contents.size() || b >= r->vals.size()) continue;
            const double y = s.contents[b];
            const double sigma = r->vals[b];
            if (sigma > 0.0 && y > 0.0) tau[b] = (y / sigma) * (y / sigma);
          }
          mc.aux_constraints.push_back({tau, std::move(tau), si, ms.modifiers.size()});
          ms.modifiers.emplace_back(md::ShapeSys{next_n(r->parameters.size()), std::move(r->vals), s.contents});
        } else if (auto* r = std::get_if<rs::ShapeFactor>(&mod)) {
          ms.modifiers.emplace_back(md::ShapeFactor{next_n(r->parameters.size())});
        } else if (std::holds_alternative<rs::Lumi>(mod)) {
          ms.modifiers.emplace_back(md::Lumi{next()});
        }
      }
      ms.nominal = std::move(s.contents);
      mc.samples.push_back(std::move(ms));
    }
    mc.observed = std::move(ch.observed);
    m.channels.push_back(std::move(mc));
  }
  if (auto st = m.require_poi_modifier(); !st) return std::unexpected(Hs3ConvertError{std::move(st).error()});
  return m;
}

ConvertResult<HistFactoryModel> from_hs3(std::string_view text, const std::optional<std::string>& analysis,
                                         const std::optional<std::string>& param_points, std::uint8_t normsys_interp,
                                         std::uint8_t histosys_interp) {
  ResolvedWorkspace rw;
  {
    auto doc = schema::read_document(text);
    if (!doc) return std::unexpected(Hs3ConvertError{std::move(doc).error()});
    auto r = resolve::resolve(std::move(*doc), analysis, param_points);
    if (!r) return std::unexpected(Hs3ConvertError{std::move(r).error()});
    rw = std::move(*r);
  }  // the document is released before the model is built
  return convert(std::move(rw), normsys_interp, histosys_interp);
}

}  // namespace tl_translate::hs3::convert
