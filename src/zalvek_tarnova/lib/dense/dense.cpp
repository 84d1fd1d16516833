/*
 * Runs numbered blocks of work on a fixed set of threads and sends each matrix operation to the
 * kernels of the chosen instruction level. run publishes a round under the mutex and raises
 * generation_; woken workers and the caller then draw block numbers from next_ until none are
 * left.
 */
#include "zalvek_tarnova/lib/dense/dense.h"

#include "zalvek_tarnova/lib/dense/kernels.h"

namespace tarnova::dense {

Team::Team(int threads) {
  for (int t = 1; t < threads; ++t) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

Team::~Team() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  // Joins the workers now: members are destroyed in reverse order, so the mutex and conditions
  // would otherwise go before the threads using them.
  workers_.clear();
}

int Team::size() const { return static_cast<int>(workers_.size()) + 1; }

void Team::drain() {
  // The atomic increment gives each index to one thread. An exception does not stop the loop; the
  // remaining blocks still run.
  for (std::ptrdiff_t i = next_++; i < count_; i = next_++) {
    try {
      task_(context_, i);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
  }
}

void Team::work(std::stop_token) {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Comparing generations rather than relying on the notification lets a worker that was busy
      // when it came still join the round.
      start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      ++busy_;
    }
    drain();
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    done_.notify_all();
  }
}

void Team::run(std::ptrdiff_t count, Task task, void* context) {
  {
    // A worker that woke late for the last round may still be leaving it.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = task;
    context_ = context;
    count_ = count;
    next_ = 0;
    error_ = nullptr;
    ++generation_;
  }
  start_.notify_all();
  drain();
  std::exception_ptr error;
  {
    // Every worker that took this round has left it once none is busy and
    // the blocks are all handed out; one that wakes later finds none left.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

InstructionLevel level_for(const Options& options) {
  const InstructionLevel best = best_instruction_level();
  // Relies on the enumerators being ordered from narrowest to widest.
  if (options.level && static_cast<int>(*options.level) <= static_cast<int>(best)) return *options.level;
  return best;
}

// Uses the caller's variable named options; sse2 leaves the switch for the final return.
#define TARNOVA_DENSE_DISPATCH(call) \
  switch (level_for(options)) {      \
    case InstructionLevel::avx512:   \
      return avx512::call;           \
    case InstructionLevel::avx2:     \
      return avx2::call;             \
    case InstructionLevel::sse2:     \
      break;                         \
  }                                  \
  return sse2::call

Outcome cholesky(View a, const Options& options) {
  TARNOVA_DENSE_DISPATCH(cholesky(a, options.team, options.cancelled));
}

Outcome invert_lower(View l, View out, const Options& options) {
  TARNOVA_DENSE_DISPATCH(invert_lower(l, out, options.team, options.cancelled));
}

Outcome lower_gram(View w, View out, const Options& options) {
  TARNOVA_DENSE_DISPATCH(lower_gram(w, out, options.team, options.cancelled));
}

#undef TARNOVA_DENSE_DISPATCH

}  // namespace tarnova::dense
