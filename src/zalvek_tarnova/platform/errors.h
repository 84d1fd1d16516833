#pragma once
// The service's two general error kinds. Their message texts are part of the
// behaviour: handlers copy them into HTTP answers and log lines.
#include <exception>
#include <stdexcept>
#include <string>

namespace tarnova {

// Unknown item, refused operation, bad value.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong type.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The item an operation names does not exist (a workflow, a node of one).
class NotFoundError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The operation clashes with work already under way (a running task).
class ConflictError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A proposed change that validation refused, with the findings in its message.
class RejectedError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A change that could not be stored (the database failed): the service's
// memory was put back to what is stored, and the client is told so (503)
// instead of being told of a change that a restart would undo.
class UnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key that is not present (the text form of a missing-key error).
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message text of an error, as handlers and log lines show it.
std::string error_text(const std::exception_ptr& e);

}  // namespace tarnova
