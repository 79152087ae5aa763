#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter_test_support.hpp"
#include "prax_sorvik/record_retrieval.hpp"
#include <runtime/time_limit.hpp>

namespace prax::sorvik::test {
namespace {

namespace v1 = ::sorvik::v1;
using testing::store::ConnectionStream;
using testing::store::EventScript;

// The path also serves as the record's ID in the default payloads, so one number ties together a
// hit, its BatchGet item and the decoded row.
std::string path_of(std::size_t i) { return "logs/" + std::to_string(i); }

// Tenant and bucket must be the ones fetch_signal_records accepts for the fixture's client: a hit
// in bucket-b is refused in one of the tests below.
v1::ObjectAddress address_of(std::size_t i) {
  v1::ObjectAddress address;
  address.set_tenant("tenant-a");
  address.set_bucket("bucket-a");
  address.set_path(path_of(i));
  return address;
}

// A stored log whose record_id is `id`, padded through body_text to `size` bytes if given.
std::string log_payload(const std::string& id, std::size_t size = 0) {
  nlohmann::ordered_json log{{"schema_version", 1},
                             {"signal", "log"},
                             {"record_id", id},
                             {"collector_id", "c"},
                             {"timestamp_ms", 1},
                             {"timestamp_ns", "1"},
                             {"observed_timestamp_ns", "1"},
                             {"severity_number", 9},
                             {"severity_text", "INFO"},
                             {"body_text", ""},
                             {"body", nullptr},
                             {"trace_id", ""},
                             {"span_id", ""},
                             {"flags", 0},
                             {"resource", nlohmann::ordered_json::object()},
                             {"scope", nlohmann::ordered_json::object()},
                             {"attributes", nlohmann::ordered_json::object()},
                             {"dropped_attributes_count", 0},
                             {"event_name", ""}};
  std::string text = log.dump();
  if (size > text.size()) {
    log["body_text"] = std::string(size - text.size(), 'x');
    text = log.dump();
  }
  return text;
}

std::vector<SelectedRecord> selection(std::size_t count) {
  std::vector<SelectedRecord> records;
  // Versions start at 1 because a hit with version 0 is refused. They also differ from record to
  // record, so a version taken from the wrong record shows up.
  for (std::size_t i = 0; i < count; ++i) records.push_back(SelectedRecord{address_of(i), i + 1});
  return records;
}

// The answer a sound store gives for `chunk`, in the chunk's order.
v1::BatchGetResponse sound_answer(std::span<const SelectedRecord> chunk) {
  v1::BatchGetResponse answer;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    auto* outcome = answer.add_outcomes();
    // The index is the record's position in the chunk. It is what links an outcome to its request
    // once the outcomes are reordered.
    outcome->set_index(static_cast<std::uint32_t>(i));
    *outcome->mutable_address() = chunk[i].address;
    auto* object = outcome->mutable_object();
    object->mutable_head()->mutable_present_object()->set_version(chunk[i].version);
    // The payload names its own path, which lets the order test see which record each payload came
    // from.
    object->set_bytes("payload of " + chunk[i].address.path());
  }
  return answer;
}

// ---- verify_batch_get -----------------------------------------------------------------------

struct VerifyCase {
  const char* name;
  // Applied to an answer that is otherwise sound, so the expected error can come only from this
  // change.
  std::function<void(v1::BatchGetResponse&)> change;
  const char* error;  // nullptr: accepted
};

const char* const kMissingHead =
    "selected telemetry record is missing, deleted or has no present head; retry the query";
const char* const kChanged = "selected telemetry record changed after index query; retry the query";

class VerifyBatchGetTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyBatchGetTest, ChecksEachOutcomeInOrder) {
  // Three records leave a sound neighbour on each side of the outcome that most cases spoil.
  const auto chunk = selection(3);
  v1::BatchGetResponse answer = sound_answer(chunk);
  GetParam().change(answer);
  auto payloads = verify_batch_get(answer, chunk);
  if (GetParam().error) {
    ASSERT_FALSE(payloads);
    EXPECT_EQ(payloads.error().message(), GetParam().error);
  } else {
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(payloads) << payloads.error().message();
  }
}

// Needs at least two outcomes. In a sound answer this one has index 1, path logs/1 and version 2.
v1::BatchGetOutcome& second(v1::BatchGetResponse& a) { return *a.mutable_outcomes(1); }

