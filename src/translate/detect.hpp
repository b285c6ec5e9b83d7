// Which binned-model document format a JSON text holds: a scan of the first 2000 bytes
// decides most texts; only an inconclusive scan parses the whole text.
#pragma once

#include <string_view>

namespace tl_translate::detect {

enum class WorkspaceFormat { Pyhf, Hs3, SimplifiedLikelihood, Unrecognized };

inline constexpr std::size_t kHeadBytes = 2000;

// Never fails; the text is not kept.
WorkspaceFormat detect_format(std::string_view text);

// The head that the scan reads: at most kHeadBytes bytes, never splitting a UTF-8 character.
std::string_view detection_head(std::string_view text);

}  // namespace tl_translate::detect
