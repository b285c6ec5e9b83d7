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

// Appends `text` escaped for XML element text and double-quoted attribute values: & < > " (and '
// when `apostrophe` is set) as entities. C0 control characters other than tab, line feed and
// carriage return are written as U+FFFD, since XML 1.0 allows them in no form, not even escaped.
void append_xml_escaped(std::string& out, std::string_view text, bool apostrophe = false);

}  // namespace tl_support::text
