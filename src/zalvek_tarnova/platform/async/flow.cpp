#include "zalvek_tarnova/platform/async/flow.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace tarnova::async {

namespace asio = boost::asio;

namespace {

// Set only while a function of some flow is running on this thread; null otherwise.
thread_local void* t_context = nullptr;

// Puts the former context back on every exit, exceptions included, so a function run inside
// another one leaves the outer flow's context intact.
struct ContextScope {
  void* previous;
  explicit ContextScope(void* c) : previous(t_context) { t_context = c; }
  ~ContextScope() { t_context = previous; }
};

// The blocking property and its values, which this executor answers itself
// (statically). The forwarding query below must not be a candidate for them:
// clang refuses a non-static candidate where Asio asks for a static one.
template <class P>
constexpr bool kBlockingProperty =
    std::is_same_v<P, asio::execution::blocking_t> || std::is_same_v<P, asio::execution::blocking_t::never_t> ||
    std::is_same_v<P, asio::execution::blocking_t::possibly_t> ||
    std::is_same_v<P, asio::execution::blocking_t::always_t>;

// Wraps the loop's executor: every function it runs runs with the flow's
// context as the current one. Sub-flows started on this executor inherit it.
class ContextExecutor {
 public:
  ContextExecutor(asio::any_io_executor inner, std::shared_ptr<void> context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  // A coroutine is resumed through its executor, so the context is set anew for each stretch
  // between two waits. The function carries its own share of the context, which therefore lives at
  // least until the function has run.
  template <class F>
  void execute(F&& f) const {
    inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
      ContextScope scope(context.get());
      std::move(f)();
    });
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  template <class P>
    requires(!std::is_same_v<P, asio::execution::context_t> && !kBlockingProperty<P> &&
             asio::can_query<const asio::any_io_executor&, const P&>::value)
  decltype(auto) query(const P& p) const {
    return asio::query(inner_, p);
  }

  // An adjusted executor is wrapped again with the same context. Returning the bare inner one
  // would lose the context for whatever Asio runs on it.
  ContextExecutor require(asio::execution::blocking_t::never_t p) const {
    return ContextExecutor(asio::require(inner_, p), context_);
  }
  template <class P>
  ContextExecutor prefer(const P& p) const {
    return ContextExecutor(asio::prefer(inner_, p), context_);
  }

  // The context is part of the identity: two flows on the same loop with different contexts must
  // not pass for the same executor, or work could be run directly under the wrong context.
  bool operator==(const ContextExecutor& o) const noexcept { return inner_ == o.inner_ && context_ == o.context_; }
  bool operator!=(const ContextExecutor& o) const noexcept { return !(*this == o); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<void> context_;
};

}  // namespace

// The pointer is not owned. It is meant for use within the running flow, whose executor keeps the
// context alive.
void* current_flow_context() { return t_context; }

namespace {

// How a spawned flow is cancelled. Asio (1.83) checks a flow's cancellation
// once more after the flow has ended when it ended without suspending (a flow
// cancelled before its first step, or one that ends at once): that check
// raises out of the loop's run instead of reaching the flow's completion. So
// a flow cancelled before it ran is told by its own first step, and every flow
// clears its cancellation as it ends: its completion carries the outcome.
struct Cancellation {
  asio::cancellation_signal signal;
  bool started = false;
  bool pending = false;

