/*
 * Applies a chosen list of JSON Patch operations to a copy of a JSON document and reads such lists
 * from text. Control runs from PatchSet::from_json_str, which builds the set, to apply_to_value,
 * which picks an entry and hands its operations to apply_patch. There each pointer is split into
 * tokens, resolve walks them down the tree, and add and remove edit the container at the end of
 * the walk. All operations share one working document, so each sees the effect of those before it,
 * and the first failure ends the run with a PatchError. Size and depth guards run before the edit
 * they protect against.
 */
#include "translate/pyhf/patchset.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

namespace tl_translate::pyhf::patchset {

namespace {

using json = nlohmann::json;

// The position of a name here is cast straight to OpKind, so the order must match the enumerators:
// "copy" is at 4, as is OpKind::Copy.
constexpr std::string_view kOpNames[] = {"add", "remove", "replace", "move", "copy", "test"};

constexpr const char* kTestFailed = "value did not match";
constexpr const char* kInvalidFrom = "\"from\" path is invalid";
constexpr const char* kInvalidPath = "path is invalid";
constexpr const char* kMoveInside = "cannot move the value inside itself";

using Tokens = std::vector<std::string>;

// A JSON pointer (RFC 6901) split into unescaped reference tokens; nullopt when malformed.
std::optional<Tokens> parse_pointer(std::string_view p) {
  Tokens tokens;
  // An empty pointer has no tokens and names the whole document, while "/" yields one empty token,
  // the member whose key is "".
  if (p.empty()) return tokens;
  if (p.front() != '/') return std::nullopt;
  std::string cur;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '/') {
      tokens.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next token is
      // gathered.
      cur.clear();
    } else if (c == '~') {
      if (i + 1 >= p.size()) return std::nullopt;
      // Escapes are decoded in a single pass, so "~01" becomes the text "~1" and is not decoded
      // again to "/".
      const char e = p[++i];
      if (e == '0') {
        cur += '~';
      } else if (e == '1') {
        cur += '/';
      } else {
        return std::nullopt;
      }
    } else {
      cur += c;
    }
  }
  tokens.push_back(std::move(cur));
  return tokens;
}

// "0" or a decimal without leading zero.
std::optional<std::size_t> array_index(const std::string& t) {
  if (t.empty() || (t.size() > 1 && t.front() == '0')) return std::nullopt;
  std::size_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Requiring the whole token to be consumed rejects "1a"; signs and values too large for size_t
  // fail as well. "-" is thus no index here, and only add gives it a meaning.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// The container decides how a token is read: "0" is a key in an object but a position in an array.
// Scalars have no children, so a path running through one ends in nullptr.
json* child(json& v, const std::string& t) {
  if (v.is_object()) {
    auto& obj = v.get_ref<json::object_t&>();
    const auto it = obj.find(t);
    return it == obj.end() ? nullptr : &it->second;
  }
  if (v.is_array()) {
    auto& arr = v.get_ref<json::array_t&>();
    const auto i = array_index(t);
    return i && *i < arr.size() ? &arr[*i] : nullptr;
  }
  return nullptr;
}

// The value at the first n tokens, or nullptr.
json* resolve(json& doc, const Tokens& tokens, std::size_t n) {
  json* cur = &doc;
  for (std::size_t i = 0; i < n && cur; ++i) cur = child(*cur, tokens[i]);
  return cur;
}
json* resolve(json& doc, const Tokens& tokens) { return resolve(doc, tokens, tokens.size()); }

// Everything but the last token must already exist, since missing parents are not created. An
// existing object member is overwritten, whereas an array insertion shifts later elements up.
bool add(json& doc, const Tokens& path, json value) {
  if (path.empty()) {
    doc = std::move(value);
    return true;
  }
  json* parent = resolve(doc, path, path.size() - 1);
  if (!parent) return false;
  const std::string& last = path.back();
  if (parent->is_object()) {
    parent->get_ref<json::object_t&>().insert_or_assign(last, std::move(value));
    return true;
  }
  if (parent->is_array()) {
    auto& arr = parent->get_ref<json::array_t&>();
    if (last == "-") {
      arr.push_back(std::move(value));
      return true;
    }
    const auto i = array_index(last);
    // An index equal to the size is allowed and appends: for [1,2], "/2" works and "/3" fails.
    if (!i || *i > arr.size()) return false;
    arr.insert(arr.begin() + static_cast<std::ptrdiff_t>(*i), std::move(value));
    return true;
  }
  return false;
}

// Hands the removed value back so that a move can reinsert it without a copy. The root cannot be
// removed, and nullopt means that nothing was changed.
std::optional<json> remove(json& doc, const Tokens& path) {
  if (path.empty()) return std::nullopt;
  json* parent = resolve(doc, path, path.size() - 1);
  if (!parent) return std::nullopt;
  const std::string& last = path.back();
  if (parent->is_object()) {
    auto& obj = parent->get_ref<json::object_t&>();
    auto node = obj.extract(last);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }
  if (parent->is_array()) {
    auto& arr = parent->get_ref<json::array_t&>();
    const auto i = array_index(last);
    if (!i || *i >= arr.size()) return std::nullopt;
    json out = std::move(arr[*i]);
    arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(*i));
    return out;
  }
  return std::nullopt;
}

