// Keys and length prefixes of up to ten bytes are valid protobuf, and every way the client
// reads the store's bytes must take them alike: the strict decoding, the driver's decoding
// of received events (an answer kept in place or the event parsed whole), the answer kept
// as bytes and parsed later, and the fast reader of aggregation trees. Eleven bytes are
// refused everywhere with the same text.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/aggregation_tree.hpp"
#include "store_client/connection_event.hpp"
#include "store_client/sorvik_error.hpp"
#include "store_client/wire_decode.hpp"
#include "testing_store/event_script.hpp"
#include "testing_store/wide_wire_form.hpp"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;
using google::protobuf::util::MessageDifferencer;
using testing::store::wide_varint;
using testing::store::wide_wire_form;

constexpr std::uint64_t kOperationId = 7;

// What a decoding path made of some bytes: the message, or the refusal's text.
template <typename Message>
struct Outcome {
  // Set when the bytes were accepted, and refusal then stays empty; when unset, refusal holds the
  // error text.
  std::optional<Message> message;
  std::string refusal;
};

template <typename Message>
void expect_same(const Outcome<Message>& got, const Outcome<Message>& want, const std::string& path) {
  SCOPED_TRACE(path);
  // A fatal assertion leaves only this helper, which is enough to keep the code below from reading
  // a message that is not there.
  ASSERT_EQ(got.message.has_value(), want.message.has_value()) << got.refusal << " / " << want.refusal;
  if (want.message) {
    // Unknown fields are skipped by the protocol; what the generated record keeps of them
    // is no part of the decoded value.
    Message got_fields = *got.message;
    // Discarding works on copies, so a mismatch still prints the messages with the unknown fields
    // they arrived with.
    Message want_fields = *want.message;
    got_fields.DiscardUnknownFields();
    want_fields.DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(got_fields, want_fields))
        << got.message->DebugString() << " / " << want.message->DebugString();
  } else {
    // The whole text must agree, so two paths that refuse the same bytes with different wording
    // fail the test.
    EXPECT_EQ(got.refusal, want.refusal);
  }
}

template <typename Message>
Outcome<Message> strictly_decoded(const std::string& bytes) {
  Message message;
  // The message may be partly filled when decoding fails, so it is dropped and just the text goes
  // out. This decoder's error is plain text, while the event decoders below return a status.
  if (auto decoded = decode_wire_message(bytes, message); !decoded) return {std::nullopt, decoded.error()};
  return {std::move(message), {}};
}

Outcome<v1::ServerConnectionEvent> event_decoded(const std::string& bytes) {
  auto event = decode_server_connection_event(bytes);
  if (!event) return {std::nullopt, event.error().error_message()};
  return {std::move(*event), {}};
}

// The driver's decoding, with a kept answer parsed back into the event.
Outcome<v1::ServerConnectionEvent> received(const std::string& bytes) {
  // The result may hold the query answer as unparsed bytes in records_answer, with the rest of the
  // event already decoded. Parsing it here and putting it back gives an event that can be compared
  // with the strict one.
  auto decoded = decode_received_connection_event(bytes);
  if (!decoded) return {std::nullopt, decoded.error().error_message()};
  v1::ServerConnectionEvent event = std::move(decoded->event);
  if (decoded->records_answer) {
    auto answer = decoded->records_answer->parse();
    // The prefix makes a refusal at this late point differ from the strict decoder's text. The
    // tests with malformed answers therefore pass only if the driver refuses them while decoding
    // the event, before anyone asks for the kept answer.
    if (!answer) return {std::nullopt, "kept answer: " + answer.error().error_message()};
    *event.mutable_operation_result()->mutable_query_records_response() = std::move(*answer);
  }
  return {std::move(event), {}};
}

