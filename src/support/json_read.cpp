// The record driver of the JSON reader: message texts, positioned errors, the scalar reads
// that are neither numbers nor strings, generic values, and lists read in chunks on the pool.
// The tokens, the number text and the skipping of values are in json_read_*.cpp.
#include "support/json_read.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "support/json_read_internal.hpp"
#include "support/numtext.hpp"
#include "support/pool.hpp"
#include "support/text.hpp"

namespace tl_support::json_read {

namespace {

// Document text quoted in a message is cut after kQuotedMax bytes (at a character boundary)
// and marked with its full length, so that a huge value cannot make a huge message.
constexpr std::size_t kQuotedMax = 100;

std::string_view quoted_head(std::string_view s) {
  if (s.size() <= kQuotedMax) return s;
  // The size test above makes s[100] readable. Stepping back over UTF-8 continuation bytes keeps a
  // character whole: with a three-byte character at bytes 98 to 100, cut goes from 100 to 98 and
  // the character is dropped.
  std::size_t cut = kQuotedMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Takes the uncut text, since the length it shows is that of the whole. The same threshold as in
// quoted_head makes the mark appear exactly when something was cut.
std::string quoted_tail(std::string_view s) {
  if (s.size() <= kQuotedMax) return {};
  return "... (" + std::to_string(s.size()) + " bytes)";
}

// "`text`", cut as above.
std::string backquoted(std::string_view s) { return "`" + std::string(quoted_head(s)) + "`" + quoted_tail(s); }

std::string json_float_text(double x) {
  std::string s;
  append_json_float(s, x);
  return s;
}

}  // namespace

namespace internal {

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::U64:
      return found_integer(false, n.u);
    case Number::Type::I64:
      // Negating after the cast to unsigned wraps instead of overflowing, so the smallest int64
      // also works: it gives the magnitude 2^63, and -5 gives 5.
      return found_integer(n.i < 0, n.i < 0 ? 0 - static_cast<std::uint64_t>(n.i) : static_cast<std::uint64_t>(n.i));
    case Number::Type::F64:
      break;
  }
  return found_float(json_float_text(n.f));
}

}  // namespace internal

using internal::describe_number;

// The record readers pass declared keys here, not document text, so the key is quoted in full.
std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_text(std::string_view key) { return "duplicate field " + backquoted(key); }