struct Measure {
  std::size_t nodes = 0;
  std::size_t depth = 0;  // containers nested, a scalar counting 0
};

// Counts the value itself plus everything below it. For [1,[2]] that gives 4 nodes and depth 2; an
// empty container has depth 1.
Measure measure(const json& v) {
  Measure m{1, 0};
  if (v.is_array()) {
    std::size_t inner = 0;
    for (const auto& e : v.get_ref<const json::array_t&>()) {
      const Measure c = measure(e);
      m.nodes += c.nodes;
      inner = std::max(inner, c.depth);
    }
    m.depth = inner + 1;
  } else if (v.is_object()) {
    std::size_t inner = 0;
    for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {
      const Measure c = measure(e);
      m.nodes += c.nodes;
      inner = std::max(inner, c.depth);
    }
    m.depth = inner + 1;
  }
  return m;
}

// Each path token stands for one container around the value, so the sum is the nesting reached at
// that place: [] put at "/a/b" gives 2 + 1 = 3.
bool too_deep(const Tokens& path, const json& value) { return path.size() + measure(value).depth > kMaxPatchDepth; }

bool integer_equals_float(const json& i, double d) {
  // NaN fails this comparison, as do fractions; infinities pass it and are stopped by the range
  // checks below.
  if (!(d == std::trunc(d))) return false;
  if (i.is_number_unsigned()) {
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. Comparing as integers also avoids rounding: 9007199254740993 differs from
    // 9007199254740992.0, though it would round to it as a double.
    return d >= 0.0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == i.get<std::uint64_t>();
  }
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
         static_cast<std::int64_t>(d) == i.get<std::int64_t>();
}

