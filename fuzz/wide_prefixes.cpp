// The store client's decodings of events whose keys and length prefixes take more bytes
// than their shortest form, as the protocol allows up to ten. The input's first byte picks
// the width (1 to 10); the rest, when it decodes as an event, is that event written again
// with every key and length in that width. The strict decoding, the driver's decoding
// (its records answer parsed back in) and the fast aggregation reader must all take it
// and hold exactly what the event holds. Any input, widened or not, gets the same verdict
// and text from the strict walk alone as from the whole decoding.

#include <string>

#include "fuzz_input.hpp"
#include <store_client/aggregation_tree.hpp>
#include <store_client/connection_event.hpp>
#include <store_client/wire_decode.hpp>
#include <testing_store/wide_wire_form.hpp>

namespace v1 = sorvik::v1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int width = 1 + data[0] % 10;
  const std::string_view bytes = fuzz::bytes_of(data + 1, size - 1);
  auto event = store_client::decode_server_connection_event(bytes);
  // The walk alone decides: the generated parse behind it never refuses what it accepts.
  auto walked = store_client::validate_wire_message(*v1::ServerConnectionEvent::descriptor(), bytes);
  FUZZ_CHECK(walked.has_value() == event.has_value());
  if (!event) {
    FUZZ_CHECK(walked.error() == event.error().error_message());
    return 0;
  }
  event->DiscardUnknownFields();  // the wide form is written from the known fields only
  const std::string shortest = event->SerializeAsString();
  const std::string wide = testing::store::wide_wire_form(*event, width);

  auto strict = store_client::decode_server_connection_event(wide);
  FUZZ_CHECK(strict.has_value());
  FUZZ_CHECK(strict->SerializeAsString() == shortest);

  auto received = store_client::decode_received_connection_event(wide);
  FUZZ_CHECK(received.has_value());
  v1::ServerConnectionEvent rebuilt = received->event;
  if (received->records_answer) {
    auto answer = received->records_answer->parse();
    FUZZ_CHECK(answer.has_value());
    *rebuilt.mutable_operation_result()->mutable_query_records_response() = std::move(*answer);
  }
  FUZZ_CHECK(rebuilt.SerializeAsString() == shortest);

  if (event->operation_result().has_query_records_response()) {
    const auto& answer = event->operation_result().query_records_response();
    auto tree = store_client::read_aggregation_tree(testing::store::wide_wire_form(answer, width));
    FUZZ_CHECK(tree.has_value());
    FUZZ_CHECK(tree->top_level().size == static_cast<std::uint32_t>(answer.aggregation_results_size()));
  }
  return 0;
}