// The aggregation tree rendered as text, or the refusal; nodes in order.
std::string render(const AggregationTree& tree, const AggregationTree::Run& run) {
  // Results, texts and entries are reached by index through the tree, and the function calls
  // itself for the children of an entry. Two trees give the same string only if names, values,
  // counts and order agree at every depth, so comparing strings stands in for comparing trees.
  std::string text = "[";
  tree.each_result(run, [&](std::uint32_t at) {
    const AggregationTree::Result& result = tree.result(at);
    text += fmt::format("(result '{}' variant={}", result.name, static_cast<int>(result.variant));
    if (result.variant == AggregationTree::Variant::metric) {
      // Presence is printed next to the text, because an absent value and an empty one would
      // otherwise look the same.
      text += fmt::format(" value={}:'{}' contributing={}", result.has_value_json, result.value_json(),
                          result.contributing_count);
      tree.each_text(result.top_values(), [&](std::uint32_t top) {
        text += fmt::format(" top='{}'", tree.text(top).text);
        return true;
      });
    } else if (result.variant == AggregationTree::Variant::bucket) {
      text += fmt::format(" token='{}'", result.next_page_token());
      tree.each_entry(result.entries(), [&](std::uint32_t index) {
        const AggregationTree::Entry& entry = tree.entry(index);
        text += fmt::format(" (entry count={}", entry.document_count);
        tree.each_text(entry.key_json, [&](std::uint32_t key) {
          text += fmt::format(" key='{}'", tree.text(key).text);
          return true;
        });
        // The children are a run of results like the top level, so the same function renders them,
        // brackets included.
        text += " children=" + render(tree, entry.children) + ")";
        return true;
      });
    }
    text += ")";
    return true;
  });
  return text + "]";
}

std::string tree_from_bytes(const std::string& answer) {
  // The fast reader works directly on the answer's bytes, without a generated message in between.
  auto tree = read_aggregation_tree(answer);
  return tree ? render(*tree, tree->top_level()) : "refused: " + tree.error();
}

std::string tree_from_strict_decoding(const std::string& answer) {
  const Outcome<v1::QueryRecordsResponse> decoded = strictly_decoded<v1::QueryRecordsResponse>(answer);
  // The same "refused: " prefix as in tree_from_bytes lets one string comparison cover both
  // outcomes, wording of the refusal included.
  if (!decoded.message) return "refused: " + decoded.refusal;
  const AggregationTree tree = aggregation_tree_of(*decoded.message);
  return render(tree, tree.top_level());
}

// The event as the store writes it (the driver keeps the answer in place), and with an
// unknown field after it (the driver parses the whole event).
std::string event_in_place(const std::string& answer) {
  // Field 5 of the event is the operation result, with the id as field 1 and the answer as field
  // 30 at the very end.
  return lfield(5, vfield(1, kOperationId) + lfield(30, answer));
}
// Field 900 is unknown to the event, so it changes the way the driver decodes but not the value
// that must come out.
std::string event_parsed_whole(const std::string& answer) { return event_in_place(answer) + vfield(900, 1); }

// Every path reads the answer `answer` alike; `want` is what they must all give.
void expect_every_path_reads(const std::string& answer, const Outcome<v1::QueryRecordsResponse>& want,
                             const std::string& name) {
  SCOPED_TRACE(name);
  const Outcome<v1::QueryRecordsResponse> strict = strictly_decoded<v1::QueryRecordsResponse>(answer);
  expect_same(strict, want, "strict decoding");
  // The two tree readers are compared with each other and not with `want`; the strict decoding
  // they are measured against was matched with `want` just above.
  EXPECT_EQ(tree_from_bytes(answer), tree_from_strict_decoding(answer)) << "aggregation reader";

  for (const std::string& event : {event_in_place(answer), event_parsed_whole(answer)}) {
    Outcome<v1::ServerConnectionEvent> expected_event;
    // For an accepted answer, the expected event is put together from `want` and the id that
    // event_in_place writes.
    if (want.message) {
      expected_event.message.emplace();
      v1::OperationResult* result = expected_event.message->mutable_operation_result();
      result->set_operation_id(kOperationId);
      *result->mutable_query_records_response() = *want.message;
    } else {
      // Inside an event the refusal also names the enclosing fields, so the text of `want` does
      // not fit. It is taken from the strict decoder, and the next line makes sure that there was
      // a refusal at all; the driver's decoding then has to repeat it word for word.
      expected_event.refusal = event_decoded(event).refusal;
      EXPECT_FALSE(expected_event.refusal.empty());
    }
    // Only the form with the extra field is longer than the plain one, so the size tells which of
    // the two this round is checking.
    const std::string form = event.size() > event_in_place(answer).size() ? "event parsed whole" : "event in place";
    expect_same(event_decoded(event), expected_event, form + ", strict decoding");
    expect_same(received(event), expected_event, form + ", driver's decoding");
  }
}

