/*
 * Rounds the buffer's bounds inward to 2 MiB and advises the kernel on that range.
 */
#include "zalvek_tarnova/platform/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tarnova {

void prefer_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (!data || bytes < 2 * kHuge) return;
  // A 4 MiB buffer at 3 MiB gives 4 to 6 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tarnova