std::string unknown_field_text(std::string_view key, std::span<const std::string_view> fields) {
  std::string msg = "unknown field " + backquoted(key) + ", ";
  msg += fields.empty() ? "there are no fields" : "expected " + one_of(fields);
  return msg;
}

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string msg = "unknown variant " + backquoted(name) + ", ";
  msg += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return msg;
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length_text(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string elements_in_sequence_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// Sign and magnitude come separately so that one function covers everything from -2^63 to 2^64 -
// 1. A negative zero is shown without its sign.
std::string found_integer(bool negative, std::uint64_t magnitude) {
  return std::string(negative && magnitude != 0 ? "integer `-" : "integer `") + std::to_string(magnitude) + "`";
}

std::string found_float(std::string_view digits) { return "floating point `" + std::string(digits) + "`"; }

// The text is cut before it is quoted, so no escape sequence is split. Escapes may make the quoted
// part longer than 100 bytes, and the tail counts the raw bytes.
std::string found_string(std::string_view s) { return "string " + text::debug_quote(quoted_head(s)) + quoted_tail(s); }

std::string Error::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// An empty list would give a bare "one of ", so unknown_field_text and unknown_variant_text test
// for it before calling.
std::string one_of(std::span<const std::string_view> names) {
  const auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

namespace detail {
std::string struct_text(std::string_view name, bool variant) {
  return (variant ? "struct variant " : "struct ") + std::string(name);
}
std::string struct_len_text(std::string_view name, std::size_t n, bool variant) {
  return struct_text(name, variant) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}
std::string tagged_text(std::string_view name) { return "internally tagged enum " + std::string(name); }
}  // namespace detail

// Only pointers into the text are kept, so its storage must outlive the parser and its forks.
// key_end_ starts at the beginning so that it is a valid position before any key is read.
Parser::Parser(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), key_end_(text.data()) {}

Parser::Parser(std::string_view text, Limits limits) : Parser(text) {
  limits_ = limits;
  // first_ has kMaxDepth + 1 slots indexed by depth, so a larger limit could index past it. A
  // negative limit also becomes kMaxDepth, not zero.
  if (limits_.max_depth > kMaxDepth || limits_.max_depth < 0) limits_.max_depth = kMaxDepth;
}

// Only the position, the depth and the error state go back; key_end_, first_ and the scratch
// buffers stay as they are. A mark therefore suits the start of a value, which is then read anew
// from its first byte.
void Parser::rewind(Mark m) {
  p_ = begin_ + m.offset;
  depth_ = m.depth;
  failed_ = false;
  error_ = Error{};
}

// ---- errors -----------------------------------------------------------------------------

bool Parser::fail_at_offset(std::size_t consumed, std::string message) {
  // The first error wins: callers on the way out may fail again without replacing the message or
  // its position.
  if (failed_) return false;
  failed_ = true;
  std::size_t line = 1;
  std::size_t line_start = 0;
  // Callers may pass offset() + 1 to count the offending byte, which at the end of the text would
  // be one too many.
  const std::size_t n = consumed <= static_cast<std::size_t>(end_ - begin_) ? consumed : end_ - begin_;
  // Lines are counted only here, so reading without errors pays nothing for positions.
  for (std::size_t i = 0; i < n; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error{std::move(message), line, n - line_start};
  return false;
}

bool Parser::fail(std::string message) { return fail_at_offset(offset(), std::move(message)); }

bool Parser::fail_duplicate_field(std::string_view key) {
  // By now the colon after the key has been consumed, so the current position would be too far on;
  // key_end_ still points at the key's end.
  return fail_at_offset(static_cast<std::size_t>(key_end_ - begin_), duplicate_field_text(key));
}

bool Parser::fail_missing_field(std::string_view key) { return fail(missing_field_text(key)); }

bool Parser::fail_unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  return fail_at_offset(static_cast<std::size_t>(key_end_ - begin_), unknown_field_text(key, fields));
}

bool Parser::fail_invalid_length(std::size_t count, std::string_view expected) {
  return fail(invalid_length_text(count, expected));
}

bool Parser::fail_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fail(unknown_variant_text(name, names));
}

bool Parser::fail_trailing_element() { return fail_at_offset(offset() + 1, "trailing characters"); }

// Sets consumed only when the value could be described. Scalars are read to their end, so a
// malformed one raises its own error, while a container counts just its opening bracket and is not
// entered.
std::string Parser::describe_next(std::size_t& consumed) {
  Kind k;
  if (!peek(k)) return {};
  switch (k) {
    case Kind::Null:
      if (!parse_literal("null", 4)) return {};
      consumed = offset();
      return std::string(kFoundNull);
    case Kind::Bool: {
      // peek has left p_ on the value's first byte, so that byte tells the two literals apart.
      const bool t = *p_ == 't';
      if (!(t ? parse_literal("true", 4) : parse_literal("false", 5))) return {};
      consumed = offset();
      return found_bool(t);
    }
    case Kind::Number: {
      Number n;
      if (!parse_number(n)) return {};
      consumed = offset();
      return describe_number(n);
    }
    case Kind::String: {
      std::string_view s;
      if (!parse_string(s)) return {};
      consumed = offset();
      return found_string(s);
    }
    case Kind::Array:
      consumed = offset() + 1;
      return std::string(kFoundSequence);
    case Kind::Object:
      consumed = offset() + 1;
      return std::string(kFoundMap);
  }
  return {};
}

bool Parser::fail_invalid_type(std::string_view expected) {
  std::size_t consumed = 0;
  std::string found = describe_next(consumed);
  // A syntax error inside the value found takes precedence over the type error.
  if (failed_) return false;
  return fail_at_offset(consumed, invalid_type_text(found, expected));
}

// ---- values -------------------------------------------------------------------------------

bool Parser::read_bool(bool& out) {
  // The usual case, p_ already on the first letter, skips the peek. The end test must come before
  // p_ is read. Otherwise peek steps over whitespace, and once it reports Bool, p_ is on 't' or
  // 'f' for the code below.
  if (failed_ || p_ == end_ || (*p_ != 't' && *p_ != 'f')) {
    Kind k;
    if (!peek(k)) return false;
    if (k != Kind::Bool) return fail_invalid_type("a boolean");
  }
  // out is written before the literal is checked in full, so it means nothing when the call fails.
  out = *p_ == 't';
  return out ? parse_literal("true", 4) : parse_literal("false", 5);
}

bool Parser::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::String) return fail_invalid_type("variant identifier");
  std::string_view s;
  if (!parse_string(s)) return false;
  // Names are compared byte for byte and the first match wins. The string is already consumed, so
  // an unknown name is reported at the position after it.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return fail_unknown_variant(s, names);
}

