/*
 * Builds JSON text in one growing buffer. Tokens are written at the end of the text through
 * room(), which calls grow() when space runs short, and len_ then moves past them. Values and keys
 * first pass through before_value(), which places commas and line breaks from level_, first_ and
 * after_key_. Callers must balance begin and end calls and write a key before each object member's
 * value, as nothing here checks it. take() hands over the finished text.
 */
#include "support/json_write.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "support/huge_pages.hpp"
#include "support/numtext.hpp"

namespace tl_support::json_write {

namespace {

// 1 for bytes that need an escape.
constexpr std::array<unsigned char, 256> make_escape_table() {
  std::array<unsigned char, 256> t{};
  // Bytes from 0x7F up stay 0, so UTF-8 text is written as it is, without being validated.
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kEscape = make_escape_table();

// True when none of the eight bytes needs an escape (no quote, backslash or control
// character); the borrow tests are exact for "none", so a false answer only means "look".
inline bool plain_word(const char* s) {
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  // The & ~w term drops bytes from 0x80, so non-ASCII text counts as plain here.
  return ((((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs) == 0;
}

}  // namespace

// Copies whole stretches between escapes instead of single bytes; run is the start of the stretch
// not yet copied. For a"b the quote at index 1 flushes "a", run becomes 2, and "b" follows after
// the loop.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

Writer::Writer(JsonStyle style) : pretty_(style == JsonStyle::pretty) { out_.resize(128); }

void Writer::grow(std::size_t n) {
  // Capacity not yet written costs no memory, only address space, while every regrowth copies
  // the text into fresh pages: a large text grows fourfold.
  std::size_t cap = out_.size() * (out_.size() < (std::size_t{1} << 20) ? 2 : 4);
  // A single token can outgrow the multiplied size: with 128 bytes, 100 used and 500 wanted,
  // doubling gives 256, so 600 is taken.
  if (cap < len_ + n) cap = len_ + n;
  // The bytes past len_ are written before they are read: no need to clear them first. The new
  // buffer is advised before the text so far is copied in, so that the copy already lands on
  // huge pages.
  std::string next;
  next.resize_and_overwrite(cap, [&](char* p, std::size_t size) {
    tl_support::advise_huge_pages(p, size, std::size_t{8} << 20);
    std::memcpy(p, out_.data(), len_);
    // The whole buffer counts as the string's size, because room() measures free space by size().
    return size;
  });
  out_ = std::move(next);
}

std::string Writer::take() {
  // Cuts off the unused tail, which would otherwise be part of the returned string.
  out_.resize(len_);
  len_ = 0;
  return std::move(out_);
}

// s must not point into out_, since room() may replace the buffer.
void Writer::put(std::string_view s) {
  std::memcpy(room(s.size()), s.data(), s.size());
  len_ += s.size();
}

void Writer::newline_indent() {
  const std::size_t n = static_cast<std::size_t>(level_) * 2;
  char* p = room(n + 1);
  *p = '\n';
  std::memset(p + 1, ' ', n);
  len_ += n + 1;
}

// A value after a key needs no separator, as the key has already placed it. At level 0 nothing is
// written either. Otherwise a comma goes before all but the first element.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (level_ == 0) return;
  if (!first_) put(',');
  if (pretty_) newline_indent();
  first_ = false;
}

void Writer::key(std::string_view k) {
  before_value();
  // Not string(), whose own before_value() would put a second comma between separator and key.
  string_token(k);
  put(pretty_ ? std::string_view(": ") : std::string_view(":"));
  after_key_ = true;
}

void Writer::plain_key(std::string_view k) {
  before_value();
  const std::size_t n = k.size();
  char* p = room(n + 4);
  p[0] = '"';
  // k is copied unchecked, so it must need no escape. The trailing space is always stored but
  // counted only in pretty style; in compact style the next token overwrites it.
  std::memcpy(p + 1, k.data(), n);
  p[n + 1] = '"';
  p[n + 2] = ':';
  p[n + 3] = ' ';
  len_ += pretty_ ? n + 4 : n + 3;
  after_key_ = true;
}

void Writer::begin_object() {
  // Must run before level_ changes, because the separator belongs to the enclosing container.
  before_value();
  put('{');
  ++level_;
  first_ = true;
}

void Writer::end_object() {
  // Lowered first so that the closing bracket lines up with the line that opened the container.
  --level_;
  if (!first_ && pretty_) newline_indent();
  put('}');
  // One flag serves all levels: the enclosing container now holds at least this element, so its
  // next one needs a comma.
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  put('[');
  ++level_;
  first_ = true;
}

void Writer::end_array() {
  --level_;
  if (!first_ && pretty_) newline_indent();
  put(']');
  first_ = false;
}

void Writer::string_token(std::string_view s) {
  std::size_t i = 0;
  while (i + 8 <= s.size() && plain_word(s.data() + i)) i += 8;
  while (i < s.size() && !kEscape[static_cast<unsigned char>(s[i])]) ++i;
  // Nothing to escape: the text is copied in one piece. Otherwise append_quoted builds it in a
  // temporary string.
  if (i == s.size()) {
    char* p = room(s.size() + 2);
    p[0] = '"';
    std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    len_ += s.size() + 2;
    return;
  }
  std::string quoted;
  append_quoted(quoted, s);
  put(quoted);
}

void Writer::string(std::string_view s) {
  before_value();
  string_token(s);
}

void Writer::f64(double x) {
  before_value();
  len_ += json_float_chars(x, room(32));
}

void Writer::boolean(bool b) {
  before_value();
  put(b ? std::string_view("true") : std::string_view("false"));
}

void Writer::null() {
  before_value();
  put(std::string_view("null"));
}

void Writer::u64(std::uint64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char* p = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void Writer::i64(std::int64_t v) {
  before_value();
  char* p = room(24);
  len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

void Writer::generic(const nlohmann::json& v) {
  using VT = nlohmann::json::value_t;
  switch (v.type()) {
    case VT::null:
    case VT::discarded:
    case VT::binary:
      // Binary and discarded values have no JSON form and become null, which keeps the surrounding
      // text well formed.
      null();
      return;
    case VT::boolean:
      boolean(v.get<bool>());
      return;
    case VT::number_integer:
      i64(v.get<std::int64_t>());
      return;
    // Kept apart from signed integers, since values above the int64_t maximum would not survive
    // the other branch.
    case VT::number_unsigned:
      u64(v.get<std::uint64_t>());
      return;
    case VT::number_float:
      f64(v.get<double>());
      return;
    case VT::string:
      string(v.get_ref<const std::string&>());
      return;
    case VT::array:
      begin_array();
      for (const auto& e : v) generic(e);
      end_array();
      return;
    case VT::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        // Keys come from data and may need escapes, so plain_key() would not do.
        key(k);
        generic(e);
      }
      end_object();
      return;
  }
}

}  // namespace tl_support::json_write
