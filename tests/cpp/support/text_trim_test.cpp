#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace {

using tl_support::text::trim_unicode_space;

TEST(TrimUnicodeSpace, StripsAsciiAndUnicodeSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\n\v\f\ra b\r\n"), "a b");
  // U+00A0, U+3000 and U+2029 around, U+200B (not White_Space) kept.
  EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\x8B\xE2\x80\xA9"), "x\xE2\x80\x8B");
  EXPECT_EQ(trim_unicode_space(" \xE2\x80\x80\t"), "");
  EXPECT_EQ(trim_unicode_space(""), "");
  // A truncated or invalid sequence is content, not space.
  EXPECT_EQ(trim_unicode_space("a\xE3\x80"), "a\xE3\x80");
  EXPECT_EQ(trim_unicode_space("\xC2 x"), "\xC2 x");
  EXPECT_EQ(trim_unicode_space("\xF0\x9F\x98\x80 "), "\xF0\x9F\x98\x80");
}

}  // namespace
