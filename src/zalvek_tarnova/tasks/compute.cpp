#include "zalvek_tarnova/tasks/compute.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "zalvek_tarnova/tasks/manager.h"

namespace tarnova {

namespace asio = boost::asio;

std::size_t compute_pool_size() {
  static const std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
  return n;
}

std::size_t malloc_arenas() { return compute_pool_size() + 8; }

void configure_memory_allocator() {
  static const bool done = [] {
    // The environment's setting, read by the allocator itself, wins.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, static_cast<int>(malloc_arenas()));
    return true;
  }();
  (void)done;
}

namespace {

// Returns freed memory to the system after the pool's work. A large import
// leaves hundreds of megabytes of freed small blocks in the allocator's
// arenas, which stay resident until trimmed. A trim walks every arena, so a
// burst of jobs ending together is answered by one trim, and trims come at
// most once per `kMinTrimInterval`; the one asked for last always follows.
class MemoryTrimmer {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  static constexpr auto kSettle = std::chrono::milliseconds(100);
  static constexpr auto kMinTrimInterval = std::chrono::seconds(1);

  void run() {
    auto last = std::chrono::steady_clock::now() - kMinTrimInterval;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return requested_; });
      // Let the jobs ending now, and what the loop frees after them, settle.
      const auto at = std::max(std::chrono::steady_clock::now() + kSettle, last + kMinTrimInterval);
      lock.unlock();
      std::this_thread::sleep_until(at);
      lock.lock();
      requested_ = false;
      lock.unlock();
      malloc_trim(0);
      last = std::chrono::steady_clock::now();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  std::thread thread_;
};

MemoryTrimmer& trimmer() {
  // Never destroyed: its thread sleeps through the process's exit.
  static MemoryTrimmer* t = new MemoryTrimmer;
  return *t;
}

asio::thread_pool& compute_pool() {
  static asio::thread_pool pool = [] {
    // Before the pool's threads take arenas of their own.
    configure_memory_allocator();
    return asio::thread_pool(compute_pool_size());
  }();
  return pool;
}

// Who runs what on the pool, for the health check and for a shutdown that
// must not wait for ever on a computation that ignores its cancel flag.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  // Pool threads running a computation, and threads lent to computations
  // (ThreadLease) besides their own: together they stay within the pool's
  // size when leases are asked for.
  int busy = 0, lent = 0;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::pair<std::string, std::chrono::steady_clock::time_point>> running;
};

Registry& registry() {
  // Never destroyed: worker threads may still report while the process exits.
  static Registry* r = new Registry;
  return *r;
}

std::vector<RunningComputation> snapshot(const Registry& r) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<RunningComputation> out;
  for (const auto& [id, entry] : r.running) out.push_back({entry.first, now - entry.second});
  return out;
}

std::string label_of(const TaskPtr& task) {
  if (!task) return "a computation outside any background task";
  std::string s = "task " + task->task_id + " (" + task->task_type + " of workflow " + task->workflow_id;
  if (task->node_id) s += ", node " + *task->node_id;
  return s + ")";
}

// What the loop side and the worker share. The timer is touched only on the
// loop: the worker posts its completion there.
struct Job {
  explicit Job(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

struct ComputeContext::Shared {
  std::shared_ptr<const std::atomic<bool>> flag;
  // Progress is written on the loop, which owns the task.
  std::weak_ptr<TaskInfo> task;
  asio::any_io_executor loop;
};

bool ComputeContext::cancelled() const { return shared_->flag->load(); }

const std::atomic<bool>& ComputeContext::cancel_flag() const { return *shared_->flag; }

void ComputeContext::check_cancellation() const {
  if (cancelled()) throw CancelledException();
}

void ComputeContext::update_progress(double progress, std::string message) const {
  if (shared_->task.expired()) return;
  asio::post(shared_->loop, [task = shared_->task, progress, message = std::move(message)]() mutable {
    if (auto t = task.lock()) t->set_progress(progress, std::move(message));
  });
}

ThreadLease ComputeContext::borrow_threads(int wanted) const {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A computation outside the pool (a test, a benchmark) counts as one.
  const int in_use = std::max(r.busy, 1) + r.lent;
  const int extra = std::clamp(std::min(wanted - 1, static_cast<int>(compute_pool_size()) - in_use), 0, 1 << 20);
  r.lent += extra;
  return ThreadLease(extra);
}

ThreadLease& ThreadLease::operator=(ThreadLease&& other) noexcept {
  if (this != &other) {
    ThreadLease gone(std::exchange(extra_, std::exchange(other.extra_, 0)));
  }
  return *this;
}

ThreadLease::~ThreadLease() {
  if (extra_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.lent -= extra_;
}

namespace detail {

async::awaitable<void> run_off_loop_erased(std::function<void(const ComputeContext&)> fn) {
  static const auto never_cancelled = std::make_shared<const std::atomic<bool>>(false);
  auto task = get_task_manager().get_current_task();
  std::shared_ptr<const std::atomic<bool>> flag = task ? task->cancel_flag() : never_cancelled;
  if (flag->load()) throw CancelledException();

  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<ComputeContext::Shared>();
  shared->flag = flag;
  shared->task = task;
  shared->loop = ex;
  auto job = std::make_shared<Job>(ex);
  job->timer.expires_at(asio::steady_timer::time_point::max());
  auto& reg = registry();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(reg.mutex);
    id = reg.next++;
    reg.running.emplace(id, std::make_pair(label_of(task), std::chrono::steady_clock::now()));
  }
  asio::post(compute_pool(), [job, ex, id, context = ComputeContext(std::move(shared)), fn = std::move(fn)]() mutable {
    std::exception_ptr error;
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      ++r.busy;
    }
    try {
      fn(context);
    } catch (...) {
      error = std::current_exception();
    }
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      --r.busy;
      r.running.erase(id);
      if (r.running.empty()) r.idle.notify_all();
    }
    // Release the function (and what it captured) on this thread, before
    // the loop side may have gone.
    fn = nullptr;
    trimmer().request();
    // The error moves to the loop: no reference stays behind on this thread,
    // whose release would race with the loop's reading of it.
    asio::post(ex, [job = std::move(job), error = std::move(error)]() mutable {
      job->done = true;
      job->error = std::move(error);
      job->timer.cancel();
    });
  });
  while (!job->done) {
    // Woken by the worker's completion or by cancellation; `done` tells which.
    co_await job->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (!job->done && state.cancelled() != asio::cancellation_type::none) throw CancelledException();
  }
  if (job->error) std::rethrow_exception(job->error);
  if (flag->load()) throw CancelledException();
}

}  // namespace detail

std::vector<RunningComputation> running_computations() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return snapshot(r);
}

std::vector<RunningComputation> wait_for_computations(std::chrono::milliseconds timeout) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.idle.wait_for(lock, timeout, [&r] { return r.running.empty(); });
  return snapshot(r);
}

}  // namespace tarnova
