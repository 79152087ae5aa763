/*
 * Follows a native query from its predicate to its outcome: signal_predicate confines it to one
 * signal, and run_native_query sends it, retries it at most once and reports its start and end as
 * phase events. The query tests run against a test store. A test usually scripts the store, makes
 * a client, runs the query to its end and then compares the result with the store's counters, the
 * kept requests, the cached connection and the recorded telemetry. Time limits are passed to
 * make_client, so they have to be chosen before the client exists.
 */
#include "prax_sorvik/native.hpp"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_test_support.hpp"
#include <runtime/time_limit.hpp>
#include <store_client/sorvik_error.hpp>
#include <store_client/typed_json_query.hpp>
#include <testing_telemetry/test_subscriber.hpp>

namespace prax::sorvik::test {
namespace {

namespace v1 = ::sorvik::v1;
namespace telemetry = platform::telemetry;
using store_client::PredicateOperator;
using testing::store::ConnectionStream;
using testing::store::EventScript;

// Builds an expected equality comparison, to be matched by its serialized bytes. The result of
// field_predicate is read unchecked, so the text must be one it accepts.
v1::PredicateExpression leaf(std::string field, std::string value) {
  return store_client::field_predicate(std::move(field), PredicateOperator::Equality, value)->expression;
}

// ---- signal_predicate -----------------------------------------------------------------------

TEST(SignalPredicateTest, QueryWithoutPredicateGetsTheSignalComparisonAlone) {
  // With nothing to join, the comparison is returned bare and not as a conjunction with one child.
  auto predicate = signal_predicate("log", std::nullopt);
  ASSERT_TRUE(predicate);
  EXPECT_EQ(predicate->SerializeAsString(), leaf("signal", "log").SerializeAsString());
  // Values are held as JSON text, so the quotes are part of the value.
  EXPECT_EQ(predicate->field_predicate().values(0), "\"log\"");
}

// The order is fixed: the signal comes first and the caller's predicate second, unchanged.
TEST(SignalPredicateTest, OwnPredicateFollowsTheSignalComparisonInAConjunction) {
  auto predicate = signal_predicate("span", leaf("name", "GET"));
  ASSERT_TRUE(predicate);
  ASSERT_EQ(predicate->conjunction().children_size(), 2);
  EXPECT_EQ(predicate->conjunction().children(0).SerializeAsString(), leaf("signal", "span").SerializeAsString());
  EXPECT_EQ(predicate->conjunction().children(1).SerializeAsString(), leaf("name", "GET").SerializeAsString());
}

TEST(SignalPredicateTest, JoinIgnoresTheCombinersDepthLimit) {
  // A predicate that is exactly as deep as allowed is still valid, so adding the signal on top
  // must not be what makes it fail.
  auto deep = store_client::field_predicate("a", PredicateOperator::Equality, "x");
  for (std::uint32_t depth = 1; depth < store_client::kMaxPredicateDepth; ++depth) {
    // Each round wraps the previous predicate in a combination with a single child, which adds one
    // level.
    deep = store_client::combine_predicates({std::move(*deep)}, true);
    ASSERT_TRUE(deep);
  }
  // Guards the premise: if a combination with one child added no level, the predicate would stay
  // shallow and the test would prove nothing.
  ASSERT_EQ(deep->depth, store_client::kMaxPredicateDepth);
  auto predicate = signal_predicate("metric", deep->expression);
  ASSERT_TRUE(predicate);
  EXPECT_EQ(predicate->conjunction().children(1).SerializeAsString(), deep->expression.SerializeAsString());
}

// The byte 0xff cannot occur in UTF-8. The failure comes back as an error with the predicate
// builder's own text.
TEST(SignalPredicateTest, SignalTextThatIsNotUtf8FailsWithThePredicateError) {
  auto predicate = signal_predicate("\xff", std::nullopt);
  ASSERT_FALSE(predicate);
  EXPECT_EQ(predicate.error().message(), store_client::display_text(store_client::PredicateError::ScalarEncoding));
}

// ---- Queries against the test store -----------------------------------------------------------

bool is_phase_event(const telemetry::RecordedItem& item) { return item.message == "Prax query phase"; }
// A missing field yields "<missing>", so a comparison fails readably. A field that is present but
// holds no string makes std::get throw.
std::string text_field(const telemetry::RecordedItem& item, std::string_view name) {
  const auto* field = telemetry::find_field(item.fields, name);
  return field ? std::get<std::string>(field->value) : "<missing>";
}

// Adds telemetry and profiling to the store fixture. Profiling is forced on for each test and put
// back in the destructor, since the switch lies outside the fixture and would otherwise stay on
// for later tests.
class NativeQueryTest : public StoreFixture {
 protected:
  NativeQueryTest() {
    profiling::force_profiling_enabled_for_testing(true);
    // Clears what earlier tests in the same process have counted.
    profiling::reset_profiling_counters_for_testing();
  }
  ~NativeQueryTest() override { profiling::reset_profiling_enabled_for_testing(); }

