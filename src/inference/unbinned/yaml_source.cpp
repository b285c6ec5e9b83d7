/*
 * Parses a text into a yaml-cpp node tree and serves it as a sequence of typed reads. Loading
 * checks the size and depth of the tree; after that cur_ holds the value to read next and frames_
 * the maps and sequences still open. Opening a container pushes a frame, stepping through it
 * points cur_ at the next entry, and reaching its end pops the frame. A scalar read looks at cur_
 * and leaves it in place when it succeeds. The first error is kept in failed_ and error_ and makes
 * later reads fail until a rewind clears it.
 */
#include "inference/unbinned/yaml_source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "inference/unbinned/model.hpp"

namespace tl_unbinned::yaml {

namespace {

// ---- scalars ------------------------------------------------------------------------------

// What a scalar resolves to under the YAML 1.2 core schema. Quoted (and explicitly tagged)
// scalars are always text.
enum class Plain : unsigned char { Null, Bool, Int, Float, Text };

// An empty string fails, so a bare "0x" or a lone sign never counts as a number.
bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole string must be used up. "1.", ".5" and "-2e3" pass; "." has no digit on either side
// and "1e" has no exponent digits, so both fail.
bool is_core_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  const bool int_digits = i > 0;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_digits = i > f;
  }
  if (!int_digits && !frac_digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_of(s.substr(i), is_digit)) return false;
    i = s.size();
  }
  return i == s.size();
}

// Looks at the tag and the scalar text only, so callers rule out maps and sequences first.
Plain resolve(const YAML::Node& n) {
  if (n.IsNull()) return Plain::Null;
  // yaml-cpp marks a plain untagged scalar with "?" and a quoted one with "!", so this test
  // settles quoted and tagged scalars before their text is examined.
  if (n.Tag() != "?") return Plain::Text;
  const std::string& s = n.Scalar();
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Plain::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Plain::Bool;
  const std::string_view v = s;
  // The prefixed forms take no sign: 0o17 is an Int, while -0x10 matches neither these tests nor
  // the decimal one and ends as Text.
  if (v.starts_with("0o") && all_of(v.substr(2), is_octal)) return Plain::Int;
  if (v.starts_with("0x") && all_of(v.substr(2), is_hex)) return Plain::Int;
  std::string_view d = v;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  if (all_of(d, is_digit)) return Plain::Int;
  if (v == ".nan" || v == ".NaN" || v == ".NAN" || is_core_float(v)) return Plain::Float;
  return Plain::Text;
}

// Meant for a scalar that resolve has found to be Bool, where the first letter alone decides.
bool bool_value(const YAML::Node& n) { return n.Scalar()[0] == 't' || n.Scalar()[0] == 'T'; }

// The integer of a plain Int scalar as (negative, magnitude); false when it exceeds 64 bits.
bool int_value(const std::string& s, bool& negative, std::uint64_t& mag) {
  std::string_view v = s;
  negative = false;
  int base = 10;
  if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  // from_chars accepts no sign for an unsigned type, which is why it was stripped above. The
  // pointer check rejects leftover characters, and 18446744073709551616 fails as out of range.
  const auto r = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  return r.ec == std::errc{} && r.ptr == v.data() + v.size();
}

double float_value(const YAML::Node& n) {
  std::string_view s = n.Scalar();
  // Integers go through int_value so that the prefixes set the base: 0o17 becomes 15.0, where
  // strtod would stop after the leading 0.
  if (resolve(n) == Plain::Int) {
    bool neg = false;
    std::uint64_t mag = 0;
    if (int_value(n.Scalar(), neg, mag)) return neg ? -static_cast<double>(mag) : static_cast<double>(mag);
    // Wider than 64 bits: the nearest double of the decimal digits.
  }
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0.0;
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    v = HUGE_VAL;
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v = std::nan("");
  } else {
    const std::string t(s);
    // The sign is applied at the end. A literal too large for a double, such as 1e999, comes back
    // as infinity and not as an error.
    v = std::strtod(t.c_str(), nullptr);
  }
  return neg ? -v : v;
}

