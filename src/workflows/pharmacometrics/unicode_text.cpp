/*
 * Works on UTF-8 text byte by byte through one strict decoder, which reports a bad sequence as
 * length 0 and leaves each caller to choose what to do with it. Upper-casing copies such bytes,
 * the lossy conversion replaces them, and trimming stops at them. The trimming and prefix
 * functions return views into the caller's text, so that text must outlive them.
 */
#include "workflows/pharmacometrics/unicode_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tl_inference::unicode_text {
namespace {

// A one-to-one mapping; its table must be sorted by cp, because to_upper searches it by bisection.
struct CaseSingle {
  char32_t cp;
  char32_t upper;
};
// A mapping to as many as three code points, with unused places zero; its table must be sorted by
// cp as well.
struct CaseMulti {
  char32_t cp;
  char32_t upper[3];
};

#include "workflows/pharmacometrics/unicode_upper_table.inc"

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t v = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, v = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, v = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, v = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the test keeps the loop below within
  // bounds.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values beyond Unicode and surrogates. The bytes C0 AF would give 0x2F,
  // which is below the two-byte minimum of 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

// The inverse of decode, without its checks, so cp must already be a valid code point. U+00E9
// becomes C3 A9.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at s[i], 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const std::size_t len = decode(s, i, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

// Length of the white-space character ending just before s[end], 0 when there is none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Walks back over continuation bytes to a lead byte. Three bytes are enough, because the highest
  // character is_white_space accepts is U+3000, which takes three.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const auto b = static_cast<unsigned char>(s[end - len]);
    if (len == 1 && b < 0x80) return is_white_space(b) ? 1 : 0;
    if ((b & 0xC0) != 0x80) {
      char32_t cp = 0;
      // The decoded length must equal the distance walked, or stray bytes would be trimmed: in C2
      // A0 80 the walk is 3 but the character has 2, so nothing matches.
      return decode(s, end - len, cp) == len && is_white_space(cp) ? len : 0;
    }
  }
  return 0;
}

}  // namespace

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = decode(s, i, cp);
    if (len == 0) {
      // Advancing by a single byte lets decoding resume at the next possible lead byte.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    i += len;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
      continue;
    }
    // The one-to-one table is tried first, then the one-to-many table; a character in neither is
    // written back unchanged.
    const auto* single = std::lower_bound(std::begin(kUpperSingle), std::end(kUpperSingle), cp,
                                          [](const CaseSingle& e, char32_t c) { return e.cp < c; });
    if (single != std::end(kUpperSingle) && single->cp == cp) {
      encode(out, single->upper);
      continue;
    }
    const auto* multi = std::lower_bound(std::begin(kUpperMulti), std::end(kUpperMulti), cp,
                                         [](const CaseMulti& e, char32_t c) { return e.cp < c; });
    if (multi != std::end(kUpperMulti) && multi->cp == cp) {
      for (char32_t u : multi->upper)
        if (u != 0) encode(out, u);
      continue;
    }
    encode(out, cp);
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode(s, i, cp);
    if (len == 0) {
      // The UTF-8 bytes of U+FFFD. The input E2 82 41 yields one replacement and then the letter
      // A, because 41 is not a continuation byte.
      out.append("\xEF\xBF\xBD");
      // Skip the continuation bytes of the broken sequence, as one replacement.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view prefix_on_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out; while it continues a character, the cut moves back. For 61
  // C3 A9 and a limit of 2, the cut moves from A9 to C3 and only 61 remains.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

namespace {
// A printable ASCII byte: never white space, nor part of a longer character.
bool plain_ascii(char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; }
}  // namespace

std::string_view trim_end(std::string_view s) {
  // Shortcut for the common case, which avoids decoding.
  if (!s.empty() && plain_ascii(s.back())) return s;
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t len = space_before(s, end);
    if (len == 0) break;
    end -= len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  if (!s.empty() && plain_ascii(s.front()) && plain_ascii(s.back())) return s;
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = space_at(s, begin);
    if (len == 0) break;
    begin += len;
  }
  // Text made up only of white space reaches this point with begin at its end and gives an empty
  // view.
  return trim_end(s.substr(begin));
}

}  // namespace tl_inference::unicode_text
