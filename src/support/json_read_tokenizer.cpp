// The tokens of the JSON reader: whitespace, literals, strings with their escapes and UTF-8
// checks, the kind of the next value, and the brackets and separators of containers.
#include "support/json_read.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/json_read_internal.hpp"

namespace tl_support::json_read {

using internal::is_digit;

namespace {

// True when none of the eight bytes ends a plain run of string text: no quote, backslash,
// control character or non-ASCII byte (the zero-byte tests below are exact for "none").
inline bool plain_word(const char* s) {
  // memcpy reads the eight bytes at any alignment. The caller must have checked that eight bytes
  // are left.
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // The XOR turns a byte equal to the quote into zero, and (q - ones) & ~q then raises that byte's
  // high bit. A subtraction borrows from the next byte only out of a byte that is itself a hit, so
  // a stray bit can appear above a real hit but never in a word without one.
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  // The last term, w itself, flags bytes from 0x80, so that parse_string gets to check every
  // non-ASCII sequence.
  const std::uint64_t any = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w;
  return (any & highs) == 0;
}

// The first byte at or after s that ends a plain run of string text (see plain_word), or a
// position within the last 16 bytes from which the caller goes on byte by byte.
inline const char* plain_run_end(const char* s, const char* end) {
#if defined(__SSE2__)
  while (end - s >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    // Signed bytes below 0x20 are the control characters and every byte from 0x80.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    // Bit i of the mask stands for byte i, so the lowest set bit is the first stop: a quote at
    // byte 5 as the first hit gives a mask ending in 100000, and countr_zero returns 5.
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (m != 0) return s + std::countr_zero(m);
    s += 16;
  }
#endif
  while (end - s >= 8 && plain_word(s)) s += 8;
  // The byte at s may still be a plain one, or s may equal end. The caller has to test for the end
  // first and step over a plain byte itself.
  return s;
}

// Length of the valid UTF-8 sequence starting at s (lead byte >= 0x80), 0 if invalid.
std::size_t utf8_len(const char* s, const char* end) {
  const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes before the read, so a sequence cut off by the end of the input counts as
  // invalid instead of being read past.
  const auto cont = [&](std::ptrdiff_t i) { return s + i < end && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  // Lead bytes C0 and C1 are left out because they could only spell ASCII characters in two bytes,
  // an overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 followed by less than A0 would encode a value below 0x800, which belongs in two bytes.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 with a second byte below 90 would be overlong (under 0x10000); F4 with one above 8F would
    // pass 0x10FFFF, the last code point.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  // What remains is a stray continuation byte (80 to BF), C0, C1, or F5 and above.
  return 0;
}

// Does no checking of its own: parse_string has already ruled out surrogates, and a joined pair
// cannot exceed 0x10FFFF. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a character that is not a hex digit, which hex4 in parse_string turns into an
// error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- lexing -----------------------------------------------------------------------------

void Parser::skip_ws_run() {
  while (p_ < end_) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: the first byte that is not whitespace ends the run.
    if (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i ws =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
      // The mask has a 1 for each whitespace byte. Flipping its low 16 bits marks the others, so
      // zero means the whole block is whitespace.
      const auto other = static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu;
      if (other != 0) {
        p_ += std::countr_zero(other);
        return;
      }
      p_ += 16;
      continue;
    }
#endif
    // With SSE2 this byte loop handles only the last 15 bytes or fewer; without it, the whole run.
    const char c = *p_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++p_;
  }
}

// Decides by the first byte alone and consumes only whitespace, so p_ is left on the value. A
// misspelled literal such as "nul" still yields Kind::Null here and fails later in parse_literal.
// kind is not set when the result is false.
bool Parser::peek(Kind& kind) {
  if (failed_) return false;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value");
  switch (*p_) {
    case '{':
      kind = Kind::Object;
      return true;
    case '[':
      kind = Kind::Array;
      return true;
    case '"':
      kind = Kind::String;
      return true;
    case 't':
    case 'f':
      kind = Kind::Bool;
      return true;
    case 'n':
      kind = Kind::Null;
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        kind = Kind::Number;
        return true;
      }
      return fail_at_offset(offset() + 1, "expected value");
  }
}

// Consumes the value only if it is null; otherwise p_ stays at its start for the next read.
// was_null has a meaning only when the result is true. Leading whitespace, an "n", the end of
// input and an earlier failure all take the slower way through peek.
bool Parser::take_null(bool& was_null) {
  if (!failed_ && p_ < end_) {
    // A byte that starts a value other than null.
    const char c = *p_;
    if (is_digit(c) || c == '-' || c == '"' || c == '{' || c == '[' || c == 't' || c == 'f') {
      was_null = false;
      return true;
    }
  }
  Kind k;
  if (!peek(k)) return false;
  was_null = k == Kind::Null;
  return was_null ? parse_literal("null", 4) : true;
}

bool Parser::parse_literal(const char* word, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    // The end is tested before each byte is read, so "nu" at the end of the input reports EOF,
    // while "nuxx" reports a wrong character at its third byte.
    if (p_ + i == end_) {
      p_ += i;
      return fail("EOF while parsing a value");
    }
    if (p_[i] != word[i]) return fail_at_offset(offset() + i + 1, "expected ident");
  }
  p_ += len;
  return true;
}