// The value found, in the record layer's words.
std::string describe(const YAML::Node& n) {
  if (n.IsMap()) return std::string(jr::kFoundMap);
  if (n.IsSequence()) return std::string(jr::kFoundSequence);
  switch (resolve(n)) {
    case Plain::Null:
      return std::string(jr::kFoundUnit);
    case Plain::Bool:
      return jr::found_bool(bool_value(n));
    case Plain::Int: {
      bool neg = false;
      std::uint64_t mag = 0;
      // An integer beyond 64 bits falls through and is described as a float.
      if (int_value(n.Scalar(), neg, mag)) return jr::found_integer(neg, mag);
      [[fallthrough]];
    }
    case Plain::Float: {
      std::string digits;
      model::append_float_debug(digits, float_value(n));
      return jr::found_float(digits);
    }
    case Plain::Text:
      break;
  }
  return jr::found_string(n.Scalar());
}

// Walks the tree as its aliases expand, stopping at the node budget or the depth limit.
bool check_expansion(const YAML::Node& n, int depth, std::size_t& visited, const YamlSource::Limits& limits,
                     std::string& err) {
  // Counts visits, not distinct nodes: a list of ten scalars costs 11 visits each time an alias
  // reaches it, so ten uses cost 110. The counter is shared by the whole recursion.
  if (++visited > limits.node_budget) {
    err = "alias expansion exceeds the node budget";
    return false;
  }
  // Tested before descending, which also bounds this function's own recursion. The root has depth
  // 0, so a node at depth max_depth is still accepted.
  if (depth > limits.max_depth) {
    err = "recursion limit exceeded";
    return false;
  }
  if (n.IsSequence()) {
    for (const auto& e : n) {
      if (!check_expansion(e, depth + 1, visited, limits, err)) return false;
    }
  } else if (n.IsMap()) {
    for (const auto& kv : n) {
      // Keys may be collections or aliases too, so they spend the budget like values.
      if (!check_expansion(kv.first, depth + 1, visited, limits, err)) return false;
      if (!check_expansion(kv.second, depth + 1, visited, limits, err)) return false;
    }
  }
  return true;
}

}  // namespace

jr::Result<YamlSource> YamlSource::load(std::string_view text, Limits limits) {
  std::vector<YAML::Node> docs;
  // yaml-cpp reports syntax errors by throwing; they are turned into an Error here so that callers
  // deal with results alone.
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const std::exception& e) {
    return std::unexpected(jr::Error{e.what()});
  }
  if (docs.size() != 1) return std::unexpected(jr::Error{docs.empty() ? "no document" : "more than one document"});
  std::size_t visited = 0;
  std::string err;
  if (!check_expansion(docs[0], 0, visited, limits, err)) return std::unexpected(jr::Error{std::move(err)});
  return YamlSource(text, docs[0]);
}

// The parser gives an empty value and a written null (null, Null, NULL, ~) the same node type:
// only the text at the node's position tells them apart.
bool YamlSource::explicit_null(const YAML::Node& n) const {
  if (!n.IsNull()) return false;
  // A node without a position can carry a negative one, which would turn into a huge index if
  // converted unclamped.
  const std::size_t pos = static_cast<std::size_t>(std::max(n.Mark().pos, 0));
  if (pos >= text_.size()) return false;
  const std::string_view rest = text_.substr(pos);
  for (std::string_view w : {"null", "Null", "NULL", "~"}) {
    if (rest.starts_with(w)) return true;
  }
  return false;
}

// yaml-cpp gives nulls a node type of their own, not scalar, so a plain null is not text in either
// typing.
bool YamlSource::is_text(const YAML::Node& n) const { return n.IsScalar() && (!tagged_ || resolve(n) == Plain::Text); }

void YamlSource::rewind(const Mark& m) {
  // Drops the frames opened since the mark. A frame that stays open keeps its iterator where it
  // has got to, and one already popped is not restored, so a mark suits retrying the current
  // value, not going back over earlier entries.
  frames_.resize(m.depth);
  // Assigning to a yaml-cpp Node changes the node it refers to, and so the tree itself; reset
  // merely points the handle elsewhere. The other moves of cur_ use it for the same reason.
  cur_.reset(m.value);
  failed_ = false;
  error_ = jr::Error{};
}

// ---- errors -------------------------------------------------------------------------------

bool YamlSource::fail(std::string message) {
  // The first message wins, since later failures are usually its consequences. Returning false
  // lets callers write "return fail(...)".
  if (failed_) return false;
  failed_ = true;
  error_ = jr::Error{std::move(message)};
  return false;
}

