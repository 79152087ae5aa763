/*
 * Builds the JSON error answer of a resource call; text that is not valid UTF-8 gets replacement
 * characters instead of making dump throw.
 */
#include "backend/responses.hpp"

namespace platform::backend {

CallResourceResponse resource_error_response(int status, std::string_view text) {
  nlohmann::json body = {{"error", std::string(text)}};
  return CallResourceResponse{status,
                              {{"content-type", "application/json"}},
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

}  // namespace platform::backend
