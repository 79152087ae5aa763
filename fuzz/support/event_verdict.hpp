#pragma once

// The one comparison every target of received events starts with: the driver's decoding of
// the bytes (connection_event.hpp) and the strict decode give the same verdict.

#include <string>

#include "fuzz_input.hpp"
#include <store_client/connection_event.hpp>
#include <store_client/wire_decode.hpp>

namespace fuzz {

inline void check_same_verdict(const std::expected<store_client::ReceivedConnectionEvent, grpc::Status>& received,
                               const std::expected<sorvik::v1::ServerConnectionEvent, grpc::Status>& strict) {
  if (received.has_value() == strict.has_value()) return;
  const std::string what =
      received ? "the driver's decoding accepts what the strict decode refuses: " + strict.error().error_message()
               : "the driver's decoding refuses what the strict decode accepts: " + received.error().error_message();
  invariant_failed(what.c_str());
}

}  // namespace fuzz
