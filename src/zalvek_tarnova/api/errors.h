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

#include "zalvek_tarnova/platform/http/router.h"

namespace tarnova::api {

enum class ErrorKind { NotFound, Conflict, Rejected, Unavailable, Invalid, Internal };

ErrorKind error_kind(const std::exception_ptr& e);

using http::FailureAnswer;

// For handlers that catch nothing of their own: the path's workflow or node
// missing, a clash, a change the stores could not keep. What routes answer
// when they say nothing.
inline const FailureAnswer kNotFoundOnly{.answers_others = false};

http::Response failure_response(const std::exception_ptr& e, const FailureAnswer& how);

// The router's failure mapping: the failure's answer as `how` words it, or
// nothing when `how` leaves it to the web layer.
std::optional<http::Response> answer_failure(const std::exception_ptr& e, const FailureAnswer& how);

}  // namespace tarnova::api