INSTANTIATE_TEST_SUITE_P(
    Checks, VerifyBatchGetTest,
    ::testing::Values(
        VerifyCase{"Sound", [](auto&) {}, nullptr},
        VerifyCase{"TooFewOutcomes", [](auto& a) { a.mutable_outcomes()->RemoveLast(); },
                   "incomplete BatchGet response"},
        VerifyCase{"TooManyOutcomes", [](auto& a) { *a.add_outcomes() = a.outcomes(0); },
                   "incomplete BatchGet response"},
        VerifyCase{"IndexOutOfRange", [](auto& a) { second(a).set_index(3); }, "invalid BatchGet result identity"},
        VerifyCase{"IndexRepeated", [](auto& a) { second(a).set_index(0); }, "invalid BatchGet result identity"},
        VerifyCase{"IdentityBeforeAddress",
                   [](auto& a) {
                     second(a).set_index(7);
                     second(a).mutable_address()->set_path("other");
                   },
                   "invalid BatchGet result identity"},
        VerifyCase{"OtherPath", [](auto& a) { second(a).mutable_address()->set_path("logs/9"); },
                   "BatchGet returned a different selected record"},
        VerifyCase{"OtherTenant", [](auto& a) { second(a).mutable_address()->set_tenant("t"); },
                   "BatchGet returned a different selected record"},
        VerifyCase{"NoAddress", [](auto& a) { second(a).clear_address(); },
                   "BatchGet returned a different selected record"},
        VerifyCase{"AddressBeforeOutcome",
                   [](auto& a) {
                     second(a).mutable_address()->set_bucket("b");
                     second(a).mutable_failure();
                   },
                   "BatchGet returned a different selected record"},
        VerifyCase{"ReadFailure", [](auto& a) { second(a).mutable_failure(); },
                   "Sorvik could not read a selected telemetry record"},
        VerifyCase{"NoOutcome", [](auto& a) { second(a).clear_outcome(); },
                   "Sorvik could not read a selected telemetry record"},
        VerifyCase{"NoHead", [](auto& a) { second(a).mutable_object()->clear_head(); }, kMissingHead},
        VerifyCase{"HeadWithoutState", [](auto& a) { second(a).mutable_object()->mutable_head()->Clear(); },
                   kMissingHead},
        VerifyCase{"Deleted", [](auto& a) { second(a).mutable_object()->mutable_head()->mutable_deleted_object(); },
                   kMissingHead},
        VerifyCase{"EmptyHeadState",
                   [](auto& a) { second(a).mutable_object()->mutable_head()->mutable_empty_head_state(); },
                   kMissingHead},
        VerifyCase{
            "VersionAbove",
            [](auto& a) { second(a).mutable_object()->mutable_head()->mutable_present_object()->set_version(3); },
            kChanged},
        VerifyCase{"VersionBeforeSize",
                   [](auto& a) {
                     second(a).mutable_object()->mutable_head()->mutable_present_object()->set_version(0);
                     second(a).mutable_object()->clear_bytes();
                   },
                   kChanged},
        VerifyCase{"EmptyPayload", [](auto& a) { second(a).mutable_object()->clear_bytes(); },
                   "invalid telemetry record size"},
        VerifyCase{"PayloadAtTheLimit",
                   [](auto& a) { second(a).mutable_object()->set_bytes(std::string(262'144, 'a')); }, nullptr},
        VerifyCase{"PayloadAboveTheLimit",
                   [](auto& a) { second(a).mutable_object()->set_bytes(std::string(262'145, 'a')); },
                   "invalid telemetry record size"}),
    [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(VerifyBatchGetOrderTest, PayloadsFollowTheRequestWhateverTheAnswersOrder) {
  const auto chunk = selection(4);
  v1::BatchGetResponse answer = sound_answer(chunk);
  // Only the list is reversed; each outcome keeps its index. The one for logs/3 now comes first
  // but must still end up last in the payloads.
  std::reverse(answer.mutable_outcomes()->begin(), answer.mutable_outcomes()->end());
  auto payloads = verify_batch_get(answer, chunk);
  ASSERT_TRUE(payloads);
  EXPECT_EQ(*payloads, (std::vector<std::string>{"payload of logs/0", "payload of logs/1", "payload of logs/2",
                                                 "payload of logs/3"}));
}

TEST(BatchGetRequestTest, OneItemPerRecordWithAddressAndVersionOnly) {
  const auto chunk = selection(2);
  const v1::BatchGetRequest request = batch_get_request(chunk);
  ASSERT_EQ(request.items_size(), 2);
  EXPECT_EQ(request.items(1).address().path(), "logs/1");
  EXPECT_EQ(request.items(1).version(), 2u);
  // Tests presence and not value, because an optional field set explicitly to its default would
  // look unset if only its value were read.
  EXPECT_FALSE(request.items(1).has_field_3());
  EXPECT_FALSE(request.has_field_2());
}

// ---- fetch_signal_records against the test store ---------------------------------------------

v1::QueryRecordsResponse index_answer(std::size_t hits, std::string next_page_token = {}) {
  v1::QueryRecordsResponse answer;
  for (std::size_t i = 0; i < hits; ++i) {
    auto* hit = answer.add_hits();
    *hit->mutable_address() = address_of(i);
    hit->set_object_version(i + 1);
  }
  answer.set_next_page_token(std::move(next_page_token));
  return answer;
}

class FetchSignalRecordsTest : public StoreFixture {
 protected:
  // The store answers the index query with `index` and every BatchGet soundly, listing the
  // outcomes in reverse; `batch_plan` may instead fail the n-th BatchGet's stream.
  void serve(v1::QueryRecordsResponse index, std::function<bool(std::size_t)> fail_batch = nullptr) {
    auto payloads = payloads_of(index);
    server_->on_operation([this, index, fail_batch, payloads](ConnectionStream, const v1::OperationRequest& request) {
      const std::uint64_t id = request.operation_id();
      if (request.has_query_records()) return std::move(EventScript().result(id, index).finished(id));
      const std::size_t n = batches_.add(request.batch_get());
      note_change();
      if (fail_batch && fail_batch(n)) {
        return std::move(EventScript().fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")));
      }
      return std::move(EventScript().result(id, payload_answer(request.batch_get(), *payloads)).finished(id));
    });
  }

  using Payloads = std::map<std::string, std::string>;

  // payload_'s bytes for every hit of `index`, made here on the test thread, so that the
  // store's handler, on gRPC's threads, only copies them. ThreadSanitizer remembers a bounded
  // history of accesses per thread: building the payloads there (JSON text, up to 32 MiB)
  // pushed out the stack of gRPC's own write to a call's callback tag, made when the call
  // was set up, and the suppression that names that write could no longer match it.
  std::shared_ptr<const Payloads> payloads_of(const v1::QueryRecordsResponse& index) const {
    auto payloads = std::make_shared<Payloads>();
    for (const auto& hit : index.hits()) payloads->try_emplace(hit.address().path(), payload_(hit.address().path()));
    return payloads;
  }

  // A sound answer to `request` carrying payload_'s bytes (from `payloads` where they are
  // made already), its outcomes listed in reverse.
  v1::BatchGetResponse payload_answer(const v1::BatchGetRequest& request, const Payloads& payloads) const {
    v1::BatchGetResponse answer;
    const auto& items = request.items();
    for (int i = items.size() - 1; i >= 0; --i) {
      auto* outcome = answer.add_outcomes();
      outcome->set_index(static_cast<std::uint32_t>(i));
      *outcome->mutable_address() = items[i].address();
      auto* object = outcome->mutable_object();
      object->mutable_head()->mutable_present_object()->set_version(items[i].version());
      const std::string& path = items[i].address().path();
      const auto made = payloads.find(path);
      object->set_bytes(made != payloads.end() ? made->second : payload_(path));
    }
    return answer;
  }

  // The store answers the index query with `index` and the first `answered` BatchGets
  // soundly; it never answers any later one.
  void serve_then_fall_silent(v1::QueryRecordsResponse index, int answered) {
    auto batches = std::make_shared<std::atomic<int>>(0);
    auto payloads = payloads_of(index);
    server_->on_operation(
        [this, index, answered, batches, payloads](ConnectionStream, const v1::OperationRequest& request) {
          const std::uint64_t id = request.operation_id();
          if (request.has_query_records()) return std::move(EventScript().result(id, index).finished(id));
          if ((*batches)++ >= answered) return std::move(EventScript().silence());
          return std::move(EventScript().result(id, payload_answer(request.batch_get(), *payloads)).finished(id));
        });
  }

  // Fetches up to `limit` logs and abandons the fetch once the store has seen `operations`
  // operations: the fetch yields nothing, and its connection is no longer cached.
  void expect_abandoned_fetch_evicts(std::uint32_t limit, std::size_t operations) {
    auto& client = make_client();
    // The references in the condition stay valid because run_test returns only after the run is
    // over.
    auto outer = run_test(
        abandon_when(fetch_signal_records<StoredLog>(client, v1::NativeQuery{}, "log", std::string(), limit, false),
                     [&] { return server_->operation_count() == operations; }));
    EXPECT_FALSE(outer);
    // Checked again after the run: giving up must not have caused another attempt.
    EXPECT_EQ(server_->operation_count(), operations);
    EXPECT_EQ(cached(client), nullptr);
  }

  // 32 MiB through the test store takes a while under sanitizers: a generous deadline.
  Result<SignalRecords<StoredLog>> fetch(bool complete_trace = false, std::uint32_t limit = 1000) {
    return fetch_with(make_client(), complete_trace, limit);
  }
  Result<SignalRecords<StoredLog>> fetch_with(const DatasourceClient& client, bool complete_trace = false,
                                              std::uint32_t limit = 1000) {
    return run_test(
        fetch_signal_records<StoredLog>(client, v1::NativeQuery{}, "log", std::string(), limit, complete_trace), 60s);
  }

  // The data source's connection, opened and cached before a fetch. Held by the test, it
  // outlives a read-ahead that the fetch abandons, so that read-ahead's request still
  // reaches the store once the fetch has returned.
  std::shared_ptr<store_client::SorvikConnection> hold_connection(DatasourceClient& client) {
    auto connection = run_test(get_store_connection(client));
    EXPECT_TRUE(connection);
    return connection ? *connection : nullptr;
  }

  // The sizes of the BatchGets the store has received so far.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches_.all()) sizes.push_back(static_cast<std::size_t>(batch.items_size()));
    return sizes;
  }
  // The same, once there are `count` of them.
  std::vector<std::size_t> batch_sizes_once(std::size_t count) {
    EXPECT_TRUE(run_test(eventually([&] { return batch_sizes().size() >= count; })));
    return batch_sizes();
  }
  static std::string error_of(const Result<SignalRecords<StoredLog>>& result) {
    return result ? "<rows>" : result.error().message();
  }

  std::function<std::string(const std::string&)> payload_ = [](const std::string& path) { return log_payload(path); };
  KeptRequests<v1::BatchGetRequest> batches_;
};

TEST_F(FetchSignalRecordsTest, ReadsInChunksOfOneHundredAndKeepsHitOrder) {
  serve(index_answer(250, "page-2"));
  auto page = fetch();
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100, 50}));
  const auto batches = batches_.all();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1].items(0).address().path(), path_of(100));
  EXPECT_EQ(batches[1].items(0).version(), 101u);
  ASSERT_EQ(page->rows.size(), 250u);
  for (std::size_t i = 0; i < 250; ++i) EXPECT_EQ(page->rows[i].record_id, path_of(i));
  EXPECT_EQ(page->next_page_token, "page-2");
  EXPECT_EQ(server_->operation_count(), 4u);
}

TEST_F(FetchSignalRecordsTest, NoHitsMeansNoBatchGet) {
  serve(index_answer(0, "more"));
  auto page = fetch();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->rows.empty());
  // The token is passed on even when the page is empty, so a caller can still go on to the next
  // page.
  EXPECT_EQ(page->next_page_token, "more");
  EXPECT_EQ(server_->operation_count(), 1u);
}

TEST_F(FetchSignalRecordsTest, CompleteTraceRefusesAPageWithMoreToCome) {
  // There are no rows here at all, so it is the token, not the row count, that makes the trace
  // incomplete. With three hits and no token the same call succeeds.
  serve(index_answer(0, "more"));
  EXPECT_EQ(error_of(fetch(true)),
            "trace exceeds the requested span limit; increase it up to 1000; partial traces are not displayed");
  serve(index_answer(3));
  auto page = fetch(true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 3u);
}

TEST_F(FetchSignalRecordsTest, BadHitsFailBeforeAnyBatchGet) {
  const struct {
    std::function<void(v1::QueryRecordHit&)> change;
    const char* error;
  } cases[] = {
      {[](auto& hit) { hit.clear_address(); }, "index hit has no address"},
      {[](auto& hit) { hit.mutable_address()->set_bucket("bucket-b"); },
       "index returned an invalid telemetry address or version"},
      {[](auto& hit) { hit.set_object_version(0); }, "index returned an invalid telemetry address or version"},
  };
  for (const auto& c : cases) {
    auto index = index_answer(3);
    c.change(*index.mutable_hits(1));
    serve(index);
    EXPECT_EQ(error_of(fetch()), c.error);
  }
  EXPECT_TRUE(batch_sizes().empty());
}

TEST_F(FetchSignalRecordsTest, EveryChunkHasItsOwnRetry) {
  // The first attempt of each of the two chunks fails transiently.
  serve(index_answer(150), [](std::size_t n) { return n == 0 || n == 2; });
  auto page = fetch();
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->rows.size(), 150u);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 100, 50, 50}));
  EXPECT_EQ(server_->open_count(), 3u);
}