// Recurses once per nested container, with the depth limit bounding the recursion. On failure out
// may hold a partly built value.
bool Parser::read_generic(nlohmann::json& out) {
  Kind k;
  if (!peek(k)) return false;
  switch (k) {
    case Kind::Null:
      out = nullptr;
      return parse_literal("null", 4);
    case Kind::Bool: {
      const bool t = *p_ == 't';
      out = t;
      return t ? parse_literal("true", 4) : parse_literal("false", 5);
    }
    case Kind::Number: {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.type) {
        case Number::Type::U64:
          out = n.u;
          break;
        case Number::Type::I64:
          out = n.i;
          break;
        case Number::Type::F64:
          out = n.f;
          break;
      }
      return true;
    }
    case Kind::String: {
      std::string_view s;
      if (!parse_string(s)) return false;
      // The view lasts only until the next string is read, so the value needs its own copy.
      out = std::string(s);
      return true;
    }
    case Kind::Array: {
      if (!open('[')) return false;
      out = nlohmann::json::array();
      for (;;) {
        const Next nx = next_element();
        if (nx == Next::Fail) return false;
        if (nx == Next::End) return true;
        // The element is read in place, without a temporary. The reference from back() stays valid
        // because nothing is appended to this array until the nested read returns.
        out.push_back(nullptr);
        if (!read_generic(out.back())) return false;
      }
    }
    case Kind::Object: {
      if (!open('{')) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      std::string_view key;
      for (;;) {
        const Next nx = next_key(key);
        if (nx == Next::Fail) return false;
        // Must come before the key is used, as there is no key at the end of the object.
        if (nx == Next::End) return true;
        // A repeated key keeps the later value.
        nlohmann::json& slot = obj[std::string(key)];
        // For a repeated key the slot still holds the earlier value, which is dropped here:
        // {"a":[1],"a":2} ends with 2.
        slot = nullptr;
        if (!read_generic(slot)) return false;
      }
    }
  }
  return false;
}

// ---- chunked lists ------------------------------------------------------------------------

// A list in less text than this is read in one pass: it takes about a hundred microseconds, which a
// hand-off to the pool's workers (each of which may be off its core on a busy machine) can exceed.
// From here on the chunks pay: waking the workers takes some tens of microseconds.
constexpr std::size_t kMinFannedOutBytes = std::size_t{128} << 10;

std::vector<std::size_t> Parser::list_cuts(std::size_t chunk_bytes, std::size_t max_cuts) const {
  return list_cuts(chunk_bytes, max_cuts, kMinFannedOutBytes);
}

