/*
 * Loads an XML file into a pugixml tree and supplies the lookups and value parsers used to read
 * it. Loading runs in a fixed order: read the bytes, check the encoding, drop lines that open with
 * a document type declaration, parse, refuse a declaration still present, then set the root. Each
 * failing step returns an error naming the path. The lookups work on the resulting nodes and
 * compare names without their prefix, and the numeric and boolean attribute readers pass the text
 * they find to the parsers here.
 */
#include "translate/histfactory/xml_document.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace tl_translate::histfactory {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Takes the length and top bits from each lead byte, then adds six bits per continuation byte. The
// bytes E2 82 AC start at 0x02, become 0x82 and end as 0x20AC.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop below, which would otherwise index past the end on a sequence cut
    // short by the end of input.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs this length. Anything lower is an overlong form, such as
    // C0 80 for zero, and is refused along with surrogates and values above 0x10FFFF.
    const std::uint32_t min_cp = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::ptrdiff_t offset) {
  std::size_t line = 1;
  std::size_t col = 1;
  const std::size_t end = offset < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(offset), text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Folds only `a`, so `b` must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_text_node(pugi::xml_node n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// The file's bytes, or the errno of the failing call.
int read_whole_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno. A read interrupted by a signal takes none
      // of these branches and is tried again.
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    // Trailing blanks leave `start` at the end of the input, and this test keeps them from adding
    // an empty token.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string strip_doctype_lines(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  bool first = true;
  std::size_t pos = 0;
  while (pos <= xml.size()) {
    std::size_t nl = xml.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = xml.size();
    std::string_view line = xml.substr(pos, nl - pos);
    if (last && line.empty() && pos > 0) break;  // a final line feed ends the last line
    // Turns CRLF endings into plain line feeds; a carriage return on an unterminated last line
    // stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t k = 0;
    while (k < line.size() && is_blank(line[k])) ++k;
    if (line.substr(k).rfind("<!DOCTYPE", 0) != 0) {
      // The separator goes before each kept line but the first, so "a\n<!DOCTYPE x>\nb\n" becomes
      // "a\nb". A flag is used rather than testing `out` for emptiness, because the first kept
      // line may itself be empty.
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (last) break;
    pos = nl + 1;
  }
  return out;
}

tl_core::Status load_xml_file(const std::string& path, XmlDocument& out) {
  std::string raw;
  if (const int err = read_whole_file(path, raw); err != 0) {
    return tl_core::fail(tl_core::Error::xml("reading " + path + ": " + std::strerror(err)));
  }
  if (!valid_utf8(raw))
    return tl_core::fail(tl_core::Error::xml("reading " + path + ": stream did not contain valid UTF-8"));
  const std::string text = strip_doctype_lines(raw);

  // Comments and processing instructions stay as nodes so that element_text stops at them. Without
  // parse_doctype pugixml would skip a declaration silently and the check below would find
  // nothing.
  constexpr unsigned kFlags =
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype;
  const pugi::xml_parse_result r = out.doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
  if (!r) {
    // The offset indexes the stripped text that was parsed, so the position must be computed from
    // `text`, not `raw`.
    const auto [line, col] = line_column(text, r.offset);
    return tl_core::fail(tl_core::Error::xml("parsing " + path + ": " + r.description() + " at line " +
                                             std::to_string(line) + " column " + std::to_string(col)));
  }
  // A declaration that did not stand on its own line is still in the document: refused, as
  // document type declarations are.
  for (pugi::xml_node n = out.doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      const auto [line, col] = line_column(text, n.offset_debug());
      return tl_core::fail(tl_core::Error::xml("parsing " + path +
                                               ": document type declarations are not allowed at line " +
                                               std::to_string(line) + " column " + std::to_string(col)));
    }
  }
  out.root = out.doc.document_element();
  if (!out.root) return tl_core::fail(tl_core::Error::xml("parsing " + path + ": no root element"));
  return {};
}

// Checks the whole grammar by hand before converting, since from_chars alone would accept a valid
// prefix and ignore the rest.
std::optional<double> parse_number(std::string_view s) {
  std::size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  const std::string_view body = s.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is dropped here, so "-nan" and "nan" give the same value.
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0;
  std::size_t k = 0;
  while (k < body.size() && is_digit(body[k])) ++k, ++digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && is_digit(body[k])) ++k, ++digits;
  }
  // Counts digits on both sides of the point: "5." and ".5" pass, "." and "e5" do not.
  if (digits == 0) return std::nullopt;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    const std::size_t exp_start = k;
    while (k < body.size() && is_digit(body[k])) ++k;
    if (k == exp_start) return std::nullopt;
  }
  if (k != body.size()) return std::nullopt;
  // from_chars takes no leading '+'; the sign is applied afterwards.
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double gives infinity, too small gives zero, as the literal rounds.
    const std::string copy(body);
    // from_chars leaves `v` unmodified on a range error, and strtod needs a terminated string,
    // which the view does not promise.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Any other text, "1" included, reads as false without an error.
bool parse_bool(std::string_view s) { return iequals(s, "true"); }

// Cuts after the last colon, so "a:b" gives "b". The result points into `name` and must not
// outlive it.
std::string_view local_name(const char* name) {
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::vector<pugi::xml_node> children_named(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) out.push_back(c);
  }
  return out;
}

// Returns a null node when nothing matches; passing that on to the lookups here simply finds
// nothing.
pugi::xml_node first_child_named(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

// The first match in document order wins. An attribute with an empty value is present, not absent.
std::optional<std::string> attr(pugi::xml_node node, std::string_view name) {
  if (node.type() != pugi::node_element) return std::nullopt;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a.name()) == name) return std::string(a.value());
  }
  return std::nullopt;
}

tl_core::Result<std::string> attr_string(pugi::xml_node node, std::string_view name) {
  auto v = attr(node, name);
  if (!v) return tl_core::fail(tl_core::Error::xml("missing attribute '" + std::string(name) + "'"));
  return std::move(*v);
}

// A missing attribute and a malformed number both come back empty; a caller that must tell them
// apart needs attr first.
std::optional<double> attr_number(pugi::xml_node node, std::string_view name) {
  const auto v = attr(node, name);
  return v ? parse_number(*v) : std::nullopt;
}

bool attr_bool(pugi::xml_node node, std::string_view name) {
  const auto v = attr(node, name);
  return v && parse_bool(*v);
}

// Joins the leading run of text and CDATA nodes and ignores text after the first other node:
// "1<![CDATA[2]]><!--x-->3" gives "12". Blanks are kept, so callers trim where needed.
std::optional<std::string> element_text(pugi::xml_node node) {
  pugi::xml_node c = node.first_child();
  if (!c || !is_text_node(c)) return std::nullopt;
  std::string out;
  for (; c && is_text_node(c); c = c.next_sibling()) out += c.value();
  return out;
}

}  // namespace tl_translate::histfactory