bool numbers_equal(const json& a, const json& b) {
  const bool af = a.is_number_float();
  const bool bf = b.is_number_float();
  if (af && bf) return a.get<double>() == b.get<double>();
  if (af) return integer_equals_float(b, a.get<double>());
  if (bf) return integer_equals_float(a, b.get<double>());
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const json& u = a.is_number_unsigned() ? a : b;
  const json& s = a.is_number_unsigned() ? b : a;
  const std::int64_t sv = s.get<std::int64_t>();
  // Without the sign test, -1 would convert to 18446744073709551615 and equal that unsigned value.
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

std::string PatchError::text() const {
  return "operation '/" + std::to_string(index) + "' failed at path '" + path + "': " + reason;
}

bool json_values_equal(const json& a, const json& b) {
  // Must come before the type comparison, because signed, unsigned and float numbers have
  // different type tags even when their values agree.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      const auto& x = a.get_ref<const json::array_t&>();
      const auto& y = b.get_ref<const json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_values_equal(x[i], y[i])) return false;
      return true;
    }
    case json::value_t::object: {
      const auto& x = a.get_ref<const json::object_t&>();
      const auto& y = b.get_ref<const json::object_t&>();
      // Equal sizes let the loop below advance both iterators while testing only one for the end.
      if (x.size() != y.size()) return false;
      // Both maps are ordered by key, so equal objects line up member by member.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !json_values_equal(i->second, j->second)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// The document is taken by value and edited in place. On failure the partly patched copy is
// dropped, so the caller gets either the full result or only the error.
std::expected<json, PatchError> apply_patch(json doc, std::span<const PatchOperation> ops) {
  // Measured once, before any operation, so the allowance does not grow along with the document. A
  // document of 10 values gets 1048576, one of 1000000 values gets 4000000.
  const std::size_t copy_limit = std::max<std::size_t>(4 * measure(doc).nodes, std::size_t{1} << 20);
  std::size_t copied = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const PatchOperation& op = ops[i];
    auto failure = [&](std::string reason) { return std::unexpected(PatchError{i, op.path, std::move(reason)}); };
    const auto too_deep_text = [] {
      return "the patched document would nest deeper than " + std::to_string(kMaxPatchDepth) + " levels";
    };
    // A malformed path is not reported yet, because move and copy report a bad "from" first.
    const std::optional<Tokens> path = parse_pointer(op.path);
    switch (op.op) {
      case OpKind::Add: {
        if (!path) return failure(kInvalidPath);
        if (too_deep(*path, op.value)) return failure(too_deep_text());
        if (!add(doc, *path, op.value)) return failure(kInvalidPath);
        break;
      }
      case OpKind::Remove: {
        // The result is an optional, so removing a member whose value is null still counts as
        // success.
        if (!path || !remove(doc, *path)) return failure(kInvalidPath);
        break;
      }
      case OpKind::Replace: {
        // Unlike add, replace needs the target to exist already; an empty path replaces the whole
        // document.
        json* target = path ? resolve(doc, *path) : nullptr;
        if (!target) return failure(kInvalidPath);
        if (too_deep(*path, op.value)) return failure(too_deep_text());
        *target = op.value;
        break;
      }
      case OpKind::Move: {
        const std::optional<Tokens> from = parse_pointer(op.from);
        json* source = from ? resolve(doc, *from) : nullptr;
        if (!source) return failure(kInvalidFrom);
        // Checked only after the source was found, so moving a missing value onto itself still
        // fails.
        if (op.from == op.path) break;
        // Comparing raw text is enough, since a valid pointer has just one spelling. The slash
        // test lets "/a" move to "/ab" but not to "/a/b"; with an empty "from", every path that
        // starts with a slash is refused.
        if (op.path.size() > op.from.size() && op.path.starts_with(op.from) && op.path[op.from.size()] == '/')
          return failure(kMoveInside);
        if (!path) return failure(kInvalidPath);
        // A destination with no more tokens than the source cannot nest the value deeper than it
        // already was. This must run before the removal, which leaves source unusable.
        if (path->size() > from->size() && too_deep(*path, *source)) return failure(too_deep_text());
        // The destination is resolved after the removal, against the shortened array: moving "/0"
        // to "/2" in [a,b,c] gives [b,c,a].
        std::optional<json> value = remove(doc, *from);
        if (!value) return failure(kInvalidFrom);
        if (!add(doc, *path, std::move(*value))) return failure(kInvalidPath);
        break;
      }
      case OpKind::Copy: {
        const std::optional<Tokens> from = parse_pointer(op.from);
        json* source = from ? resolve(doc, *from) : nullptr;
        if (!source) return failure(kInvalidFrom);
        if (!path) return failure(kInvalidPath);
        const Measure m = measure(*source);
        if (path->size() + m.depth > kMaxPatchDepth) return failure(too_deep_text());
        // The count runs over all copy operations, since repeated copies of a growing value can
        // double the document each time.
        copied += m.nodes;
        if (copied > copy_limit)
          return failure("copies would add more than " + std::to_string(copy_limit) + " values to the document");
        // The copy is complete before add edits anything, as add may grow the array holding the
        // source or, for an empty path, overwrite the whole document.
        if (!add(doc, *path, json(*source))) return failure(kInvalidPath);
        break;
      }
      case OpKind::Test: {
        json* target = path ? resolve(doc, *path) : nullptr;
        if (!target) return failure(kInvalidPath);
        if (!json_values_equal(*target, op.value)) return failure(kTestFailed);
        break;
      }
    }
  }
  return doc;
}

