// The font files are placed in .rodata by the assembler, straight from the cache directory
// that scripts/install-deps.sh fills (CMake checks their digests before the build).
#include "viz_render/font_data.hpp"

#ifndef TL_INTER_DIR
#error "TL_INTER_DIR must name the directory of the Inter font files"
#endif

#define TL_INCBIN(sym, file)               \
  __asm__(                                 \
      ".section .rodata\n"                 \
      ".balign 16\n"                       \
      ".type " #sym ", @object\n" #sym     \
      ":\n"                                \
      ".incbin \"" TL_INTER_DIR "/" file   \
      "\"\n"                               \
      ".type " #sym "_end, @object\n" #sym \
      "_end:\n"                            \
      ".byte 0\n"                          \
      ".previous\n");                      \
  extern "C" const std::uint8_t sym[];     \
  extern "C" const std::uint8_t sym##_end[];

TL_INCBIN(tl_inter_regular, "Inter_400Regular.ttf")
TL_INCBIN(tl_inter_bold, "Inter_700Bold.ttf")
TL_INCBIN(tl_inter_italic, "Inter_400Regular_Italic.ttf")

namespace tl_viz_render::font_data {

std::span<const std::uint8_t> regular() { return {tl_inter_regular, tl_inter_regular_end}; }
std::span<const std::uint8_t> bold() { return {tl_inter_bold, tl_inter_bold_end}; }
std::span<const std::uint8_t> italic() { return {tl_inter_italic, tl_inter_italic_end}; }

}  // namespace tl_viz_render::font_data
