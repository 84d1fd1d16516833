#pragma once
// Memory for arrays as long as a data set (an expression's result, a restored
// matrix, the compressed text on its way there). Fresh memory costs a page
// fault per 4 KiB page touched, each page zeroed by the kernel: writing a
// 10-million-design result that way takes several times as long as the
// arithmetic that fills it. Transparent huge pages take one fault per 2 MiB.
#include <cstddef>

namespace tarnova::large_arrays {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Smaller arrays are left as the allocator gives them: too few whole huge
// pages fit in them to matter.
inline constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes),
// before anything has been written there, when the block is at least the
// threshold long and the C library's allocator mapped it for itself (such a
// block is unmapped when freed, so the advice goes with it; memory that the
// allocator keeps for later blocks is never advised). Returns whether it
// advised anything.
bool advise_huge_pages(const void* p, std::size_t bytes);

// An array of doubles that are not initialised: each is written before it is
// read. Large ones are mapped on their own, aligned to huge pages and advised.
class ValueArray {
 public:
  explicit ValueArray(std::size_t n);
  ~ValueArray();
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;

  double* data() { return data_; }
  double& operator[](std::size_t i) { return data_[i]; }

 private:
  double* data_ = nullptr;
  std::size_t mapped_ = 0;  // bytes mapped; 0 when the allocator's
};

}  // namespace tarnova::large_arrays
