/*
 * Rethrows the stored exception to reach its message, with fixed texts for null and non-standard
 * types.
 */
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

std::string error_text(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace tarnova