std::vector<std::size_t> Parser::list_cuts(std::size_t chunk_bytes, std::size_t max_cuts, std::size_t min_bytes) const {
  std::vector<std::size_t> cuts;
  const std::size_t remaining = static_cast<std::size_t>(end_ - p_);
  // Guards what follows: p_ can be read, the divisor is not zero, and at least two chunks fit.
  // With 32 KiB chunks and a 128 KiB minimum, the shortest text accepted is divided by four.
  if (failed_ || chunk_bytes == 0 || remaining < std::max(2 * chunk_bytes, min_bytes)) return cuts;
  const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
  // The bytes that start every further element, and how a cut ends before them: laid out on
  // lines, a comma and a newline (which cannot stand inside a string, so every match is a
  // separator of some list); on one line, a comma and spaces.
  std::string pattern;
  // p_ stands right after the opening bracket, so a newline here means that the first element is
  // on a line of its own.
  const bool on_lines = *p_ == '\n';
  if (on_lines) {
    const char* s = p_ + 1;
    while (s < end_ && *s == ' ') ++s;
    if (s == end_ || (*s != '{' && *s != '[')) return cuts;
    pattern = ",\n";
    // For a list that goes on with a newline, four spaces and '{', s - p_ - 1 is 4 and the pattern
    // is a comma, a newline, four spaces and '{'. Deeper lists with other indentation do not
    // match.
    pattern.append(static_cast<std::size_t>(s - p_ - 1), ' ');
    pattern += *s;
  } else {
    const char* s = p_;
    while (s < end_ && *s == ' ') ++s;
    if (s == end_ || *s != '{') return cuts;
    const char* k = s + 1;
    while (k < end_ && *k == ' ') ++k;
    if (k == end_ || *k != '"') return cuts;
    // Bounds the search for the closing quotation mark. A longer key, an escape or a control byte
    // ends the scan on another byte, and the list is then not cut.
    constexpr std::ptrdiff_t kMaxKeyBytes = 64;
    const char* q = k + 1;
    while (q < end_ && q - k <= kMaxKeyBytes && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q == end_ || *q != '"') return cuts;
    // The closing quotation mark is part of the pattern, so {"id" does not match an object that
    // starts with {"idx".
    pattern.assign(s, q + 1);
  }
  // The comma before a match of the one-line pattern, if only spaces stand between them.
  const auto comma_before = [&](std::size_t at) -> std::size_t {
    std::size_t b = at;
    while (b > offset() && text[b - 1] == ' ') --b;
    // An object after a colon or an opening bracket is a member's value or the first of a list,
    // not a further element, and is turned down here. The bound at offset() keeps the walk inside
    // this list.
    return b > offset() && text[b - 1] == ',' ? b - 1 : std::string_view::npos;
  };
  // With 32 KiB chunks and at most 63 cuts, 1 MiB gives 32 chunks of 32 KiB, while 4 MiB is held
  // to 64 chunks, each stretched to 64 KiB.
  const std::size_t n_chunks = std::min(max_cuts + 1, remaining / chunk_bytes);
  const std::size_t step = remaining / n_chunks;
  std::size_t from = offset();
  for (std::size_t k = 1; k < n_chunks; ++k) {
    // Starts at the ideal place for cut k or just after the last match, whichever is later. An
    // element longer than a step thus cannot yield the same cut twice, and the cuts keep
    // increasing.
    std::size_t at = text.find(pattern, std::max(from, offset() + k * step));
    if (!on_lines) {
      while (at != std::string_view::npos && comma_before(at) == std::string_view::npos)
        at = text.find(pattern, at + 1);
    }
    if (at == std::string_view::npos) break;
    cuts.push_back(on_lines ? at : comma_before(at));
    from = at + 1;
  }
  return cuts;
}

// The copy keeps the depth, limits and number settings, so a chunk is read by the same rules as
// the whole. Dropping the helpers keeps lists nested in a chunk from being handed to the threads
// already reading chunks.
Parser Parser::fork(std::size_t offset, bool first) const {
  Parser q = *this;
  q.p_ = begin_ + std::min(offset, static_cast<std::size_t>(end_ - begin_));
  q.failed_ = false;
  q.error_ = Error{};
  q.helpers_ = nullptr;
  // Tells next_element whether a comma must come before the element: not for the chunk at the
  // list's start, but for one that starts at a cut.
  q.first_[static_cast<std::size_t>(depth_)] = first;
  return q;
}

void Parser::adopt(const Parser& fork) {
  // Both parsers point into the same text, so the pointers can be taken as they are.
  p_ = fork.p_;
  depth_ = fork.depth_;
  key_end_ = fork.key_end_;
}

