#pragma once

// What the plugin's handlers answer, as typed records; the framework encodes them for the
// host.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/frame.hpp"

namespace platform::backend {

// A target's frames. The framework encodes each frame for the host; a frame that cannot be
// encoded fails this target alone (status 500 with the encoder's text).
struct DataResponse {
  std::string ref_id;
  std::vector<Frame> frames;
};

// One failed target. The host shows `error_text` alone; the target answers status 502, or
// 400 when `client_error` marks a fault of the request itself.
struct QueryError {
  std::string ref_id;
  std::string error_text;
  bool client_error = false;
};

// A failed target is a value, never a failed call.
using TargetResult = std::expected<DataResponse, QueryError>;

// One result per target. The host keys results by ref id: when two results share one, the
// later replaces the earlier.
struct QueryDataResponse {
  std::vector<TargetResult> results;
};

enum class HealthStatus { unknown, ok, error };

struct CheckHealthResponse {
  HealthStatus status = HealthStatus::unknown;
  std::string message;
  // JSON null (no details) or a JSON object; the host refuses any other details.
  nlohmann::json details;
};

// The plugin's own metrics; this framework carries none, so the answer has no payload.
struct CollectMetricsResponse {};

// Header name and value, in the order they are sent; a name given several times sends
// each of its values in that order.
using ResourceResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// A complete resource answer: the whole body goes to the host in one message.
struct CallResourceResponse {
  int status = 200;
  ResourceResponseHeaders headers;
  std::string body;
};

// A failed resource call as the host's resource support writes it: `status`, the header
// "content-type" "application/json" and the body {"error":text}.
CallResourceResponse resource_error_response(int status, std::string_view text);

}  // namespace platform::backend