TEST_F(FetchSignalRecordsTest, ChunkFailingTwiceEndsTheCall) {
  serve(index_answer(150), [](std::size_t n) { return n >= 1; });
  auto page = fetch();
  ASSERT_FALSE(page);
  ASSERT_NE(page.error().native_query_failure(), nullptr);
  EXPECT_EQ(user_error_text(page.error()), "RPC Unavailable");
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{100, 50, 50}));
}

TEST_F(FetchSignalRecordsTest, PayloadsUpToTheBudgetAreDecoded) {
  payload_ = [](const std::string& path) { return log_payload(path, kMaxRecordPayloadBytes); };
  // Proves the padding hits the size exactly. Otherwise the total below would not lie on the
  // limit.
  ASSERT_EQ(log_payload("logs/0", kMaxRecordPayloadBytes).size(), kMaxRecordPayloadBytes);
  serve(index_answer(128));  // 128 x 256 KiB = exactly 32 MiB
  auto page = fetch();
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->rows.size(), 128u);
}

TEST_F(FetchSignalRecordsTest, PayloadCrossingTheBudgetIsNotDecoded) {
  // The crossing payload is not even JSON: the budget error proves it was never decoded.
  payload_ = [](const std::string& path) {
    return path == path_of(128) ? std::string("x") : log_payload(path, kMaxRecordPayloadBytes);
  };
  // Records 0 to 127 use up the 32 MiB exactly, so the one byte of record 128 is too much. That
  // record is in the second chunk, which shows that the total runs across chunks and does not
  // restart with each one.
  serve(index_answer(129));
  EXPECT_EQ(error_of(fetch()), "signal response exceeds 32 MiB");
}