bool json_read_value(jr::Parser& p, PatchOperation& op) {
  jr::Kind kind;
  if (!p.peek(kind)) return false;
  if (kind != jr::Kind::Object) return p.fail_invalid_type("internally tagged enum PatchOperation");
  if (!p.begin_object()) return false;
  // These flags catch repeated keys and tell an explicit null "value" from an absent one.
  bool has_op = false, has_path = false, has_from = false, has_value = false;
  std::string_view key;
  for (;;) {
    const jr::Next nx = p.next_key(key);
    if (nx == jr::Next::Fail) return false;
    if (nx == jr::Next::End) break;
    // Runs before the value is read, so a repeated key fails without overwriting the first value.
    auto once = [&](bool& seen) {
      if (seen) return p.fail_duplicate_field(key);
      seen = true;
      return true;
    };
    bool ok;
    if (key == "op") {
      std::size_t index = 0;
      ok = once(has_op) && p.read_variant(kOpNames, index);
      op.op = static_cast<OpKind>(index);
    } else if (key == "path") {
      ok = once(has_path) && p.read_string(op.path);
    } else if (key == "from") {
      ok = once(has_from) && p.read_string(op.from);
    } else if (key == "value") {
      ok = once(has_value) && p.read_generic(op.value);
    } else {
      ok = p.skip_value();
    }
    if (!ok) return false;
  }
  // Required members depend on the operation, and "op" may be the last key, so they are checked
  // only once the object has ended. A member the operation does not use is accepted.
  if (!has_op) return p.fail_missing_field("op");
  switch (op.op) {
    case OpKind::Add:
    case OpKind::Replace:
    case OpKind::Test:
      if (!has_path) return p.fail_missing_field("path");
      if (!has_value) return p.fail_missing_field("value");
      return true;
    case OpKind::Remove:
      if (!has_path) return p.fail_missing_field("path");
      return true;
    case OpKind::Move:
    case OpKind::Copy:
      if (!has_from) return p.fail_missing_field("from");
      if (!has_path) return p.fail_missing_field("path");
      return true;
  }
  return true;
}

tl_core::Result<PatchSet> PatchSet::from_json_str(std::string_view text) {
  auto r = jr::from_str<PatchSet>(text);
  if (!r) return tl_core::fail(tl_core::Error::json(r.error().text()));
  return std::move(*r);
}

tl_core::Result<json> PatchSet::apply_to_value(const json& workspace, std::optional<std::string_view> name) const {
  // Has to come first, since front() on an empty vector is undefined.
  if (patches.empty()) return tl_core::validation_error("PatchSet contains no patches");
  const PatchEntry* chosen = &patches.front();
  if (name) {
    // When several entries share a name, the first one is taken.
    const auto it =
        std::find_if(patches.begin(), patches.end(), [&](const PatchEntry& e) { return e.metadata.name == *name; });
    if (it == patches.end()) {
      std::vector<std::string_view> names;
      names.reserve(patches.size());
      for (const auto& e : patches) names.push_back(e.metadata.name);
      // Sorting makes the message independent of the order of the entries; the views point into
      // patches, which stays unchanged meanwhile.
      std::stable_sort(names.begin(), names.end());
      std::string available;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) available += ", ";
        available += names[i];
      }
      return tl_core::validation_error("Unknown PatchSet patch name '" + std::string(*name) +
                                       "'. Available: " + available);
    }
    chosen = &*it;
  }
  auto patched = apply_patch(workspace, chosen->patch);
  if (!patched) {
    return tl_core::validation_error("Failed to apply PatchSet patch '" + chosen->metadata.name +
                                     "': " + patched.error().text());
  }
  return std::move(*patched);
}

}  // namespace tl_translate::pyhf::patchset
