// The store client's wire decoding of what the store sends: the events of the connection
// stream and the answer of the credential exchange. A message the decoder accepts must
// survive being encoded and decoded again, and encode to the same bytes the second time.
// (Bytes, not MessageDifferencer: a float field holding NaN never equals itself there.)
// The driver's own decoding, which keeps a records answer as its bytes, must accept and
// refuse exactly the same messages, with the same texts, and hold the same content.

#include <string>

#include "event_verdict.hpp"
#include "fuzz_input.hpp"
#include "wire_mutator.hpp"
#include <store_client/connection_event.hpp>
#include <store_client/wire_decode.hpp>

FUZZ_WIRE_MUTATOR()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto event = store_client::decode_server_connection_event(bytes);
  auto received = store_client::decode_received_connection_event(std::string(bytes));
  fuzz::check_same_verdict(received, event);
  if (!event) {
    FUZZ_CHECK(received.error().error_message() == event.error().error_message());
    FUZZ_CHECK(received.error().error_code() == event.error().error_code());
  } else {
    const std::string again = event->SerializeAsString();
    auto reread = store_client::decode_server_connection_event(again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->SerializeAsString() == again);

    // The kept answer put back into its event is the event the generated parse built.
    sorvik::v1::ServerConnectionEvent rebuilt = received->event;
    if (received->records_answer) {
      auto answer = received->records_answer->parse();
      FUZZ_CHECK(answer.has_value());
      *rebuilt.mutable_operation_result()->mutable_query_records_response() = std::move(*answer);
    }
    FUZZ_CHECK(rebuilt.SerializeAsString() == again);
  }
  (void)store_client::decode_access_token(bytes);
  return 0;
}
