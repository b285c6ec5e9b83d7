// Pieces shared by the files of the JSON reader (json_read*.cpp); not for use elsewhere.
#pragma once

#include <string>

#include "support/json_read.hpp"

namespace tl_support::json_read::internal {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The found-part of a message for a number as read: "integer `-3`", "floating point `0.5`".
std::string describe_number(const Number& n);

}  // namespace tl_support::json_read::internal