// Expects p_ on the opening quote. The first loop only scans, and a string without escapes is
// returned as a view into the input with no copy. At the first backslash the text so far moves to
// scratch_ and the second loop decodes the rest. A view of scratch_ lasts only until the next
// string with escapes overwrites it, so callers that keep the text must copy it.
bool Parser::parse_string(std::string_view& out) {
  const char* start = ++p_;  // past the opening quote
  const char* s = start;
  for (;;) {
    s = plain_run_end(s, end_);
    if (s == end_) {
      p_ = s;
      return fail("EOF while parsing a string");
    }
    // Unsigned, so that bytes from 0x80 do not compare as negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(s - start));
      p_ = s + 1;
      key_end_ = p_;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      p_ = s;
      return fail_at_offset(offset() + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_len(s, end_);
      if (n == 0) {
        p_ = s;
        return fail_at_offset(offset() + 1, "invalid unicode code point");
      }
      s += n;
    } else {
      // A plain byte at which plain_run_end stopped early; stepping over it guarantees progress.
      ++s;
    }
  }
  // Escapes present: decode into the scratch buffer.
  scratch_.assign(start, s);
  // Starts with s on the first backslash. The prefix in scratch_ has passed the checks already;
  // the rest gets the same ones here, byte by byte.
  for (;;) {
    if (s == end_) {
      p_ = s;
      return fail("EOF while parsing a string");
    }
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      out = scratch_;
      p_ = s + 1;
      key_end_ = p_;
      return true;
    }
    if (c == '\\') {
      ++s;
      if (s == end_) {
        p_ = s;
        return fail("EOF while parsing a string");
      }
      const char e = *s++;
      switch (e) {
        case '"':
          scratch_ += '"';
          break;
        case '\\':
          scratch_ += '\\';
          break;
        case '/':
          scratch_ += '/';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u': {
          // Reads exactly four hex digits at s and moves past them. It is shared by both halves of
          // a surrogate pair, and has already recorded the failure when it returns false.
          const auto hex4 = [&](std::uint32_t& v) {
            v = 0;
            for (int i = 0; i < 4; ++i) {
              if (s == end_) {
                p_ = s;
                return fail("EOF while parsing a string");
              }
              const int h = hex_value(*s);
              if (h < 0) {
                p_ = s;
                return fail_at_offset(offset() + 1, "invalid escape");
              }
              v = v * 16 + static_cast<std::uint32_t>(h);
              ++s;
            }
            return true;
          };
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The length test has to come first, as the other two read s[0] and s[1].
            if (end_ - s < 2 || s[0] != '\\' || s[1] != 'u') {
              p_ = s;
              return fail("lone leading surrogate in hex escape");
            }
            s += 2;
            std::uint32_t lo;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) {
              p_ = s;
              return fail("lone leading surrogate in hex escape");
            }
            // Each half carries ten bits. For D83D and DE00: 0x3D << 10 is 0xF400, plus 0x200,
            // plus 0x10000, gives 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A trailing surrogate with no leading one before it is not a character and has no
            // valid UTF-8 form.
            p_ = s;
            return fail("invalid unicode code point");
          }
          // An escaped code point 0 becomes a real zero byte in the text, so the result must be
          // handled by its length.
          append_utf8(scratch_, cp);
          break;
        }
        default:
          p_ = s;
          return fail("invalid escape");
      }
      continue;
    }
    if (c < 0x20) {
      p_ = s;
      return fail_at_offset(offset() + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_len(s, end_);
      if (n == 0) {
        p_ = s;
        return fail_at_offset(offset() + 1, "invalid unicode code point");
      }
      scratch_.append(s, n);
      s += n;
    } else {
      scratch_ += static_cast<char>(c);
      ++s;
    }
  }
}

// ---- containers ---------------------------------------------------------------------------

