#pragma once
// What the dense kernels share between their instruction levels, kept free of
// Eigen: the kernels compiled for each level see Eigen under a name of their
// own (see kernels.inc), and nothing they include may instantiate a template
// that another unit also instantiates.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnova::dense {

// A column-major block of doubles (Eigen's default layout).
struct View {
  double* data = nullptr;
  std::ptrdiff_t rows = 0, cols = 0, stride = 0;  // stride: distance between columns
};

// Threads that share the blocks of one computation: the caller and
// `threads - 1` workers kept for the team's life, so that a search that
// factorises hundreds of times starts its threads once.
class Team {
 public:
  using Task = void (*)(void* context, std::ptrdiff_t index);

  explicit Team(int threads);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Out of line, as is everything of the team: the kernels of every level
  // call it, and none of them may hold a copy of their own.
  int size() const;
  // Calls task(context, i) for every i in [0, count), lowest first, spread
  // over the team, and returns when all have returned; the first exception is
  // rethrown once the others have finished.
  void run(std::ptrdiff_t count, Task task, void* context);

 private:
  void work(std::stop_token stop);
  void drain();

  std::vector<std::jthread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  std::size_t generation_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
  Task task_ = nullptr;
  void* context_ = nullptr;
  std::ptrdiff_t count_ = 0;
  std::atomic<std::ptrdiff_t> next_{0};
  std::exception_ptr error_;
};

// Every block of `count` through f(i): on the team, or on the calling thread.
template <class F>
void for_each_block(Team* team, std::ptrdiff_t count, F& f) {
  if (!team || team->size() == 1 || count == 1) {
    for (std::ptrdiff_t i = 0; i < count; ++i) f(i);
    return;
  }
  team->run(count, [](void* c, std::ptrdiff_t i) { (*static_cast<F*>(c))(i); }, &f);
}

enum class Outcome { done, not_positive_definite, cancelled };

}  // namespace tarnova::dense
