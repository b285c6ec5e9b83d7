// Text forms of strings shared by messages and debug renderings.
#pragma once

#include <string>
#include <string_view>

namespace tl_support::text {

// Debug quoting: "a\"b" with \\ \" \n \r \t \0 and \u{..} for the other control characters
// and DEL; every other byte is copied as it stands.
std::string debug_quote(std::string_view s);

// Decimal digits of an unsigned 128-bit integer (products of two 64-bit counts in messages).
std::string u128_decimal(unsigned __int128 v);

// The text without its leading and trailing Unicode white space (the White_Space property:
// ASCII tab to carriage return and space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 count as non-space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tl_support::text