v1::QueryRecordsResponse metric_answer() {
  // Buckets are nested two deep, with a metric at the bottom, so prefixes of every width occur at
  // each step of the recursion. The hit and the page token are fields an aggregation reader has to
  // step over correctly. Key and value texts are JSON, which is why the strings carry their own
  // quotes.
  v1::QueryRecordsResponse answer;
  auto* matched = answer.add_aggregation_results();
  matched->set_name("matched");
  matched->mutable_metric()->set_value_json("3");
  auto* series = answer.add_aggregation_results();
  series->set_name("series");
  auto* entry = series->mutable_bucket()->add_entries();
  entry->add_key_json("\"s1\"");
  entry->set_document_count(3);
  auto* time = entry->add_children();
  time->set_name("time");
  auto* bucket = time->mutable_bucket()->add_entries();
  bucket->add_key_json("1000");
  bucket->set_document_count(3);
  auto* value = bucket->add_children();
  value->set_name("double");
  value->mutable_metric()->set_value_json("1.5");
  value->mutable_metric()->set_contributing_count(3);
  value->mutable_metric()->add_top_values()->set_value_json("\"h\"");
  answer.add_hits()->mutable_address()->set_path("metrics/1");
  answer.set_next_page_token("next");
  return answer;
}

TEST(WidePrefixesTest, AnswersReadAlikeOnEveryPath) {
  v1::QueryRecordsResponse one_empty_result;
  one_empty_result.add_aggregation_results();
  struct Case {
    std::string name;
    std::string answer;
    v1::QueryRecordsResponse holds;
  };
  // 0xaa is 0x2a (field 5, length-delimited) with the continuation bit set; the four 0x80 bytes
  // and the closing 0x00 add only zero bits, so the key is still 0x2a. The last byte is the
  // length, 0. In the second case the key is short and the length 0 is stretched in the same way.
  std::vector<Case> cases{
      {"a result whose key takes six bytes", bytes({0xaa, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}), one_empty_result},
      {"a result whose length takes six bytes", bytes({0x2a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), one_empty_result},
  };
  // Ten bytes of seven bits are the most a 64-bit varint may use, so the loop ends at the widest
  // legal prefix.
  for (int width = 1; width <= 10; ++width) {
    cases.push_back({fmt::format("metric answer, prefixes of {} bytes", width), wide_wire_form(metric_answer(), width),
                     metric_answer()});
  }
  for (const Case& c : cases) expect_every_path_reads(c.answer, {c.holds, {}}, c.name);
}

TEST(WidePrefixesTest, TheEventWithAWideKeyInItsAnswerIsRead) {
  // 0x2a 0x0c opens the operation result with 12 bytes: the id (0x08 0x07), then the answer's key
  // 30 * 8 + 2 = 242 as 0xf2 0x01 and its length 7. The remaining seven bytes are an empty
  // aggregation result whose key takes six bytes. That makes 2 + 3 + 7 = 12.
  const std::string event = bytes({0x2a, 0x0c, 0x08, 0x07, 0xf2, 0x01, 0x07, 0xaa, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00});
  v1::ServerConnectionEvent want;
  want.mutable_operation_result()->set_operation_id(7);
  want.mutable_operation_result()->mutable_query_records_response()->add_aggregation_results();
  // The second form adds an unknown field after the same bytes, which sends the driver down its
  // other route.
  for (const std::string& form : {event, event + vfield(900, 1)}) {
    expect_same(event_decoded(form), {want, {}}, "strict decoding");
    expect_same(received(form), {want, {}}, "driver's decoding");
  }
}

TEST(WidePrefixesTest, ElevenByteKeysAndLengthsAreRefusedAlike) {
  // Field 5 is used in both inputs. Here the key is stretched and a normal length of 0 follows; in
  // the next one the key is normal and the length is stretched.
  const std::string eleven_byte_key = wide_varint(0x2a, 11) + varint(0);
  const std::string eleven_byte_length = key(5, 2) + wide_varint(0, 11);
  // Eleven bytes plus one ordinary byte: this confirms that the helper really wrote the width
  // under test.
  ASSERT_EQ(eleven_byte_key.size(), 12u);
  ASSERT_EQ(eleven_byte_length.size(), 12u);
  const Outcome<v1::QueryRecordsResponse> refused_key{
      std::nullopt, "Sorvik message decode failed: malformed or truncated varint in key"};
  // The key had already been read when the length failed, so this text names the field. With a bad
  // key there is no field to name yet, as the text above shows.
  const Outcome<v1::QueryRecordsResponse> refused_length{
      std::nullopt, "Sorvik message decode failed: QueryRecordsResponse.aggregation_results: buffer underflow"};
  expect_every_path_reads(eleven_byte_key, refused_key, "eleven-byte key");
  expect_every_path_reads(eleven_byte_length, refused_length, "eleven-byte length");
  // Ten bytes are the most a varint may take, whatever it holds.
  v1::QueryRecordsResponse one_empty_result;
  one_empty_result.add_aggregation_results();
  expect_every_path_reads(wide_varint(0x2a, 10) + wide_varint(0, 10), {one_empty_result, {}},
                          "ten-byte key and length");
}

TEST(WidePrefixesTest, OtherEventsReadAlikeOnBothDecodings) {
  v1::BatchGetResponse batch;
  v1::BatchGetOutcome* outcome = batch.add_outcomes();
  outcome->set_index(3);
  outcome->mutable_address()->set_path("logs/1");
  outcome->mutable_object()->set_bytes("{\"body\":1}");
  outcome->mutable_object()->mutable_head()->mutable_present_object()->set_version(9);
  v1::SorvikError error;
  error.set_code(4000);
  error.set_message("busy");
  // None of these carries a query answer, so the driver has nothing to keep as bytes and has to
  // agree with the strict decoder on the event itself.
  const std::vector<v1::ServerConnectionEvent> events{
      testing::store::operation_result_event(kOperationId, batch),
      testing::store::operation_error_event(kOperationId, error),
      testing::store::operation_finished_event(kOperationId),
      testing::store::transaction_failure_event(12, error),
  };
  for (const v1::ServerConnectionEvent& event : events) {
    // Five bytes hold 35 bits, enough for any 32-bit key or length; six is the first width that a
    // reader made for 32-bit prefixes would stumble over.
    for (int width = 6; width <= 10; ++width) {
      const std::string wire = wide_wire_form(event, width);
      const std::string name = fmt::format("{} with prefixes of {} bytes", event.ShortDebugString(), width);
      expect_same(event_decoded(wire), {event, {}}, name + ", strict decoding");
      expect_same(received(wire), {event, {}}, name + ", driver's decoding");
    }
  }
}

TEST(WidePrefixesTest, UnknownFieldsWithWidePrefixesAreSkipped) {
  // The key of field 900 is 7200 and needs two bytes; here it takes seven.
  const std::string wide_key = wide_varint((900 << 3) | 0, 7) + varint(1);
  // The length 3 is written in eight bytes. A reader that lost track of the prefix's width would
  // go on in the middle of "abc".
  const std::string wide_length = key(901, 2) + wide_varint(3, 8) + "abc";
  // Wire type 3 opens group 902 and type 4 closes it. The field inside has a nine-byte key, so
  // skipping a group must also read the keys within it at any width.
  const std::string group_with_wide_keys =
      wide_varint((902 << 3) | 3, 6) + wide_varint((1 << 3) | 0, 9) + varint(5) + wide_varint((902 << 3) | 4, 6);
  v1::ServerConnectionEvent want = testing::store::operation_finished_event(kOperationId);
  for (const std::string& unknown : {wide_key, wide_length, group_with_wide_keys}) {
    // The unknown field is placed twice, inside the finished message and after it, because each
    // level skips unknown fields on its own.
    const std::string wire = lfield(11, vfield(1, kOperationId) + unknown) + unknown;
    expect_same(event_decoded(wire), {want, {}}, "strict decoding");
    expect_same(received(wire), {want, {}}, "driver's decoding");
  }
}

TEST(WidePrefixesTest, OtherAnswersOfTheStoreReadAlike) {
  v1::AccessToken token;
  token.set_access_token("tok");
  token.set_token_type("Bearer");
  token.set_expires_in_seconds(3600);
  v1::SorvikError error;
  error.set_code(1005);
  error.set_symbol("NOT_FOUND");
  error.add_details()->mutable_error_resource()->set_path("transaction");
  for (int width = 6; width <= 10; ++width) {
    SCOPED_TRACE(width);
    // These answers reach the client outside the event stream: the token as a plain message, and
    // the error below as the details of a status.
    auto decoded_token = decode_access_token(wide_wire_form(token, width));
    ASSERT_TRUE(decoded_token) << decoded_token.error().error_message();
    // The input holds known fields only, so the messages are compared without discarding anything
    // first.
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded_token, token));
    auto decoded_error =
        decode_sorvik_error(grpc::Status(grpc::StatusCode::NOT_FOUND, "x", wide_wire_form(error, width)));
    ASSERT_TRUE(decoded_error);
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded_error, error));
  }
}

}  // namespace
}  // namespace store_client
