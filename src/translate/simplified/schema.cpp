#include "translate/simplified/schema.hpp"

#include <span>
#include <utility>

namespace tl_translate::simplified::schema {

namespace {

constexpr std::string_view kVariantNames[] = {"basis", "covariance"};
constexpr std::string_view kEnumText = "internally tagged enum SimplifiedUncertaintyModel";

struct KeptKey {
  std::string key;
  jr::Parser::Mark value;
};

// Reads the variant's fields from the keys kept aside, in text order, then leaves the parser
// just after the object. Positions of errors inside a value are those of the value.
template <class V>
bool read_kept(jr::Parser& p, V& out, const std::vector<KeptKey>& kept, jr::Parser::Mark end) {
  static constexpr auto def = json_record(jr::tag<V>{});
  constexpr std::size_t n = std::remove_cvref_t<decltype(def)>::size;
  std::array<bool, n> seen{};
  for (const KeptKey& k : kept) {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(def.fields).key == k.key
                  ? (seen[I]
                         ? (p.rewind(end), p.fail_at_offset(end.offset, "duplicate field `" + k.key + "`"), ok = false)
                         : (seen[I] = true, p.rewind(k.value),
                            ok = jr::read_value(p, out.*(std::get<I>(def.fields).member))),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  p.rewind(end);
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((!seen[I] && std::get<I>(def.fields).is_required()
                ? (p.fail_missing_field(std::get<I>(def.fields).key), ok = false, true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

bool read_tagged_object(jr::Parser& p, SimplifiedUncertaintyModel& m) {
  if (!p.begin_object(kEnumText)) return false;
  std::vector<KeptKey> kept;
  std::optional<std::size_t> variant;
  std::string_view key;
  for (;;) {
    const jr::Next nx = p.next_key(key);
    if (nx == jr::Next::Fail) return false;
    if (nx == jr::Next::End) break;
    if (key == "kind") {
      if (variant) return p.fail_duplicate_field("kind");
      std::size_t index = 0;
      if (!p.read_variant(kVariantNames, index)) return false;
      variant = index;
      continue;
    }
    KeptKey k{std::string(key), p.mark()};
    if (!p.skip_value()) return false;
    kept.push_back(std::move(k));
  }
  const jr::Parser::Mark end = p.mark();
  if (!variant) return p.fail_missing_field("kind");
  if (*variant == 0) {
    Basis b;
    if (!read_kept(p, b, kept, end)) return false;
    m = std::move(b);
  } else {
    Covariance c;
    if (!read_kept(p, c, kept, end)) return false;
    m = std::move(c);
  }
  return true;
}

bool read_tagged_array(jr::Parser& p, SimplifiedUncertaintyModel& m) {
  if (!p.begin_array()) return false;
  const jr::Next nx = p.next_element();
  if (nx == jr::Next::Fail) return false;
  if (nx == jr::Next::End) return p.fail_missing_field("kind");
  std::size_t index = 0;
  if (!p.read_variant(kVariantNames, index)) return false;
  if (index == 0) {
    Basis b;
    if (!jr::read_record_elements(p, b, json_record(jr::tag<Basis>{}))) return false;
    m = std::move(b);
  } else {
    Covariance c;
    if (!jr::read_record_elements(p, c, json_record(jr::tag<Covariance>{}))) return false;
    m = std::move(c);
  }
  return true;
}

}  // namespace

bool json_read_value(jr::Parser& p, SimplifiedUncertaintyModel& m) {
  jr::Kind k;
  if (!p.peek(k)) return false;
  if (k == jr::Kind::Object) return read_tagged_object(p, m);
  if (k == jr::Kind::Array) return read_tagged_array(p, m);
  return p.fail_invalid_type(kEnumText);
}

jr::Result<SimplifiedLikelihoodWorkspace> parse_simplified_likelihood(std::string_view text) {
  return jr::from_str<SimplifiedLikelihoodWorkspace>(text);
}

}  // namespace tl_translate::simplified::schema