TEST_F(FetchSignalRecordsTest, PayloadThatIsNotARecordFailsWithTheReadersError) {
  payload_ = [](const std::string& path) { return path == path_of(1) ? std::string("{}") : log_payload(path); };
  serve(index_answer(3));
  // Compared with what the decoder says about the same text, so the test holds if the wording
  // changes but fails if the fetch alters the error.
  EXPECT_EQ(error_of(fetch()), decode_stored_log("{}").error().message());
}

TEST_F(FetchSignalRecordsTest, NextChunkIsReadWhileThisOneDecodes) {
  // The first chunk holds a payload that is not a record: its reader's error is the answer,
  // and the second chunk was asked for all the same, while the first was being decoded.
  payload_ = [](const std::string& path) { return path == path_of(5) ? std::string("{}") : log_payload(path); };
  serve(index_answer(150));
  auto& client = make_client();
  const auto connection = hold_connection(client);
  EXPECT_EQ(error_of(fetch_with(client)), decode_stored_log("{}").error().message());
  // The refusal does not wait for the read-ahead, whose request may still be on its way.
  EXPECT_EQ(batch_sizes_once(2), (std::vector<std::size_t>{100, 50}));
}

TEST_F(FetchSignalRecordsTest, RefusedChunkDoesNotWaitForTheReadAhead) {
  // The first chunk holds a payload that is not a record; the store holds the second
  // chunk, read ahead while the first decodes, and never answers it. The refusal must come
  // without that answer, the abandoned read-ahead taking its connection with it.
  payload_ = [](const std::string& path) { return path == path_of(5) ? std::string("{}") : log_payload(path); };
  serve_then_fall_silent(index_answer(150), 1);
  auto& client = make_client();
  const auto connection = hold_connection(client);
  // Only a broken fetch waits this long: it would wait for the held chunk.
  auto page =
      run_test(fetch_signal_records<StoredLog>(client, v1::NativeQuery{}, "log", std::string(), 150, false), 20s);
  EXPECT_EQ(error_of(page), decode_stored_log("{}").error().message());
  // The read-ahead was asked for (index query, first chunk, second chunk) and is still held.
  EXPECT_TRUE(run_test(eventually([&] { return server_->operation_count() == 3; })));
  EXPECT_EQ(cached(client), nullptr) << "the abandoned read-ahead evicts its connection";
}

