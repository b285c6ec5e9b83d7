// Huge-page advice for large buffers written once in long runs: the kernel then faults them in
// 2 MiB at a time instead of 4 KiB, which saves most of the page faults of a fresh buffer.
#pragma once

#include <cstddef>

namespace tl_support {

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes) when the range is at
// least `min_bytes` long. Advice only: nothing changes where the kernel does not follow it.
void advise_huge_pages(const void* data, std::size_t bytes, std::size_t min_bytes) noexcept;

}  // namespace tl_support
