#include "translate/simplified/schema.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace tl_translate::simplified::schema {

namespace {

constexpr std::string_view kVariantNames[] = {"basis", "covariance"};
constexpr std::string_view kEnumText = "internally tagged enum SimplifiedUncertaintyModel";

struct KeptKey {
  std::string key;
  jr::Parser::Mark value;
  bool read = false;  // already read into the variant, where it was met
};

// Reads the value at the parser into the field of V named key, if V has one; false also when
// V has no such field (nothing is consumed then).
template <class V>
bool read_named_field(jr::Parser& p, V& out, std::string_view key, bool& known) {
  static constexpr auto def = json_record(jr::tag<V>{});
  constexpr std::size_t n = std::remove_cvref_t<decltype(def)>::size;
  bool ok = false;
  known = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(def.fields).key == key
                ? (known = true, ok = jr::read_value(p, out.*(std::get<I>(def.fields).member)), true)
                : false) ||
           ...);
  }(std::make_index_sequence<n>{});
  return ok;
}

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
                         : (seen[I] = true, k.read ? true
                                                   : (p.rewind(k.value),
                                                      ok = jr::read_value(p, out.*(std::get<I>(def.fields).member)))),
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

// The fields of the variant are taken in text order once the whole object is scanned, so
// that a fault anywhere in the object's text comes before a wrong field value. A field that
// follows `kind` is read where it stands (a large matrix is then not scanned twice) when it
// reads cleanly; otherwise it is kept and read again in turn, failing as it would have.
bool read_tagged_object(jr::Parser& p, SimplifiedUncertaintyModel& m) {
  if (!p.begin_object(kEnumText)) return false;
  std::vector<KeptKey> kept;
  std::optional<std::size_t> variant;
  Basis b;
  Covariance c;
  std::vector<std::string> read_early;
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
    const bool repeated = std::find(read_early.begin(), read_early.end(), k.key) != read_early.end();
    if (variant && !repeated) {
      bool known = false;
      const bool ok = *variant == 0 ? read_named_field(p, b, k.key, known) : read_named_field(p, c, k.key, known);
      if (ok) {
        k.read = true;
        read_early.push_back(k.key);
        kept.push_back(std::move(k));
        continue;
      }
      if (known) p.rewind(k.value);
    }
    if (!p.skip_value()) return false;
    kept.push_back(std::move(k));
  }
  const jr::Parser::Mark end = p.mark();
  if (!variant) return p.fail_missing_field("kind");
  if (*variant == 0) {
    if (!read_kept(p, b, kept, end)) return false;
    m = std::move(b);
  } else {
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

tl_core::Result<SimplifiedLikelihoodWorkspace> parse_simplified_likelihood(std::string_view text) {
  // The record layer's depth limit holds inside skipped unknown values too: their levels
  // count, as in the plot artifacts.
  jr::Parser p(text, jr::Parser::Limits{jr::kMaxDepth, false});
  SimplifiedLikelihoodWorkspace w{};
  if (!jr::read_value(p, w) || !p.finish()) return std::unexpected(tl_core::json_error(p.take_error()));
  return w;
}

}  // namespace tl_translate::simplified::schema
