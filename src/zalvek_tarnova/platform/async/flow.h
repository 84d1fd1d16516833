#pragma once
// Flows with a context: independent lines of work on the event loop that
// carry an opaque context pointer along every step they run and every
// sub-flow they start, so that code deep inside (node code asking "am I
// cancelled?") finds its own flow's context without being handed it. Two
// flows never see each other's context; code outside any flow sees none.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::async {

// The context of the flow running right now, or null.
void* current_flow_context();

// A started flow: cancel() interrupts it at its next wait (the wait ends with
// an operation_aborted system_error in the flow).
class FlowHandle {
 public:
  FlowHandle() = default;
  void cancel() const;
  bool finished() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;

 private:
  friend FlowHandle spawn_flow(std::shared_ptr<void>, std::function<awaitable<void>()>,
                               std::function<void(std::exception_ptr)>);
  std::shared_ptr<State> state_;
};

// Starts `work` on the loop as a flow whose context is `context`. `on_done`
// runs when the flow ends, with the error that ended it (or null).
FlowHandle spawn_flow(std::shared_ptr<void> context, std::function<awaitable<void>()> work,
                      std::function<void(std::exception_ptr)> on_done);

// Runs the given works as sub-flows of the current flow (they inherit its
// context) and waits until all have ended. A cancellation of the waiting flow
// is passed on to every sub-flow. Returns the error of each work (null when it
// ended normally), in the order given.
awaitable<std::vector<std::exception_ptr>> run_all(std::vector<std::function<awaitable<void>()>> works);

// Sub-flows of the calling flow that may wait for one another. Unlike
// run_all, waiting can end at the first failure while the other sub-flows run
// on to their own end; the group's state lives as long as any of them.
class FlowGroup {
 public:
  // A group whose sub-flows run on the calling flow's executor (and so inherit
  // its context).
  static awaitable<std::shared_ptr<FlowGroup>> make();
  ~FlowGroup();
  FlowGroup(const FlowGroup&) = delete;
  FlowGroup& operator=(const FlowGroup&) = delete;

  // Starts `work` as sub-flow number size() (counting from 0).
  std::size_t start(std::function<awaitable<void>()> work);
  std::size_t size() const;
  // Waits until sub-flow `index` has ended and raises its error, if any. A
  // cancellation of the waiting flow ends the wait with operation_aborted.
  awaitable<void> join(std::size_t index);
  // Waits until every sub-flow has ended or one has failed, and returns the
  // first error in the order errors occurred (null when none failed). A
  // cancellation of the waiting flow is passed on to the unfinished sub-flows;
  // once they have all ended the wait raises operation_aborted.
  awaitable<std::exception_ptr> wait_all_or_first_error();

  struct Impl;

 private:
  explicit FlowGroup(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// True when the error is the interruption of a cancelled wait.
bool is_cancellation(const std::exception_ptr& e);

// A one-shot event that any number of flows wait for on the loop.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every waiter; later waits end at once.
  void set();
  bool is_set() const;
  // A cancellation of the waiting flow ends the wait with operation_aborted.
  awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bounded queue of shared messages that one consumer awaits.
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity);
  ~MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Adds without waiting; false (and the message dropped) when full.
  bool push(std::shared_ptr<const std::string> message);
  // The next message, or null when none arrives within `timeout`.
  awaitable<std::shared_ptr<const std::string>> pop(std::chrono::steady_clock::duration timeout);
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnova::async