  // (event, outcome) of every phase event recorded so far.
  std::vector<std::pair<std::string, std::string>> phase_events() const {
    // A query that has ended leaves two entries: ("start", "pending") and then "end" with its
    // outcome.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : telemetry_.events()) {
      if (is_phase_event(item)) out.emplace_back(text_field(item, "event"), text_field(item, "outcome"));
    }
    return out;
  }

  // Every QueryRecords operation answered with `response`, its requests kept.
  void answer_queries(v1::QueryRecordsResponse response = {}) {
    // The response is copied into the handler, so the same answer serves any number of operations,
    // a retry included.
    server_->on_query_records([this, response](std::uint64_t, const v1::QueryRecordsRequest& request) {
      requests_.add(request);
      return testing::store::QueryRecordsAnswer(response);
    });
  }

  // Runs one query for the signal "log" with an empty page token and a limit of 1, and waits for
  // its result. Without a scope the query gets a null pointer.
  Result<v1::QueryRecordsResponse> query(DatasourceClient& client, v1::NativeQuery native = {},
                                         const profiling::RequestScope* scope = nullptr) {
    return run_test(run_native_query(client, std::move(native), "log", std::string(), 1, scope));
  }

  // Created with the fixture, so it is listening before a test starts its query and also catches
  // the start event.
  telemetry::TestSubscriber telemetry_;
  KeptRequests<v1::QueryRecordsRequest> requests_;
};

TEST_F(NativeQueryTest, SendsTheConfinedQueryWithTheDataSourcesTenantAndBucket) {
  v1::QueryRecordsResponse response;
  response.set_next_page_token("next");
  answer_queries(response);
  auto& client = make_client();

  v1::NativeQuery native;
  // The sort order and the keyed group are there to show that the rest of the caller's query
  // reaches the store along with the added signal.
  native.add_order_by()->set_field("timestamp_ms");
  *native.mutable_predicate() = leaf("body_text", "disk");
  auto* group = native.add_keyed_groups();
  group->add_inputs()->set_name("open");         // bucket left empty
  group->add_inputs()->set_bucket("elsewhere");  // kept as it is
  // The token contains a zero byte, so its length of 6 is given; built from the bare literal it
  // would end after "tok". Page tokens are bytes and must pass through whole.
  auto answer = run_test(run_native_query(client, native, "log", std::string("tok\0en", 6), 250));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->next_page_token(), "next");