  void cancel() {
    if (started)
      signal.emit(asio::cancellation_type::terminal);
    else
      pending = true;
  }
};

awaitable<void> run_flow(std::function<awaitable<void>()> work, Cancellation* cancellation) {
  cancellation->started = true;
  if (cancellation->pending) throw boost::system::system_error(asio::error::operation_aborted);
  std::exception_ptr error;
  try {
    co_await work();
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (error) std::rethrow_exception(error);
}

}  // namespace

struct FlowHandle::State {
  Cancellation cancellation;
  bool finished = false;
};

void FlowHandle::cancel() const {
  if (state_ && !state_->finished) state_->cancellation.cancel();
}

bool FlowHandle::finished() const { return !state_ || state_->finished; }

FlowHandle spawn_flow(std::shared_ptr<void> context, std::function<awaitable<void>()> work,
                      std::function<void(std::exception_ptr)> on_done) {
  FlowHandle h;
  h.state_ = std::make_shared<FlowHandle::State>();
  asio::any_io_executor ex(ContextExecutor(loop().get_executor(), std::move(context)));
  // The state outlives the flow: the completion below holds it.
  auto flow = [work = std::move(work), c = &h.state_->cancellation]() mutable { return run_flow(std::move(work), c); };
  auto done = [state = h.state_, on_done = std::move(on_done)](std::exception_ptr e) {
    state->finished = true;
    if (on_done) on_done(e);
    // The signal keeps a cancellation handler that holds the flow's executor
    // and so its context; once the flow has ended it is released (later, not
    // from inside the handler that is running now).
    post([state] { state->cancellation.signal.slot().clear(); });
  };
  asio::co_spawn(ex, std::move(flow),
                 asio::bind_cancellation_slot(h.state_->cancellation.signal.slot(), std::move(done)));
  return h;
}

// Only a Boost system_error with operation_aborted counts. A null pointer, another code or another
// exception type gives false.
bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

awaitable<std::vector<std::exception_ptr>> run_all(std::vector<std::function<awaitable<void>()>> works) {
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(const asio::any_io_executor& e) : wake(e) {}
    std::vector<std::exception_ptr> errors;
    std::vector<std::unique_ptr<Cancellation>> signals;
    std::size_t remaining = 0;
    asio::steady_timer wake;
  };
  auto shared = std::make_shared<Shared>(ex);
  shared->errors.resize(works.size());
  shared->remaining = works.size();
  for (std::size_t i = 0; i < works.size(); ++i) {
    shared->signals.push_back(std::make_unique<Cancellation>());
    auto flow = [work = std::move(works[i]), c = shared->signals.back().get()]() mutable {
      return run_flow(std::move(work), c);
    };
    auto done = [shared, i](std::exception_ptr e) {
      shared->errors[i] = e;
      if (--shared->remaining == 0) shared->wake.cancel();
    };
    asio::co_spawn(ex, std::move(flow), asio::bind_cancellation_slot(shared->signals[i]->signal.slot(), std::move(done)));
  }
  bool cancelled = false;
  while (shared->remaining > 0) {
    shared->wake.expires_after(std::chrono::hours(24));
    auto [ec] = co_await shared->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (shared->remaining > 0 && ec == asio::error::operation_aborted) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none && !cancelled) {
        // Passed on to every sub-flow; then wait for all of them to end.
        cancelled = true;
        co_await asio::this_coro::reset_cancellation_state();
        for (auto& s : shared->signals) s->cancel();
      }
    }
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return shared->errors;
}

