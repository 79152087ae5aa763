// The store client's wire decoding of what the store sends: the events of the connection
// stream and the answer of the credential exchange. A message the decoder accepts must
// survive being encoded and decoded again, and encode to the same bytes the second time.
// (Bytes, not MessageDifferencer: a float field holding NaN never equals itself there.)

#include <string>

#include <store_client/wire_decode.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  if (auto event = store_client::decode_server_connection_event(bytes)) {
    const std::string again = event->SerializeAsString();
    auto reread = store_client::decode_server_connection_event(again);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(reread->SerializeAsString() == again);
  }
  (void)store_client::decode_access_token(bytes);
  return 0;
}
