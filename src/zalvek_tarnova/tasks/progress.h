#pragma once
// What node code calls during long work: whether its background task was
// cancelled, and how far it has come. Without a current task both do nothing.
#include <exception>
#include <stdexcept>
#include <string>

namespace tarnova {

// Signals a cancelled task inside its work.
class CancelledException : public std::runtime_error {
 public:
  CancelledException() : std::runtime_error("Task was cancelled") {}
};

// Raises CancelledException when the current background task has been cancelled.
void check_cancellation();
// Records progress (percent, 0 to 100) and a message on the current background task.
void update_progress(double progress, const std::string& message = "");

// Whether an error ended a task's work by cancellation (a CancelledException,
// or an interrupted wait).
bool is_cancelled_error(const std::exception_ptr& e);

}  // namespace tarnova
