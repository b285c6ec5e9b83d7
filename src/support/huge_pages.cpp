/*
 * Asks the kernel for huge pages behind big buffers, as a hint whose failure is ignored.
 */
#include "support/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tl_support {

void advise_huge_pages(const void* data, std::size_t bytes, std::size_t min_bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (data == nullptr || bytes < min_bytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounding inwards leaves neighbouring memory out: a buffer from 1 to 5 MiB advises 2 to 4.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
#ifdef MADV_HUGEPAGE
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace tl_support
