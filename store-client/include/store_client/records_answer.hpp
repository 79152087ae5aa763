#pragma once

// A records-query answer as it came off the wire. The connection driver checks every
// received event with the strict walk, but leaves a `QueryRecordsResponse` result as its
// bytes: a metric answer of a few megabytes is hundreds of thousands of small messages, and
// building them costs several times what reading the bytes straight into series does
// (read_aggregation_tree). Callers that want the generated message ask for it with parse().

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"

namespace store_client {

class QueryRecordsAnswer {
 public:
  // The answer held by `bytes` in [offset, offset + size). `bytes` is usually the whole
  // received event, taken over so nothing is copied; the run must have passed the strict walk.
  QueryRecordsAnswer(std::string bytes, std::size_t offset, std::size_t size)
      : bytes_(std::move(bytes)), offset_(offset), size_(size) {}

  // The checked bytes of one `QueryRecordsResponse`.
  std::string_view bytes() const { return std::string_view(bytes_).substr(offset_, size_); }

  // The generated message of the bytes. Checked bytes always parse; should they not, the
  // failure is Internal "Sorvik message decode failed: malformed QueryRecordsResponse",
  // as decoding them afresh would say.
  std::expected<sorvik::v1::QueryRecordsResponse, grpc::Status> parse() const;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace store_client
