/*
 * Turns the backend's response structs into the plugin protocol's protobuf messages, with one
 * to_protobuf overload per kind of call. A query answer is built target by target: a result
 * becomes an entry of Arrow-encoded frames, a failure becomes an entry with a status and an error
 * text, so one failing target leaves the others intact. Of these overloads, only the health
 * check's can report an error to its caller. The functions share no state.
 */
#include <nlohmann/json.hpp>

#include "backend/arrow_ipc.hpp"
#include "backend/conversion.hpp"

namespace platform::backend {

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusInternalError = 500;
constexpr int kStatusBadGateway = 502;

pluginv2::DataResponse failed(int status, const std::string& text) {
  pluginv2::DataResponse entry;
  entry.set_status(status);
  entry.set_error(text);
  entry.set_format(pluginv2::ARROW);
  return entry;
}

// The status is set last, after every frame has been encoded. A refused frame drops the frames
// already written, so a target answers with all its frames or with none. A target without frames
// still answers 200.
pluginv2::DataResponse encoded(const DataResponse& response) {
  pluginv2::DataResponse entry;
  for (const Frame& frame : response.frames) {
    // Written straight into the answer's own field, so its bytes exist once.
    auto written = encode_arrow_ipc_into(frame, response.ref_id, *entry.add_frames());
    // One frame the host could not read would fail its whole request: fail the target.
    if (!written) return failed(kStatusInternalError, written.error());
  }
  entry.set_status(kStatusOk);
  entry.set_format(pluginv2::ARROW);
  return entry;
}

// Bytes that are not valid UTF-8 become U+FFFD; with nlohmann's default handler dump would throw
// on them.
std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

pluginv2::QueryDataResponse to_protobuf(const QueryDataResponse& response) {
  pluginv2::QueryDataResponse proto;
  auto& entries = *proto.mutable_responses();
  for (const TargetResult& result : response.results) {
    if (result) {
      // The map holds one entry per ref_id, so a later result with the same ref_id replaces the
      // earlier one.
      entries[result->ref_id] = encoded(*result);
    } else {
      const QueryError& error = result.error();
      entries[error.ref_id] = failed(error.client_error ? kStatusBadRequest : kStatusBadGateway, error.error_text);
    }
  }
  return proto;
}

std::expected<pluginv2::CheckHealthResponse, std::string> to_protobuf(const CheckHealthResponse& response) {
  pluginv2::CheckHealthResponse proto;
  switch (response.status) {
    case HealthStatus::unknown: proto.set_status(pluginv2::CheckHealthResponse::UNKNOWN); break;
    case HealthStatus::ok: proto.set_status(pluginv2::CheckHealthResponse::OK); break;
    case HealthStatus::error: proto.set_status(pluginv2::CheckHealthResponse::ERROR); break;
  }
  proto.set_message(response.message);
  // Null details leave the field unset. Anything else that is not an object is refused by its type
  // name: [1] gives "... or null, not array".
  if (response.details.is_object()) {
    proto.set_jsondetails(compact_json(response.details));
  } else if (!response.details.is_null()) {
    return std::unexpected("health check details must be a JSON object or null, not " +
                           std::string(response.details.type_name()));
  }
  return proto;
}

pluginv2::CollectMetricsResponse to_protobuf(const CollectMetricsResponse&) {
  return pluginv2::CollectMetricsResponse();
}

pluginv2::CallResourceResponse to_protobuf(const CallResourceResponse& response) {
  pluginv2::CallResourceResponse proto;
  proto.set_code(response.status);
  auto& headers = *proto.mutable_headers();
  // Values are appended, not overwritten, so pairs sharing a name would end up as several values
  // under one key.
  for (const auto& [name, value] : response.headers) headers[name].add_values(value);
  proto.set_body(response.body);
  return proto;
}

}  // namespace platform::backend
