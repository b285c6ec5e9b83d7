#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tl_support::text::debug_quote;

TEST(Text, DebugQuote) {
  EXPECT_EQ(debug_quote("S\"R\\\n\x01é"), "\"S\\\"R\\\\\\n\\u{1}é\"");
  EXPECT_EQ(debug_quote(std::string("a\0b\r\t\x1f\x7f", 7)), "\"a\\0b\\r\\t\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_quote(""), "\"\"");
}

}  // namespace
