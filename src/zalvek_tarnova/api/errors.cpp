/*
 * Turns a caught exception into an HTTP answer in two steps: error_kind sorts it by type, and
 * failure_response picks the status and text for that kind. answer_failure, the mapping build_app
 * gives the router, stands in front of them and may decline, in which case nothing is logged here.
 */
#include "zalvek_tarnova/api/errors.h"

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova::api {

namespace {

logging::Logger& errors_log() { return get_logger("zalvek_tarnova.api.errors"); }

}  // namespace

ErrorKind error_kind(const std::exception_ptr& e) {
  // A null pointer counts as Internal, since rethrowing one is undefined.
  if (!e) return ErrorKind::Internal;
  try {
    // Handlers are tried from top to bottom, so a type derived from another one listed here must
    // stay above it.
    std::rethrow_exception(e);
  } catch (const NotFoundError&) {
    return ErrorKind::NotFound;
  } catch (const ConflictError&) {
    return ErrorKind::Conflict;
  } catch (const RejectedError&) {
    return ErrorKind::Rejected;
  } catch (const UnavailableError&) {
    return ErrorKind::Unavailable;
  } catch (const ValueError&) {
    return ErrorKind::Invalid;
  } catch (const TypeError&) {
    return ErrorKind::Invalid;
  } catch (const KeyError&) {
    return ErrorKind::Invalid;
  } catch (...) {
  }
  // A cancelled task's work is not a bug either.
  return is_cancelled_error(e) ? ErrorKind::Invalid : ErrorKind::Internal;
}

http::Response failure_response(const std::exception_ptr& e, const FailureAnswer& how) {
  const std::string message = error_text(e);
  switch (error_kind(e)) {
    case ErrorKind::NotFound: return http::Response::detail(404, message);
    case ErrorKind::Conflict: return http::Response::detail(409, message);
    case ErrorKind::Rejected: return http::Response::detail(422, message);
    case ErrorKind::Unavailable: return http::Response::detail(503, message);
    case ErrorKind::Invalid: return http::Response::detail(how.status, std::string(how.prefix) + message);
    case ErrorKind::Internal: break;
  }
  // Prefix and handler status apply just to Invalid and Internal. With status 400 and no
  // internal_status, a bug also answers 400; the log entry and its trace are what set it apart.
  const std::string text = std::string(how.prefix) + message;
  errors_log().log(logging::Level::Error, "Unexpected error: " + text, {}, logging::exception_trace(e));
  return http::Response::detail(how.internal_status.value_or(how.status), text);
}

std::optional<http::Response> answer_failure(const std::exception_ptr& e, const FailureAnswer& how) {
  if (!how.answers_others) {
    const ErrorKind kind = error_kind(e);
    if (kind == ErrorKind::Invalid || kind == ErrorKind::Internal) return std::nullopt;
  }
  return failure_response(e, how);
}

}  // namespace tarnova::api
