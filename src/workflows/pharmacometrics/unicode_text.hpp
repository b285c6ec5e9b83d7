// Unicode text helpers of the pharmacometric readers: column names are matched after full
// upper-casing, and cells and lines are trimmed of Unicode white space.
#pragma once

#include <string>
#include <string_view>

namespace tl_inference::unicode_text {

// Full upper-case mapping of UTF-8 text (one-to-many mappings such as U+00DF to "SS"
// included); invalid bytes are copied unchanged.
std::string to_upper(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not split a character.
std::string_view prefix_on_boundary(std::string_view s, std::size_t max_bytes);

// `s` without leading and trailing White_Space characters.
std::string_view trim(std::string_view s);
// `s` without trailing White_Space characters.
std::string_view trim_end(std::string_view s);

}  // namespace tl_inference::unicode_text