  const auto requests = requests_.all();
  ASSERT_EQ(requests.size(), 1u);
  const v1::QueryRecordsRequest& sent = requests[0];
  EXPECT_EQ(sent.tenant(), "tenant-a");
  EXPECT_EQ(sent.bucket(), "bucket-a");
  EXPECT_EQ(sent.limit(), 250u);
  EXPECT_EQ(sent.page_token(), std::string("tok\0en", 6));
  ASSERT_EQ(sent.query().kind_case(), v1::RecordQuery::kNativeQuery);
  const v1::NativeQuery& query = sent.query().native_query();
  EXPECT_EQ(query.order_by(0).field(), "timestamp_ms");
  // The caller had a predicate of its own, so the sent one is a conjunction of the signal and that
  // predicate.
  ASSERT_EQ(query.predicate().conjunction().children_size(), 2);
  EXPECT_EQ(query.predicate().conjunction().children(0).SerializeAsString(), leaf("signal", "log").SerializeAsString());
  EXPECT_EQ(query.predicate().conjunction().children(1).SerializeAsString(),
            leaf("body_text", "disk").SerializeAsString());
  // The data source's bucket only fills a gap. Overwriting a bucket that was named would make the
  // group read from the wrong place.
  EXPECT_EQ(query.keyed_groups(0).inputs(0).bucket(), "bucket-a");
  EXPECT_EQ(query.keyed_groups(0).inputs(1).bucket(), "elsewhere");
  EXPECT_FALSE(sent.has_field_6() || sent.field_7() || sent.has_field_9() || sent.has_field_11());
}

TEST_F(NativeQueryTest, EmptyPageTokenAndHitLimitOneAreSentAsTheyAre) {
  answer_queries();
  auto& client = make_client();
  ASSERT_TRUE(query(client));
  const auto requests = requests_.all();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].limit(), 1u);
  EXPECT_TRUE(requests[0].page_token().empty());
  EXPECT_EQ(requests[0].query().native_query().predicate().SerializeAsString(),
            leaf("signal", "log").SerializeAsString());
}

// What the store does with one attempt.
struct Attempt {
  // answer sends an empty but valid response. stream_failure ends the whole stream with a gRPC
  // status, operation_error fails this one operation, and empty_result finishes the operation with
  // a result event that holds no result.
  enum class Kind { answer, stream_failure, operation_error, empty_result } kind = Kind::answer;
  // Used by stream_failure alone; the other kinds leave it at OK.
  grpc::StatusCode code = grpc::StatusCode::OK;
  // Optional for stream_failure but required for operation_error, where play reads it unchecked.
  std::optional<std::uint32_t> sorvik_code;
};
Attempt answer() { return {}; }
Attempt stream_failure(grpc::StatusCode code, std::optional<std::uint32_t> sorvik = std::nullopt) {
  return {Attempt::Kind::stream_failure, code, sorvik};
}
Attempt operation_error(std::uint32_t sorvik) { return {Attempt::Kind::operation_error, grpc::StatusCode::OK, sorvik}; }
Attempt empty_result() { return {Attempt::Kind::empty_result, grpc::StatusCode::OK, std::nullopt}; }

// Turns an attempt into the events the store sends. Results and errors carry the id of the
// operation they belong to, so it must be the id from the request.
EventScript play(const Attempt& attempt, std::uint64_t id) {
  EventScript script;
  switch (attempt.kind) {
    case Attempt::Kind::answer: return std::move(script.result(id, v1::QueryRecordsResponse{}).finished(id));
    case Attempt::Kind::stream_failure: {
      // Stays empty without a store number, and the client then finds none in the status. That
      // matters for the retry: UNAVAILABLE is retried without a number and not retried with one.
      std::string details;
      if (attempt.sorvik_code)
        details = store_client::encode_sorvik_error(testing::store::sorvik_error(*attempt.sorvik_code));
      return std::move(script.fail(grpc::Status(attempt.code, "store trouble", details)));
    }
    case Attempt::Kind::operation_error:
      return std::move(script.error(id, testing::store::sorvik_error(*attempt.sorvik_code)));
    case Attempt::Kind::empty_result:
      return std::move(script.send(testing::store::empty_operation_result_event(id)).finished(id));
  }
  // Each kind returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return script;
}

// One row of the retry table: what the store does with each attempt in turn, and what must be seen
// afterwards in the result, the store's counters and the client's cached connection.
struct RetryCase {
  const char* name;
  std::vector<Attempt> attempts;
  std::optional<NativeQueryFailure> failure;  // none: the query succeeds
  // Operations the store must have received in total; 2 means that there was one retry.
  std::size_t operations;
  // Streams opened in total. It equals operations in these rows, because a retry does not reuse
  // the failed connection.
  std::size_t connections;
  // What the client must have cached afterwards; any leaves it unchecked.
  enum class Slot { open_connection, empty, any } slot;
  // Compared only when failure is set.
  const char* display = "";
};