TEST_F(FetchSignalRecordsTest, ThisChunksFaultComesBeforeTheNextChunksFailure) {
  payload_ = [](const std::string& path) { return path == path_of(99) ? std::string("[1]") : log_payload(path); };
  // Record 99 is the last of the first chunk, and every batch after the first fails. Both errors
  // are thus possible, and the one for the earlier records must be returned, whichever happened
  // first.
  serve(index_answer(150), [](std::size_t n) { return n >= 1; });
  EXPECT_EQ(error_of(fetch()), decode_stored_log("[1]").error().message());
}

TEST_F(FetchSignalRecordsTest, IndexQueryFailureIsReturnedUnchanged) {
  // The index query itself is answered with an error. The code 1005 must reach the user text, so
  // the fetch may not wrap or replace the failure.
  server_->on_query_records([](std::uint64_t, const v1::QueryRecordsRequest&) {
    return testing::store::QueryRecordsAnswer(testing::store::sorvik_error(1005));
  });
  EXPECT_EQ(user_error_text(fetch().error()), "RPC Unknown, Sorvik error 1005");
}

TEST_F(FetchSignalRecordsTest, AbandonedBatchGetEvictsItsConnection) {
  // The BatchGet is never answered; abandoned once the store has it.
  serve_then_fall_silent(index_answer(5), 0);
  // Two operations: the index query and the BatchGet that stays open.
  expect_abandoned_fetch_evicts(10, 2);
}