struct FlowGroup::Impl {
  struct Member {
    bool done = false;
    std::exception_ptr error;
    Cancellation cancellation;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  };
  explicit Impl(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::deque<Member> members;  // deque: members never move once started
  std::size_t remaining = 0;
  // The first failure in time, not the one with the lowest index.
  std::exception_ptr first_error;
  std::vector<std::shared_ptr<asio::steady_timer>> group_waiters;

  // Woken flows test their condition again, so waking one too many is harmless. The list is
  // emptied here, and a waiter's own removal afterwards finds nothing.
  void wake(std::vector<std::shared_ptr<asio::steady_timer>>& waiters) {
    for (auto& t : waiters) t->cancel();
    waiters.clear();
  }
};

namespace {

// Waits on a timer that someone else cancels to wake us. Returns true when
// the waiting flow itself was cancelled.
awaitable<bool> wait_to_be_woken(std::vector<std::shared_ptr<asio::steady_timer>>& waiters) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(asio::steady_timer::time_point::max());
  waiters.push_back(timer);
  // Woken by cancel(); the error code says nothing the caller's state does not.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // Still needed when the wait ended through this flow's cancellation, since nobody has emptied
  // the list then.
  std::erase(waiters, timer);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

FlowGroup::FlowGroup(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FlowGroup::~FlowGroup() = default;

// The executor is taken from the flow that makes the group, so members run in that flow's context
// whichever flow calls start() later.
awaitable<std::shared_ptr<FlowGroup>> FlowGroup::make() {
  auto ex = co_await asio::this_coro::executor;
  co_return std::shared_ptr<FlowGroup>(new FlowGroup(std::make_shared<Impl>(ex)));
}

std::size_t FlowGroup::size() const { return impl_->members.size(); }

std::size_t FlowGroup::start(std::function<awaitable<void>()> work) {
  const std::size_t index = impl_->members.size();
  auto& member = impl_->members.emplace_back();
  ++impl_->remaining;
  auto flow = [work = std::move(work), c = &member.cancellation]() mutable { return run_flow(std::move(work), c); };
  auto done = [impl = impl_, index](std::exception_ptr e) {
    auto& m = impl->members[index];
    m.done = true;
    m.error = e;
    --impl->remaining;
    impl->wake(m.waiters);
    if (e && !impl->first_error) impl->first_error = e;
    if (e || impl->remaining == 0) impl->wake(impl->group_waiters);
    post([impl, index] { impl->members[index].cancellation.signal.slot().clear(); });
  };
  asio::co_spawn(impl_->ex, std::move(flow),
                 asio::bind_cancellation_slot(member.cancellation.signal.slot(), std::move(done)));
  return index;
}

// May be called by several flows and also after the member has ended; each call raises the
// member's error again. An unknown index throws std::out_of_range. Cancelling the joining flow
// ends the join but leaves the member running.
awaitable<void> FlowGroup::join(std::size_t index) {
  // Keeps the members alive across the waits, even if the group is destroyed meanwhile.
  auto impl = impl_;
  auto& m = impl->members.at(index);
  while (!m.done) {
    // If the member ended as well, its outcome takes precedence over the cancellation.
    if (co_await wait_to_be_woken(m.waiters) && !m.done)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (m.error) std::rethrow_exception(m.error);
}

awaitable<std::exception_ptr> FlowGroup::wait_all_or_first_error() {
  auto impl = impl_;
  bool cancelled = false;
  while (impl->remaining > 0 && (cancelled || !impl->first_error)) {
    if (co_await wait_to_be_woken(impl->group_waiters) && !cancelled) {
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
      for (auto& m : impl->members)
        if (!m.done) m.cancellation.cancel();
    }
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return impl->first_error;
}

struct Signal::Impl {
  bool set = false;
  // The timers of the flows waiting now, each on its own flow's executor.
  std::vector<asio::steady_timer*> waiting;
};

Signal::Signal() : impl_(std::make_unique<Impl>()) {}
Signal::~Signal() = default;

// The flag comes first, so that woken flows find it set. The list is not changed here: each waiter
// removes its own timer when it resumes.
void Signal::set() {
  impl_->set = true;
  for (auto* t : impl_->waiting) t->cancel();
}

bool Signal::is_set() const { return impl_->set; }

awaitable<void> Signal::wait() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  // Registered while this flow waits, however the wait ends.
  struct Registration {
    Impl* impl;
    asio::steady_timer* timer;
    Registration(Impl* i, asio::steady_timer* t) : impl(i), timer(t) { impl->waiting.push_back(timer); }
    ~Registration() { std::erase(impl->waiting, timer); }
  };
  while (!impl_->set) {
    {
      // The inner block ends the registration before the state is checked, so neither the throw
      // nor another round leaves a stale timer pointer in the list.
      Registration registered(impl_.get(), &timer);
      // Woken by set() or by a cancellation of this flow; the flag says which.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto state = co_await asio::this_coro::cancellation_state;
    // A signal that was set wins over a simultaneous cancellation, and the wait then returns
    // normally.
    if (!impl_->set && state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// There is one timer and one flag, so only one flow may wait in pop() at a time; a second would
// re-arm the timer and abort the first one's wait.
struct MessageQueue::Impl {
  explicit Impl(std::size_t cap) : capacity(cap), timer(loop()) {}
  std::size_t capacity;
  std::deque<std::shared_ptr<const std::string>> items;
  asio::steady_timer timer;
  bool waiting = false;
};

MessageQueue::MessageQueue(std::size_t capacity) : impl_(std::make_unique<Impl>(capacity)) {}
MessageQueue::~MessageQueue() = default;

// Never waits: a full queue refuses the message and returns false. With capacity 2 a third push
// fails until a pop has made room.
bool MessageQueue::push(std::shared_ptr<const std::string> message) {
  if (impl_->items.size() >= impl_->capacity) return false;
  impl_->items.push_back(std::move(message));
  if (impl_->waiting) impl_->timer.cancel();
  return true;
}

std::size_t MessageQueue::size() const { return impl_->items.size(); }

// Returns the oldest message, at once if there is one, or null when the time-out passes with the
// queue still empty.
awaitable<std::shared_ptr<const std::string>> MessageQueue::pop(std::chrono::steady_clock::duration timeout) {
  if (impl_->items.empty()) {
    impl_->waiting = true;
    impl_->timer.expires_after(timeout);
    // Woken by push() or the time-out; which one, the queue itself says.
    co_await impl_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    impl_->waiting = false;
    auto state = co_await asio::this_coro::cancellation_state;
    // Thrown before anything is taken out, so a message that arrived together with the
    // cancellation stays queued for the next pop().
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (impl_->items.empty()) co_return nullptr;
  auto m = std::move(impl_->items.front());
  impl_->items.pop_front();
  co_return m;
}

}  // namespace tarnova::async
