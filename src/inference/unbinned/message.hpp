// Message texts of the unbinned layer, written with the shared formatter.
#pragma once

#include "support/format.hpp"

namespace tl_unbinned::detail {

using tl_support::format;

}  // namespace tl_unbinned::detail
