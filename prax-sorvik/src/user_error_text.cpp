/*
 * Gives users a native query failure's own display text, or one fixed sentence for other errors.
 */
#include <string>

#include "prax_sorvik/error.hpp"

namespace prax::sorvik {

std::string user_error_text(const Error& error) {
  if (const NativeQueryFailure* failure = error.native_query_failure()) return failure->display();
  return "connection or query processing failed";
}

}  // namespace prax::sorvik