TEST_F(FetchSignalRecordsTest, AbandonedReadAheadEvictsItsConnection) {
  // The first batch is answered and decoding; the second is never answered. Abandoned once
  // the store has seen the read-ahead, as the road's time limit would.
  serve_then_fall_silent(index_answer(150), 1);
  // Three operations: the index query, the answered batch of 100 and the open batch of 50. The
  // third can only be the read-ahead, so waiting for it fixes the moment of abandonment.
  expect_abandoned_fetch_evicts(150, 3);
}

TEST_F(FetchSignalRecordsTest, SpansDecodeThroughTheSameRoad) {
  payload_ = [](const std::string& path) {
    nlohmann::ordered_json span{{"schema_version", 1},
                                {"signal", "span"},
                                {"collector_id", "c"},
                                {"trace_id", "t"},
                                {"span_id", path},
                                {"parent_span_id", ""},
                                {"trace_state", ""},
                                {"name", "n"},
                                {"kind", "server"},
                                {"start_ms", 1},
                                {"end_ms", 2},
                                {"start_ns", "1"},
                                {"end_ns", "2"},
                                {"duration_ns", 1},
                                {"status", nlohmann::ordered_json::object()},
                                {"resource", nlohmann::ordered_json::object()},
                                {"scope", nlohmann::ordered_json::object()},
                                {"attributes", nlohmann::ordered_json::object()},
                                {"events", nlohmann::ordered_json::array()},
                                {"links", nlohmann::ordered_json::array()},
                                {"flags", 0},
                                {"dropped_attributes_count", 0},
                                {"dropped_events_count", 0},
                                {"dropped_links_count", 0}};
    return span.dump();
  };
  serve(index_answer(2));
  auto page =
      run_test(fetch_signal_records<StoredSpan>(make_client(), v1::NativeQuery{}, "span", std::string(), 10, true));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[1].span_id, path_of(1));
}

}  // namespace
}  // namespace prax::sorvik::test