bool YamlSource::fail_invalid_type(std::string_view expected) {
  return fail(jr::invalid_type_text(describe(cur_), expected));
}
bool YamlSource::fail_duplicate_field(std::string_view key) { return fail(jr::duplicate_field_text(key)); }
bool YamlSource::fail_missing_field(std::string_view key) { return fail(jr::missing_field_text(key)); }
bool YamlSource::fail_unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return fail(jr::unknown_field_text(key, fields));
}
bool YamlSource::fail_invalid_length(std::size_t count, std::string_view expected) {
  return fail(jr::invalid_length_text(count, expected));
}
bool YamlSource::fail_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fail(jr::unknown_variant_text(name, names));
}
bool YamlSource::fail_extra_elements(std::size_t n, std::string_view expected) {
  if (frames_.empty() || frames_.back().map) return fail("trailing characters");
  const Frame& f = frames_.back();
  // The extra element is f.index - 1; the n before it began at f.index - 1 - n.
  const std::size_t first = f.index - 1 - n;
  // The extra element must already have been taken, or the subtraction above wraps. With five
  // elements, n = 2 and the third just taken, first is 3 - 1 - 2 = 0 and the length reported is 5.
  return fail(jr::invalid_length_text(f.node.size() - first, expected));
}

// ---- containers ---------------------------------------------------------------------------

bool YamlSource::open(bool map, bool empty_reads, std::string_view expected) {
  if (failed_) return false;
  Frame f;
  if (map ? cur_.IsMap() : cur_.IsSequence()) {
    // The const reference selects the const begin and end, which match the frame's iterator type.
    const YAML::Node& c = cur_;
    f.node.reset(c);
    f.it = c.begin();
    f.end = c.end();
  } else if (empty_reads && !tagged_ && cur_.IsNull() && !explicit_null(cur_)) {
    // The iterators stay unset; next_key and next_element test this flag before touching them and
    // report the end at once.
    f.empty = true;
  } else {
    return fail_invalid_type(expected);
  }
  f.map = map;
  frames_.push_back(std::move(f));
  return true;
}

bool YamlSource::begin_object(std::string_view expected) { return open(true, true, expected); }
bool YamlSource::begin_array(std::string_view expected) { return open(false, true, expected); }
bool YamlSource::begin_tuple(std::string_view expected) { return open(false, false, expected); }

jr::Next YamlSource::next_key(std::string_view& key) {
  if (failed_) return jr::Next::Fail;
  // Needs an open frame, so each call must follow a successful begin that has not yet reached its
  // end.
  Frame& f = frames_.back();
  if (!f.empty) {
    for (; f.it != f.end; ++f.it) {
      const YAML::Node k = f.it->first;
      // Null keys are not scalars either, so an entry written "~: 1" is passed over too.
      if (!k.IsScalar()) continue;
      key = k.Scalar();  // owned by the tree
      cur_.reset(f.it->second);
      ++f.it;
      ++f.index;
      return jr::Next::Item;
    }
  }
  // Popping at the end brings the enclosing container back on top, so a caller must read on to End
  // before it continues with the outer one.
  frames_.pop_back();
  return jr::Next::End;
}

jr::Next YamlSource::next_element() {
  if (failed_) return jr::Next::Fail;
  Frame& f = frames_.back();
  if (!f.empty && f.it != f.end) {
    cur_.reset(*f.it);
    ++f.it;
    ++f.index;
    return jr::Next::Item;
  }
  frames_.pop_back();
  return jr::Next::End;
}

// ---- values -------------------------------------------------------------------------------

bool YamlSource::peek(jr::Kind& kind) {
  if (failed_) return false;
  if (cur_.IsMap()) {
    kind = jr::Kind::Object;
  } else if (cur_.IsSequence()) {
    kind = jr::Kind::Array;
  } else {
    switch (resolve(cur_)) {
      case Plain::Null:
        kind = jr::Kind::Null;
        break;
      case Plain::Bool:
        kind = jr::Kind::Bool;
        break;
      case Plain::Int:
      case Plain::Float:
        kind = jr::Kind::Number;
        break;
      case Plain::Text:
        kind = jr::Kind::String;
        break;
    }
  }
  return true;
}

bool YamlSource::take_null(bool& was_null) {
  if (failed_) return false;
  was_null = cur_.IsNull();
  return true;
}

// Nothing has to be consumed: next_key has already stepped its iterator past this member.
bool YamlSource::skip_member() { return !failed_; }

