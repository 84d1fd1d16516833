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

// A key that is not present (the text form of a missing-key error).
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message text of an error, as handlers and log lines show it.
std::string error_text(const std::exception_ptr& e);

}  // namespace tarnova
