/*
 * Turns raw strings and wide integers into text for messages and XML, and trims Unicode white
 * space. The quoting and escaping functions walk the input byte by byte and copy bytes of 0x80 and
 * above unchanged, so UTF-8 text passes through intact. Trimming works on whole code points, which
 * space_at decodes for both ends of the string.
 */
#include "support/text.hpp"

namespace tl_support::text {

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (const char ch : s) {
    // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative, pass
    // the c < 0x20 test and be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string u128_decimal(unsigned __int128 v) {
  // The loop below writes nothing for zero, so zero needs its own answer.
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    // Digits come out lowest first and are put in front: 120 yields 0, then 2, then 1.
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i] when it encodes a white-space code point, else 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // The caller must pass i < s.size(). As an example, the bytes C2 A0 give c = 0x02, then (0x02 <<
  // 6) | 0x20 = 0xA0, a no-break space of length 2.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  std::size_t len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else {
    return 0;  // no white-space code point needs four bytes
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return is_unicode_space(c) ? len : 0;
}

}  // namespace

// The result is a view into the caller's bytes, so it is valid only as long as they are.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = space_at(s, begin);
    if (len == 0) break;
    begin += len;
  }
  s.remove_prefix(begin);
  // From the end: step back over continuation bytes to the start of the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t len = space_at(s, start);
    // The decoded space must reach exactly to the end; a space followed by a stray continuation
    // byte stops the trimming.
    if (len == 0 || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// Existing entities are not recognised, so text that is already escaped is escaped again: &lt;
// becomes &amp;lt;.
void append_xml_escaped(std::string& out, std::string_view text, bool apostrophe) {
  for (const char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        if (apostrophe) {
          out += "&apos;";
        } else {
          out += ch;
        }
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') {
          // These three bytes are U+FFFD in UTF-8.
          out += "\xEF\xBF\xBD";
        } else {
          out += ch;
        }
    }
  }
}

}  // namespace tl_support::text