bool YamlSource::read_string(std::string& out, std::string_view expected) {
  if (failed_) return false;
  if (!is_text(cur_)) return fail_invalid_type(expected);
  out = cur_.Scalar();
  return true;
}

bool YamlSource::read_f64(double& out) {
  if (failed_) return false;
  // Null stands in here for maps, sequences and null nodes, all of which the next test rejects.
  const Plain k = cur_.IsScalar() ? resolve(cur_) : Plain::Null;
  if (k != Plain::Int && k != Plain::Float) return fail_invalid_type("f64");
  out = float_value(cur_);
  return true;
}

bool YamlSource::read_f64_list(std::vector<double>& out) {
  if (!begin_array()) return false;
  // Cleared after the opening succeeds. If a later element fails, the elements read before it
  // remain in out.
  out.clear();
  for (;;) {
    const jr::Next nx = next_element();
    if (nx == jr::Next::Fail) return false;
    if (nx == jr::Next::End) return true;
    double d = 0.0;
    if (!read_f64(d)) return false;
    out.push_back(d);
  }
}

bool YamlSource::read_bool(bool& out) {
  if (failed_) return false;
  if (!cur_.IsScalar() || resolve(cur_) != Plain::Bool) return fail_invalid_type("a boolean");
  out = bool_value(cur_);
  return true;
}

bool YamlSource::read_u64(std::uint64_t& out, std::string_view expected) {
  if (failed_) return false;
  if (!cur_.IsScalar() || resolve(cur_) != Plain::Int) return fail_invalid_type(expected);
  bool neg = false;
  std::uint64_t mag = 0;
  // -0 is accepted as 0, while -1 and integers beyond 64 bits are invalid values and leave out
  // unchanged.
  if (!int_value(cur_.Scalar(), neg, mag) || (neg && mag != 0))
    return fail(jr::invalid_value_text(describe(cur_), expected));
  out = mag;
  return true;
}

bool YamlSource::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  if (failed_) return false;
  std::string_view name;
  const std::string& tag = cur_.Tag();
  // A quoted empty string has the tag "!" alone, so the size test sends it on to be read as text.
  // For !root the name is "root".
  if (cur_.IsScalar() && cur_.Scalar().empty() && tag.size() > 1 && tag[0] == '!' && tag[1] != '!') {
    name = std::string_view(tag).substr(1);
  } else if (is_text(cur_)) {
    name = cur_.Scalar();
  } else {
    return fail_invalid_type("a string");
  }
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return fail_unknown_variant(name, names);
  index = static_cast<std::size_t>(it - names.begin());
  return true;
}

bool YamlSource::read_unit_variant(std::span<const std::string_view> names, std::size_t& index) {
  if (failed_) return false;
  auto by_name = [&](std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return fail_unknown_variant(name, names);
    index = static_cast<std::size_t>(it - names.begin());
    return true;
  };
  // Outside tagged records a plain 1 is text, so it is looked up as a name and not as an index.
  if (is_text(cur_)) return by_name(cur_.Scalar());
  constexpr std::string_view expected = "string or map";
  if (!cur_.IsMap()) return fail_invalid_type(expected);
  if (cur_.size() != 1) return fail(jr::invalid_value_text(jr::kFoundMap, "map with a single key"));
  const auto kv = *cur_.begin();
  const YAML::Node key = kv.first;
  const YAML::Node value = kv.second;
  // A key of 1 selects names[1]; with three names, 3 is out of range, and a signed -0 is refused
  // as well.
  if (key.IsScalar() && resolve(key) == Plain::Int) {
    bool neg = false;
    std::uint64_t mag = 0;
    if (!int_value(key.Scalar(), neg, mag) || neg || mag >= names.size()) {
      return fail(jr::invalid_value_text(describe(key), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    index = static_cast<std::size_t>(mag);
  } else if (key.IsScalar() && resolve(key) == Plain::Text) {
    if (!by_name(key.Scalar())) return false;
  } else {
    // Pointing cur_ at the offending node makes the message describe that node instead of the
    // surrounding map.
    cur_.reset(key);
    return fail_invalid_type(expected);
  }
  if (!(value.IsNull() || (value.IsMap() && value.size() == 0))) {
    cur_.reset(value);
    return fail_invalid_type("unit");
  }
  return true;
}

}  // namespace tl_unbinned::yaml
