/*
 * Checks the event scripting layer on its own, with no server or network. One test chains the
 * builder calls of a script and reads the resulting steps back as variant values, so both the
 * order and the payload of each step are compared. The other serializes the events made by the
 * free builder functions and compares them with fixed bytes, which catches a wrong variant, a
 * misplaced id or a changed field number.
 */
#include "testing_store/event_script.hpp"

#include <gtest/gtest.h>

namespace testing::store {
namespace {

TEST(EventScriptTest, StepsKeepTheirOrderAndPayloads) {
  sorvik::v1::QueryRecordsResponse response;
  response.set_next_page_token("p");
  EventScript script;
  // The two sends share operation id 4 but carry different payloads, so a result stored as an
  // error, or the reverse, shows up below.
  script.result(4, response)
      .pause(std::chrono::milliseconds(5))
      .error(4, sorvik_error(4000, "S", "m"))
      .send_raw("ab")
      .close()
      .silence();
  const auto& steps = script.steps();
  // The size must hold before the steps are indexed. std::get then throws if a step has another
  // type, so every access also checks the kind of step.
  ASSERT_EQ(steps.size(), 6u);
  const auto& first = std::get<EventScript::SendEvent>(steps[0]).event;
  EXPECT_EQ(first.operation_result().operation_id(), 4u);
  EXPECT_EQ(first.operation_result().query_records_response().next_page_token(), "p");
  EXPECT_EQ(std::get<EventScript::Pause>(steps[1]).duration.count(), 5);
  const auto& error = std::get<EventScript::SendEvent>(steps[2]).event.operation_error();
  EXPECT_EQ(error.operation_id(), 4u);
  EXPECT_EQ(error.error().code(), 4000u);
  EXPECT_EQ(error.error().symbol(), "S");
  EXPECT_EQ(error.error().message(), "m");
  EXPECT_EQ(std::get<EventScript::SendRaw>(steps[3]).bytes, "ab");
  // close() without an argument must end the stream with an OK status.
  EXPECT_TRUE(std::get<EventScript::EndStream>(steps[4]).status.ok());
  EXPECT_TRUE(std::holds_alternative<EventScript::Silence>(steps[5]));
}

// Each builder sets exactly its own variant and ids; the bytes pin the wire form.
TEST(EventBuildersTest, EncodeTheExpectedVariant) {
  struct Case {
    const char* name;
    sorvik::v1::ServerConnectionEvent event;
    std::string bytes;
  };
  // Lengths are passed explicitly because some encodings contain a zero byte. Built from the bare
  // literal, the two-byte string of the start failure would stop before its zero and hold one
  // byte.
  const Case cases[] = {
      {"started", transaction_started_event(7), std::string("\x0a\x02\x08\x07", 4)},
      {"committed", transaction_committed_event(7), std::string("\x12\x02\x08\x07", 4)},
      {"rolled back", transaction_rolled_back_event(7), std::string("\x1a\x02\x08\x07", 4)},
      {"empty result", empty_operation_result_event(2), std::string("\x2a\x02\x08\x02", 4)},
      {"batch result", operation_result_event(2, sorvik::v1::BatchGetResponse{}),
       std::string("\x2a\x04\x08\x02\x7a\x00", 6)},
      {"finished", operation_finished_event(3), std::string("\x5a\x02\x08\x03", 4)},
      {"error without store error", operation_error_event(3, std::nullopt), std::string("\x62\x02\x08\x03", 4)},
      {"error", operation_error_event(3, sorvik_error(1)), std::string("\x62\x06\x08\x03\x1a\x02\x08\x01", 8)},
      {"start failure without error", transaction_start_failure_event(std::nullopt), std::string("\x6a\x00", 2)},
      {"failure", transaction_failure_event(9, sorvik_error(5008)),
       std::string("\x72\x07\x08\x09\x12\x03\x08\x90\x27", 9)},
      {"expired", transaction_expired_event(9), std::string("\x7a\x02\x08\x09", 4)},
  };
  // The case name goes into the failure text, and EXPECT lets the remaining cases run after a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.event.SerializeAsString(), c.bytes) << c.name;
}

}  // namespace
}  // namespace testing::store
