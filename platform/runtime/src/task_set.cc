/*
 * Turns a stored exception into text: empty for null, what() for standard exceptions, a fixed
 * phrase for anything else.
 */
#include "platform/runtime/task_set.h"

#include <boost/system/system_error.hpp>
#include <stdexcept>

namespace platform::runtime {

std::string describe_exception(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform::runtime
