#include "zalvek_tarnova/platform/large_arrays.h"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace tarnova::large_arrays {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;  // blocks come from the sanitizer's allocator
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

#if defined(__linux__) && defined(__GLIBC__)
// glibc gives a block it mapped for itself at 16 bytes past a page boundary,
// with a usable size 16 bytes short of whole pages; a block inside its heaps
// is 8 bytes short of a multiple of 16, never of whole pages.
bool mapped_by_allocator(const void* p) {
  if (kSanitizedAllocator) return false;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kHeader = 2 * sizeof(std::size_t);
  return at % kPage == kHeader && (malloc_usable_size(const_cast<void*>(p)) + kHeader) % kPage == 0;
}
#endif

}  // namespace

bool advise_huge_pages(const void* p, std::size_t bytes) {
#if defined(__linux__) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  if (p == nullptr || bytes < kHugeThreshold || !mapped_by_allocator(p)) return false;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end <= begin) return false;
  // Only advice: where the kernel declines, the block works with small pages.
  return madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
#else
  (void)p;
  (void)bytes;
  return false;
#endif
}

ValueArray::ValueArray(std::size_t n) {
  const std::size_t bytes = n * sizeof(double);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugeThreshold) {
    // Map a huge page more than needed and give back the unaligned ends.
    const std::size_t whole = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* m = mmap(nullptr, whole + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      const auto base = reinterpret_cast<std::uintptr_t>(m);
      const auto aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
      if (aligned > base) munmap(m, aligned - base);
      if (const std::size_t tail = base + whole + kHugePage - (aligned + whole)) {
        munmap(reinterpret_cast<void*>(aligned + whole), tail);
      }
      madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
      data_ = reinterpret_cast<double*>(aligned);
      mapped_ = whole;
      return;
    }
  }
#endif
  data_ = new double[n == 0 ? 1 : n];
}

ValueArray::~ValueArray() {
#if defined(__linux__)
  if (mapped_) {
    munmap(data_, mapped_);
    return;
  }
#endif
  delete[] data_;
}

}  // namespace tarnova::large_arrays