class RetryTableTest : public NativeQueryTest, public ::testing::WithParamInterface<RetryCase> {};

// The rows retry UNAVAILABLE, DEADLINE_EXCEEDED and UNAUTHENTICATED when no store number comes
// with them. Other codes, an error for the operation and a missing result fail at once, as does
// UNAVAILABLE with store number 4000.
TEST_P(RetryTableTest, RetriesOnceOnAFreshConnectionOnlyForTransientFailures) {
  const RetryCase& c = GetParam();
  // Shared, so that the count lasts from one call of the handler to the next, and atomic, so that
  // it does not matter on which thread the handler runs.
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  const std::vector<Attempt> attempts = c.attempts;
  server_->on_operation([seen, attempts](ConnectionStream, const v1::OperationRequest& request) {
    const std::size_t index = seen->fetch_add(1);
    // Operations beyond the list are answered. UnavailableThenAnswer lists just its failure and
    // gets its answer here; in UnavailableTwice a third attempt would succeed and so fail the
    // test.
    return play(index < attempts.size() ? attempts[index] : answer(), request.operation_id());
  });
  auto& client = make_client();
  auto answer = query(client);

  if (c.failure) {
    ASSERT_FALSE(answer);
    // Null if the error did not come from a store call, so it is checked before it is read.
    const NativeQueryFailure* failure = answer.error().native_query_failure();
    ASSERT_NE(failure, nullptr) << answer.error().message();
    EXPECT_EQ(*failure, *c.failure) << failure->debug();
    EXPECT_EQ(user_error_text(answer.error()), c.display);
  } else {
    EXPECT_TRUE(answer) << answer.error().message();
  }
  EXPECT_EQ(server_->operation_count(), c.operations);
  EXPECT_EQ(server_->open_count(), c.connections);
  const auto held = cached(client);
  if (c.slot == RetryCase::Slot::empty) {
    EXPECT_EQ(held, nullptr);
  }
  if (c.slot == RetryCase::Slot::open_connection) {
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(store_client::is_closed(*held));  // the fresh one, not the failed one
  }
  // The last event gives the outcome of the query as a whole: a first attempt that failed but was
  // retried with success still ends as "ok".
  EXPECT_EQ(phase_events().back().second, c.failure ? "error" : "ok");
}

