/*
 * Checks quoting of strings for messages and XML escaping that appends to a caller's string,
 * including control characters and UTF-8.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tl_support::text::append_xml_escaped;
using tl_support::text::debug_quote;

TEST(Text, DebugQuote) {
  EXPECT_EQ(debug_quote("S\"R\\\n\x01é"), "\"S\\\"R\\\\\\n\\u{1}é\"");
  // The explicit length of 7 keeps the embedded NUL, where a plain C string would end after the
  // first letter.
  EXPECT_EQ(debug_quote(std::string("a\0b\r\t\x1f\x7f", 7)), "\"a\\0b\\r\\t\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_quote(""), "\"\"");
}

TEST(Text, XmlEscaped) {
  struct Case {
    std::string in;
    bool apostrophe;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>&\"c'", false, "a&lt;b&gt;&amp;&quot;c'"},
      {"a<b>&\"c'", true, "a&lt;b&gt;&amp;&quot;c&apos;"},
      // Tab, LF and CR stay; other C0 characters (including NUL) have no XML form at all.
      {std::string("t\tn\nr\r\x01\0\x1f\x7f\xc3\xa9", 12), false,
       "t\tn\nr\r\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x7f\xc3\xa9"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    // Starting from non-empty text proves that escaping appends and leaves earlier content alone.
    std::string out = "pre:";
    append_xml_escaped(out, c.in, c.apostrophe);
    EXPECT_EQ(out, "pre:" + c.out) << debug_quote(c.in);
  }
}

}  // namespace
