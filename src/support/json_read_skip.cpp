// Skipping values in the JSON reader: any value stepped over without recursion, and a value
// whose text repeats one seen before stepped over by comparison.
#include "support/json_read.hpp"

#include <bit>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json_read_internal.hpp"

namespace tl_support::json_read {

using internal::is_digit;

// Skipping is iterative: the open containers are a stack of one byte each, so any nesting the
// text holds is stepped over without recursion, and every bracket is still matched.
bool Parser::skip_scalar(Kind k) {
  switch (k) {
    case Kind::Null:
      return parse_literal("null", 4);
    case Kind::Bool:
      return *p_ == 't' ? parse_literal("true", 4) : parse_literal("false", 5);
    case Kind::Number: {
      const char* e;
      bool is_float;
      if (!scan_number(e, is_float)) return false;
      p_ = e;
      return true;
    }
    case Kind::String: {
      std::string_view s;
      return parse_string(s);
    }
    case Kind::Array:
    case Kind::Object:
      break;
  }
  return false;
}

bool Parser::skip_nested(bool counted) {
  std::vector<char> closers;
  for (;;) {
    Kind k;
    if (!peek(k)) return false;
    bool first = false;
    if (k == Kind::Object || k == Kind::Array) {
      // Counted skips share the limit with the containers the reader has opened.
      if (counted && depth_ + static_cast<int>(closers.size()) >= limits_.max_depth)
        return fail_at_offset(offset() + 1, "recursion limit exceeded");
      closers.push_back(k == Kind::Object ? '}' : ']');
      ++p_;
      first = true;
    } else if (!skip_scalar(k)) {
      return false;
    }
    // Advance to the start of the next value, closing finished containers.
    for (;;) {
      if (closers.empty()) return true;
      const char close = closers.back();
      const bool in_object = close == '}';
      skip_ws();
      if (p_ == end_) return fail(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
      if (*p_ == close) {
        ++p_;
        closers.pop_back();
        first = false;
        continue;
      }
      if (!first) {
        if (*p_ != ',') return fail_at_offset(offset() + 1, in_object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ == close) return fail_at_offset(offset() + 1, "trailing comma");
      }
      if (in_object) {
        if (*p_ != '"') return fail_at_offset(offset() + 1, "key must be a string");
        std::string_view key;
        if (!parse_string(key)) return false;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing an object");
        if (*p_ != ':') return fail_at_offset(offset() + 1, "expected `:`");
        ++p_;
      }
      break;
    }
  }
}

bool Parser::skip_value() { return skip_nested(true); }

bool Parser::skip_value_unbounded() { return skip_nested(false); }

// ---- values seen before --------------------------------------------------------------------

namespace {

inline bool number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

inline const char* number_chars_end(const char* s, const char* end) {
  while (s < end && number_char(*s)) ++s;
  return s;
}

// Digits only, from `min` to `max` of them, without a leading zero before further digits.
inline bool plain_digits(const char* s, const char* e, std::ptrdiff_t min, std::ptrdiff_t max) {
  const std::ptrdiff_t n = e - s;
  if (n < min || n > max || (n > 1 && *s == '0')) return false;
  for (; s < e; ++s)
    if (!is_digit(*s)) return false;
  return true;
}

// A number with a fraction and no exponent whose integer part has at most 300 digits: every
// rule that takes one such number takes any other (none can be out of range).
inline bool fraction_form(const char* s, const char* e) {
  if (s < e && *s == '-') ++s;
  const char* dot = s;
  while (dot < e && *dot != '.') ++dot;
  if (dot == e || !plain_digits(s, dot, 1, 300)) return false;
  const char* f = dot + 1;
  if (f == e) return false;
  for (; f < e; ++f)
    if (!is_digit(*f)) return false;
  return true;
}

char number_form(const char* s, const char* e) {
  if (plain_digits(s, e, 1, std::numeric_limits<std::ptrdiff_t>::max())) return 'U';
  // -0 is a float to some rules.
  if (e - s >= 2 && *s == '-' && s[1] != '0' && plain_digits(s + 1, e, 1, std::numeric_limits<std::ptrdiff_t>::max()))
    return 'N';
  if (fraction_form(s, e)) return 'F';
  return 'X';
}

// Does the token [s, e) take the place of a number of `form`? Integers of at most nine digits
// fit every integer rule that took the one seen.
inline bool same_form(char form, const char* s, const char* e) {
  switch (form) {
    case 'U':
      return plain_digits(s, e, 1, 9);
    case 'N':
      return e - s >= 2 && *s == '-' && s[1] != '0' && plain_digits(s + 1, e, 1, 9);
    case 'F':
      return fraction_form(s, e);
    default:
      return false;
  }
}

}  // namespace

bool Parser::remember(SeenValue& seen, Mark start) const {
  if (failed_ || start.offset > offset()) return false;
  const char* s = begin_ + start.offset;
  const char* e = p_;
  while (s < e && (*s == ' ' || *s == '\n' || *s == '\r' || *s == '\t')) ++s;
  if (s == e || (*s != '{' && *s != '[') || (e[-1] != '}' && e[-1] != ']')) return false;
  const std::size_t n = static_cast<std::size_t>(p_ - (begin_ + start.offset));
  if (n > (std::size_t{64} << 10)) return false;
  seen.text.assign(begin_ + start.offset, n);
  seen.numbers.clear();
  const char* t = seen.text.data();
  const char* te = t + n;
  for (const char* c = t; c < te;) {
    if (*c == '"') {
      for (++c; c < te && *c != '"'; ++c)
        if (*c == '\\') ++c;
      ++c;
    } else if (*c == '-' || is_digit(*c)) {
      const char* ne = number_chars_end(c, te);
      seen.numbers.push_back(
          {static_cast<std::uint32_t>(c - t), static_cast<std::uint32_t>(ne - t), number_form(c, ne)});
      c = ne;
    } else {
      ++c;
    }
  }
  seen.depth = start.depth;
  seen.max_depth = limits_.max_depth;
  seen.unbounded_skip = limits_.unbounded_skip;
  return true;
}

bool Parser::skip_like(const SeenValue& seen) {
  if (failed_ || seen.text.empty() || seen.depth != depth_ || seen.max_depth != limits_.max_depth ||
      seen.unbounded_skip != limits_.unbounded_skip)
    return false;
  const char* const a0 = seen.text.data();
  const char* const ae = a0 + seen.text.size();
  const char* a = a0;
  const char* b = p_;
  auto num = seen.numbers.begin();
  const auto nend = seen.numbers.end();
  for (;;) {
    // The run of equal bytes.
#if defined(__SSE2__)
    while (ae - a >= 16 && end_ - b >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      const auto differ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
      if (differ != 0) {
        a += std::countr_zero(differ);
        b += std::countr_zero(differ);
        break;
      }
      a += 16;
      b += 16;
    }
#endif
    while (a < ae && b < end_ && *a == *b) {
      ++a;
      ++b;
    }
    if (a == ae) {
      p_ = b;
      return true;
    }
    if (b == end_) return false;
    // A difference: only in a number of the seen text (or just after it, where the new one is
    // longer), and the new token starts where the seen one does.
    const auto i = static_cast<std::uint32_t>(a - a0);
    while (num != nend && num->end < i) ++num;
    if (num == nend || num->begin > i) return false;
    const char* t = b - (i - num->begin);
    const char* te = number_chars_end(b, end_);
    if (!same_form(num->form, t, te)) return false;
    a = a0 + num->end;
    b = te;
    ++num;
  }
}

}  // namespace tl_support::json_read
