#pragma once
// One place that turns a failed action into its HTTP answer. Errors are
// sorted by meaning: the workflow or node of the path does not exist (404),
// the action clashes with a task under way (409), validation refused a
// connection (422), the change could not be stored (503), the input or the
// requested change was refused (the
// handler's status), or something the service did not expect: a bug, which
// keeps the handler's answer but is logged with its trace.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "zalvek_tarnova/platform/http/http.h"

namespace tarnova::api {

enum class ErrorKind { NotFound, Conflict, Rejected, Unavailable, Invalid, Internal };

ErrorKind error_kind(const std::exception_ptr& e);

// Trivially destructible on purpose: it is written as a braced list inside
// co_await expressions, whose temporaries GCC 12 may destroy twice.
struct FailureAnswer {
  std::string_view prefix = {};  // "Failed to add node: "
  int status = 400;    // refused input or change
  // Unexpected errors; the refused-input status when not given.
  std::optional<int> internal_status = std::nullopt;
  // False: only the kinds with statuses of their own are answered here;
  // anything else goes on to the web layer (500, logged with its trace).
  bool answers_others = true;
};

// For handlers that catch nothing of their own: the path's workflow or node missing.
inline const FailureAnswer kNotFoundOnly{.answers_others = false};

http::Response failure_response(const std::exception_ptr& e, const FailureAnswer& how);

// Runs a handler's action and answers its failure as `how` says. The action
// is a named callable returning awaitable<Response>; it lives in the caller.
template <class Action>
http::awaitable<http::Response> guarded(Action& action, FailureAnswer how) {
  std::exception_ptr error;
  try {
    co_return co_await action();
  } catch (...) {
    error = std::current_exception();
  }
  if (!how.answers_others) {
    const ErrorKind kind = error_kind(error);
    if (kind == ErrorKind::Invalid || kind == ErrorKind::Internal) std::rethrow_exception(error);
  }
  co_return failure_response(error, how);
}

}  // namespace tarnova::api
