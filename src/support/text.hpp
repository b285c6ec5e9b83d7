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

}  // namespace tl_support::text