namespace detail {

// Chunks read by the pool: woken for the list, its threads start some tens of microseconds
// later, so a chunk is worth more than that to read.
constexpr std::size_t kChunkBytes = std::size_t{32} << 10;
constexpr std::size_t kMaxChunks = 64;
constexpr std::size_t kMinSeenFannedOutBytes = std::size_t{1} << 20;
// Chunks read by a parser's helpers, threads that are awake or waking already: smaller, so that
// threads which come late still find chunks left, from half the text the pool needs on.
constexpr std::size_t kHelpedChunkBytes = std::size_t{16} << 10;
constexpr std::size_t kMinHelpedBytes = std::size_t{64} << 10;

std::vector<std::size_t> chunk_cuts(const Parser& p, bool seen) {
  // Comes first, so a list of seen values keeps the larger chunks and the 1 MiB minimum even when
  // helpers are set.
  if (seen) return p.list_cuts(kChunkBytes, kMaxChunks - 1, kMinSeenFannedOutBytes);
  if (p.helpers() != nullptr) return p.list_cuts(kHelpedChunkBytes, kMaxChunks - 1, kMinHelpedBytes);
  return p.list_cuts(kChunkBytes, kMaxChunks - 1);
}

// Each chunk is read by a fork of p into its own part, with no locking, as it writes only the
// entries of its own index. p changes only at the end, through adopt, so a return of 0 lets the
// caller rewind and read in one pass.
std::size_t read_chunks(Parser& p, std::size_t n_parts, ReadElement read, void* context,
                        const std::vector<std::size_t>& cuts) {
  pool::Helpers* const helpers = p.helpers();
  // Without helpers, a caller already inside a pool task does not start another loop on the pool.
  if (n_parts < 2 || cuts.size() + 1 != n_parts || (helpers == nullptr && pool::inside_task())) return 0;
  enum : unsigned char { kFailed, kAtCut, kEnded };
  // Starting as kFailed lets a chunk give up with a plain return.
  std::vector<unsigned char> state(n_parts, kFailed);
  std::vector<std::optional<Parser>> ends(n_parts);
  const std::size_t start = p.offset();
  const auto read_chunk = [&](std::size_t c) {
    try {
      Parser q = p.fork(c == 0 ? start : cuts[c - 1], c == 0);
      // The last chunk has no next cut, so it can succeed only by reaching the list's end.
      const std::size_t stop = c < cuts.size() ? cuts[c] : std::numeric_limits<std::size_t>::max();
      for (;;) {
        const Next nx = q.next_element();
        if (nx == Next::Fail) return;
        if (nx == Next::End) {
          // If storing the parser throws, the handler below sets kFailed again, so kEnded implies
          // that ends[c] holds a value.
          state[c] = kEnded;
          ends[c].emplace(std::move(q));
          return;
        }
        if (!read(context, q, c)) return;
        // Offsets are compared right after an element, before its comma is consumed, because a cut
        // is the offset of that comma.
        if (q.offset() == stop) {
          state[c] = kAtCut;
          return;
        }
        // The cut was passed without an element ending on it, as when it lies inside a nested
        // list, so the next chunk started in the wrong place.
        if (q.offset() > stop) return;
      }
    } catch (...) {
      // Read again in one pass, where the failure reaches the caller.
      state[c] = kFailed;
    }
  };
  if (helpers != nullptr) {
    helpers->for_index(n_parts, read_chunk);
  } else {
    pool::parallel_for_index(n_parts, read_chunk);
  }
  // Chunk 0 starts at the list's first element; a chunk that ends exactly at the next cut
  // shows that cut to separate two elements of this list, so the next chunk starts right too.
  for (std::size_t c = 0; c < n_parts; ++c) {
    // Later chunks lie beyond the list and are ignored, even failed ones: with the states kAtCut,
    // kEnded, kFailed the result is 2.
    if (state[c] == kEnded) {
      p.adopt(*ends[c]);
      return c + 1;
    }
    if (state[c] != kAtCut) return 0;
  }
  return 0;
}

}  // namespace detail

bool Parser::finish() {
  if (failed_) return false;
  skip_ws();
  // Counts the first trailing byte as consumed, so the column points at it.
  if (p_ != end_) return fail_at_offset(offset() + 1, "trailing characters");
  return true;
}

// The tree's counterpart of describe_next, giving the same wording for a value already parsed.
std::string describe_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return std::string(kFoundNull);
    case nlohmann::json::value_t::boolean:
      return found_bool(v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return found_integer(false, v.get<std::uint64_t>());
    // A tree built in code may hold a non-negative number of the signed kind, so the sign is
    // tested here too.
    case nlohmann::json::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      return found_integer(i < 0, i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i));
    }
    case nlohmann::json::value_t::number_float:
      return found_float(json_float_text(v.get<double>()));
    case nlohmann::json::value_t::string:
      return found_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return std::string(kFoundSequence);
    case nlohmann::json::value_t::object:
      return std::string(kFoundMap);
    // Reached for the library's remaining kinds, binary and discarded.
    default:
      return "value";
  }
}

// Returns false so that a reader can set the message and fail in one return statement.
bool value_type_error(const nlohmann::json& v, std::string_view expected, std::string& err) {
  err = invalid_type_text(describe_value(v), expected);
  return false;
}

Result<nlohmann::json> parse_generic(std::string_view text) {
  Parser p(text);
  nlohmann::json v;
  // finish runs only after a successful read, so the error taken is the first one met. A partly
  // built v is dropped.
  if (!p.read_generic(v) || !p.finish()) return std::unexpected(p.take_error());
  return v;
}

}  // namespace tl_support::json_read
