#pragma once
// Large buffers that are filled once and read often (a restored matrix, the
// compressed text on its way there) are better backed by the kernel's 2 MiB
// pages: a few hundred page faults instead of tens of thousands.
#include <cstddef>

namespace tarnova {

// Asks for huge pages over the whole 2 MiB pages inside [data, data + bytes)
// of an anonymous mapping not yet touched there; a no-op below 4 MiB or where
// the kernel declines.
void prefer_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace tarnova