bool Parser::open(char) {
  // Tested before depth_ grows, so depth_ never exceeds max_depth here and first_ is indexed from
  // 1 up to max_depth. With a limit of 2 the third nested bracket fails.
  if (depth_ >= limits_.max_depth) return fail_at_offset(offset() + 1, "recursion limit exceeded");
  ++p_;
  ++depth_;
  first_[static_cast<std::size_t>(depth_)] = true;
  return true;
}

bool Parser::begin_object(std::string_view expected) {
  // Shortcut for a bracket right at p_. Otherwise peek skips whitespace and tells the end of input
  // from a value of the wrong kind.
  if (!failed_ && p_ < end_ && *p_ == '{') return open('{');
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Object) return fail_invalid_type(expected);
  return open('{');
}

bool Parser::begin_array(std::string_view expected) {
  if (!failed_ && p_ < end_ && *p_ == '[') return open('[');
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::Array) return fail_invalid_type(expected);
  return open('[');
}

// Steps over the closing bracket of the open container (End) or to its next member (Item),
// past the separating comma.
Next Parser::next_member(char close, const char* eof_message, const char* separator_message) {
  if (failed_) return Next::Fail;
  skip_ws();
  if (p_ == end_) return fail(eof_message), Next::Fail;
  // The flag of the innermost container, so an outer container keeps its own while an inner one is
  // read.
  bool& first = first_[static_cast<std::size_t>(depth_)];
  // Tested before the first flag, so that an empty container ends without needing a member.
  if (*p_ == close) {
    ++p_;
    --depth_;
    return Next::End;
  }
  if (first) {
    first = false;
    return Next::Item;
  }
  if (*p_ != ',') return fail_at_offset(offset() + 1, separator_message), Next::Fail;
  ++p_;
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing a value"), Next::Fail;
  // Without this test "[1,]" would hand the bracket to the caller as the start of an element.
  if (*p_ == close) return fail_at_offset(offset() + 1, "trailing comma"), Next::Fail;
  return Next::Item;
}

// An empty guess turns off the shortcut in the other overload.
Next Parser::next_key(std::string_view& key) { return next_key(key, std::string_view()); }

Next Parser::next_key(std::string_view& key, std::string_view likely) {
  // After Item, p_ is known to be before end_, so the byte can be read without another test.
  const Next n = next_member('}', "EOF while parsing an object", "expected `,` or `}`");
  if (n != Next::Item) return n;
  if (*p_ != '"') return fail_at_offset(offset() + 1, "key must be a string"), Next::Fail;
  // A plain key followed by a quotation mark is the whole string, as parse_string would read it.
  const std::size_t len = likely.size();
  // The length test keeps p_[len + 1] inside the input. For the guess "id" the closing quote must
  // be at p_[3], and p_ then moves on by 4. The guess is compared with the raw text, so it must be
  // a key that needs no escape; a wrong guess merely falls back to parse_string.
  if (len != 0 && static_cast<std::size_t>(end_ - p_) > len + 1 && p_[len + 1] == '"' &&
      detail::same_key(std::string_view(p_ + 1, len), likely)) {
    key = std::string_view(p_ + 1, len);
    p_ += len + 2;
    key_end_ = p_;
  } else if (!parse_string(key)) {
    return Next::Fail;
  }
  skip_ws();
  if (p_ == end_) return fail("EOF while parsing an object"), Next::Fail;
  if (*p_ != ':') return fail_at_offset(offset() + 1, "expected `:`"), Next::Fail;
  ++p_;
  // The one space after the colon of indented text: the value then starts at p_.
  if (end_ - p_ >= 2 && *p_ == ' ' && static_cast<unsigned char>(p_[1]) > ' ') ++p_;
  return Next::Item;
}

Next Parser::next_element() { return next_member(']', "EOF while parsing a list", "expected `,` or `]`"); }

// ---- strings ------------------------------------------------------------------------------

bool Parser::read_string_view(std::string_view& out, std::string_view expected) {
  // The view has the lifetime described at parse_string: input text or scratch_.
  if (!failed_ && p_ < end_ && *p_ == '"') return parse_string(out);
  Kind k;
  if (!peek(k)) return false;
  if (k != Kind::String) return fail_invalid_type(expected);
  return parse_string(out);
}

bool Parser::read_string(std::string& out, std::string_view expected) {
  std::string_view v;
  if (!read_string_view(v, expected)) return false;
  // Copies by length, which keeps embedded zero bytes and makes out independent of scratch_.
  out.assign(v.data(), v.size());
  return true;
}

}  // namespace tl_support::json_read