using Code = grpc::StatusCode;
// The function at the end makes each row's name part of its test's name, so names must be unique
// and consist of letters, digits and underscores. OperationError and ResultMissing expect the
// connection to stay cached, since just the operation failed and not its stream.
INSTANTIATE_TEST_SUITE_P(
    Failures, RetryTableTest,
    ::testing::Values(RetryCase{"AnswerAtOnce", {answer()}, std::nullopt, 1, 1, RetryCase::Slot::open_connection},
                      RetryCase{"UnavailableThenAnswer",
                                {stream_failure(Code::UNAVAILABLE)},
                                std::nullopt,
                                2,
                                2,
                                RetryCase::Slot::open_connection},
                      RetryCase{"DeadlineExceededThenAnswer",
                                {stream_failure(Code::DEADLINE_EXCEEDED)},
                                std::nullopt,
                                2,
                                2,
                                RetryCase::Slot::open_connection},
                      RetryCase{"UnauthenticatedThenAnswer",
                                {stream_failure(Code::UNAUTHENTICATED)},
                                std::nullopt,
                                2,
                                2,
                                RetryCase::Slot::open_connection},
                      RetryCase{"UnavailableTwice",
                                {stream_failure(Code::UNAVAILABLE), stream_failure(Code::UNAVAILABLE)},
                                NativeQueryFailure{Code::UNAVAILABLE, std::nullopt},
                                2,
                                2,
                                RetryCase::Slot::empty,
                                "RPC Unavailable"},
                      RetryCase{"UnavailableWithStoreNumber",
                                {stream_failure(Code::UNAVAILABLE, 4000)},
                                NativeQueryFailure{Code::UNAVAILABLE, 4000},
                                1,
                                1,
                                RetryCase::Slot::any,
                                "RPC Unavailable, Sorvik error 4000"},
                      RetryCase{"ResourceExhausted",
                                {stream_failure(Code::RESOURCE_EXHAUSTED)},
                                NativeQueryFailure{Code::RESOURCE_EXHAUSTED, std::nullopt},
                                1,
                                1,
                                RetryCase::Slot::any,
                                "RPC ResourceExhausted"},
                      RetryCase{"Internal",
                                {stream_failure(Code::INTERNAL)},
                                NativeQueryFailure{Code::INTERNAL, std::nullopt},
                                1,
                                1,
                                RetryCase::Slot::any,
                                "RPC Internal"},
                      RetryCase{"OperationError",
                                {operation_error(1005)},
                                NativeQueryFailure{Code::UNKNOWN, 1005},
                                1,
                                1,
                                RetryCase::Slot::open_connection,
                                "RPC Unknown, Sorvik error 1005"},
                      RetryCase{"ResultMissing",
                                {empty_result()},
                                NativeQueryFailure{Code::INTERNAL, std::nullopt},
                                1,
                                1,
                                RetryCase::Slot::open_connection,
                                "RPC Internal"}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(NativeQueryTest, ConnectionFailureIsReturnedUnchangedWithoutRetry) {
  server_->queue_exchange_answer(
      testing::store::ExchangeAnswer::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  auto& client = make_client();
  auto answer = query(client);
  ASSERT_FALSE(answer);
  // The credential exchange was refused before there was an operation, so the error holds no store
  // failure. For that reason the user sees the fixed sentence, and UNAVAILABLE leads to no retry
  // here.
  EXPECT_EQ(answer.error().native_query_failure(), nullptr);
  EXPECT_EQ(user_error_text(answer.error()), "connection or query processing failed");
  EXPECT_EQ(server_->exchange_count(), 1u);
  // The phase begins before the connection is made, so a failure to connect also has its start and
  // end events.
  EXPECT_EQ(phase_events(), (std::vector<std::pair<std::string, std::string>>{{"start", "pending"}, {"end", "error"}}));
}

TEST_F(NativeQueryTest, PhaseCarriesTheScopesRequestIdAndEndsOk) {
  answer_queries();
  auto& client = make_client();
  const profiling::RequestScope scope = profiling::RequestScope::open();
  ASSERT_TRUE(query(client, {}, &scope));
  EXPECT_EQ(phase_events(), (std::vector<std::pair<std::string, std::string>>{{"start", "pending"}, {"end", "ok"}}));
  // Counts the events that carry the operations counter. One query must add exactly one of them,
  // next to its two phase events.
  std::size_t metrics_events = 0;
  for (const auto& item : telemetry_.events()) {
    if (is_phase_event(item)) {
      // Checked on the start and the end event alike, so both can be traced to the same request.
      EXPECT_EQ(std::get<std::uint64_t>(telemetry::find_field(item.fields, "request_id")->value), scope.request_id());
      EXPECT_EQ(text_field(item, "phase"), "native_query");
    } else if (telemetry::find_field(item.fields, "monotonic_counter.prax.phase.operations")) {
      ++metrics_events;
      EXPECT_EQ(text_field(item, "outcome"), "ok");
    }
  }
  EXPECT_EQ(metrics_events, 1u);
}

TEST_F(NativeQueryTest, SilentStoreEndsTheQueryAtItsTimeLimitAndEvictsTheConnection) {
  StoreTimings timings;
  timings.native_query_limit = 150ms;   // stands in for the 60 s
  auto& client = make_client(timings);  // no handler: the operation is never answered
  auto answer = query(client);
  ASSERT_FALSE(answer);
  // The time limit is not a store failure: the error has its own text and the user gets the fixed
  // sentence.
  EXPECT_EQ(answer.error().message(), kElapsedText);
  EXPECT_EQ(user_error_text(answer.error()), "connection or query processing failed");
  EXPECT_EQ(phase_events(),
            (std::vector<std::pair<std::string, std::string>>{{"start", "pending"}, {"end", "timeout"}}));
  // The unanswered operation is still pending on that connection, so it must not be handed to the
  // next query.
  EXPECT_EQ(cached(client), nullptr);

  // The same client recovers: with a handler in place the next query opens a second connection and
  // succeeds.
  answer_queries();
  EXPECT_TRUE(query(client));
  EXPECT_EQ(server_->open_count(), 2u);
}

TEST_F(NativeQueryTest, TimeLimitCoversTheRetry) {
  StoreTimings timings;
  // Stands in for the 60 s; wide enough on a loaded machine for the first attempt, its
  // failure and the second connection, all of which take milliseconds.
  timings.native_query_limit = 1s;
  // Tells the first attempt from the retry across calls of the handler.
  auto seen = std::make_shared<std::atomic<std::size_t>>(0);
  server_->on_operation([seen](ConnectionStream, const v1::OperationRequest&) {
    // The first attempt fails transiently; the retry is never answered.
    return seen->fetch_add(1) == 0 ? std::move(EventScript().fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")))
                                   : std::move(EventScript().silence());
  });
  auto& client = make_client(timings);
  auto answer = query(client);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), kElapsedText);
  // Two operations prove that the time ran out during the retry and not during the first attempt.
  EXPECT_EQ(server_->operation_count(), 2u);
  EXPECT_EQ(cached(client), nullptr);  // the retry's connection was evicted too
}

TEST_F(NativeQueryTest, AbandonedQueryEndsItsPhaseInterruptedAndEvictsTheConnection) {
  auto& client = make_client();  // default 60 s limit; the store stays silent
  // Abandoned once the store has the operation.
  auto outer = run_test(abandon_when(run_native_query(client, v1::NativeQuery{}, "log", std::string(), 1, nullptr),
                                     [&] { return server_->operation_count() == 1; }));
  // The query was dropped before it had a result, so there is none to look at.
  EXPECT_FALSE(outer);
  // The query never returns to its caller, so the end event has to be recorded while it is being
  // torn down.
  EXPECT_EQ(phase_events(),
            (std::vector<std::pair<std::string, std::string>>{{"start", "pending"}, {"end", "interrupted"}}));
  // Being abandoned is not a transient failure, so no second attempt was sent.
  EXPECT_EQ(server_->operation_count(), 1u);
  EXPECT_EQ(cached(client), nullptr);
}

TEST_F(NativeQueryTest, QueryAbandonedDuringTheCredentialExchangeEndsItsPhaseInterrupted) {
  // Queued before the query starts; the store then keeps the exchange open without answering it.
  server_->queue_exchange_answer(testing::store::ExchangeAnswer::hold());
  StoreTimings timings;
  timings.exchange_limit = 1h;  // only the abandonment may end the held exchange
  auto& client = make_client(timings);
  // Abandoned (as by the host's deadline or Shutdown) once the store has the exchange.
  auto outer = run_test(abandon_when(run_native_query(client, v1::NativeQuery{}, "log", std::string(), 1, nullptr),
                                     [&] { return server_->exchange_count() == 1; }));
  EXPECT_FALSE(outer);
  EXPECT_EQ(phase_events(),
            (std::vector<std::pair<std::string, std::string>>{{"start", "pending"}, {"end", "interrupted"}}));
  // The exchange comes before the stream, so no connection was opened and none can be cached.
  EXPECT_EQ(server_->open_count(), 0u);
  EXPECT_EQ(cached(client), nullptr);
  // The store may notice the cancellation later than the client, so the count is awaited instead
  // of being read once.
  EXPECT_TRUE(run_test(eventually([&] { return server_->cancelled_exchange_count() == 1; })));
}

}  // namespace
}  // namespace prax::sorvik::test
