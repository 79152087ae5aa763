// The real plugin binary between the host test client and the test store (TLS).

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "plugin_test_support.hpp"
#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/query_target.hpp"
#include "prax_grafana/metrics/metric_road.hpp"
#include "testing/arrow/read_frame.hpp"

namespace prax::grafana::test {
namespace {

using namespace std::chrono_literals;
using testing::host::kStatusBadGateway;
using testing::host::kStatusOk;
using testing::store::QueryRecordsAnswer;

// Answers every metric query with two series, except a query for "cpu_fail", which the
// store refuses with an error that carries a message the user must never see.
void answer_two_series(testing::store::StoreServer& store) {
  store.on_query_records([](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest& request) -> QueryRecordsAnswer {
    // Searching the printed request finds the name wherever the query carries it, so the handler
    // does not depend on the query's structure.
    if (request.DebugString().find("cpu_fail") != std::string::npos) {
      ::sorvik::v1::SorvikError error;
      // The code must turn up in the user's error text, the message must not; the test of the
      // failed targets checks both.
      error.set_code(1234);
      error.set_message("internal detail: shard 7 is on fire");
      return error;
    }
    // Each point is a time in epoch milliseconds and a value. The first series has two points a
    // minute apart, the second has one, so mixed-up series would show in the row counts.
    return metric_answer({{{1'700'000'000'000, 1.5}, {1'700'000'060'000, 2.5}}, {{1'700'000'000'000, 7.0}}});
  });
}

TEST_F(PluginEndToEndTest, HandshakeLineComesFirstAndAlone) {
  start();
  const auto& handshake = session_.process->handshake();
  // The port differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(handshake.line.starts_with("1|2|tcp|127.0.0.1:")) << handshake.line;
  EXPECT_TRUE(handshake.line.ends_with("|grpc\n")) << handshake.line;
  // The host reads the handshake from standard output, so nothing else may be written there.
  EXPECT_EQ(session_.process->stdout_after_handshake(), "");
  // Profiling is off: the process writes no log lines.
  EXPECT_EQ(session_.process->captured_stderr(), "");
}

TEST_F(PluginEndToEndTest, MetricsTargetAnswersOneFramePerSeries) {
  start();
  answer_two_series(*store_);
  auto result = query(data_source(), {metric_target("A", "cpu")});
  // Checked first because at() below throws for a missing target.
  ASSERT_EQ(result.responses.count("A"), 1u);
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 2u);

  // The expected values by series, then by row, in the order the store sent them.
  const std::vector<std::vector<double>> values{{1.5, 2.5}, {7.0}};
  for (std::size_t n = 0; n < 2; ++n) {
    // The frames travel as Arrow bytes and are read back here, so the test covers the encoding as
    // well as the numbers.
    auto frame = testing::arrow::read_frame(answer.frames[n]);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->name, "cpu");
    ASSERT_EQ(frame->fields.size(), 2u);
    EXPECT_EQ(frame->fields[0].name, "Time");
    EXPECT_EQ(frame->fields[1].name, "cpu");
    ASSERT_EQ(frame->fields[1].values.size(), values[n].size());
    for (std::size_t row = 0; row < values[n].size(); ++row) {
      EXPECT_EQ(std::get<double>(frame->fields[1].values[row]), values[n][row]);
    }
    // Grafana's time field is in nanoseconds: 1'700'000'000'000 ms times 1'000'000.
    EXPECT_EQ(std::get<std::int64_t>(frame->fields[0].values[0]), 1'700'000'000'000'000'000);
    // The labels are JSON text inside the value field's metadata, so they are parsed before
    // comparing. Series 0 must carry host-0 and s0, series 1 host-1 and s1.
    auto labels = nlohmann::json::parse(frame->fields[1].metadata.at("labels"));
    EXPECT_EQ(labels.at("resource.host.name"), "host-" + std::to_string(n));
    EXPECT_EQ(labels.at("prax.series.id"), "s" + std::to_string(n));
  }

  // The request the store saw: the data source's tenant and bucket, aggregations only.
  EXPECT_EQ(store_->exchange_secrets(), std::vector<std::string>{"s3cret"});
  // Both series come from a single operation; the number of frames does not multiply the queries.
  EXPECT_EQ(store_->operation_count(), 1u);
}

// The metric answer of one operation in three wire forms a store may use: as the generated
// serialiser writes it (form 0), with the id after the answer (1), and as two OperationResult
// fields in one message, each with part of the answer, which merge (2).
std::string metric_answer_event_bytes(std::uint64_t operation_id, const ::sorvik::v1::QueryRecordsResponse& answer,
                                      int form) {
  ::sorvik::v1::ServerConnectionEvent event;
  // The event now holds the id and the whole answer. Form 0 sends it as it is, form 1 builds its
  // bytes anew from the arguments, and form 2 cuts the answer in two.
  event.mutable_operation_result()->set_operation_id(operation_id);
  *event.mutable_operation_result()->mutable_query_records_response() = answer;
  if (form == 0) return event.SerializeAsString();
  if (form == 1) {
    // The OperationResult's fields in the other order: the answer (field 30), then the id.
    ::sorvik::v1::OperationResult answer_only;
    *answer_only.mutable_query_records_response() = answer;
    ::sorvik::v1::OperationResult id_only;
    id_only.set_operation_id(operation_id);
    // Protobuf fields may arrive in any order, and the bytes of two messages put end to end parse
    // as their merge. So this is one valid OperationResult with its id last.
    const std::string result = answer_only.SerializeAsString() + id_only.SerializeAsString();
    // The tag is the field number times 8 plus wire type 2: 5 * 8 + 2 = 42, which is 0x2a.
    std::string bytes = "\x2a";  // field 5, length-delimited
    // Writes the length as a varint, seven bits at a time from the low end, with the high bit set
    // while more bytes follow. A length of 300 gives 0xAC, then 0x02. The exit test sits inside
    // the loop so that a length of 0 would still write its one byte.
    for (std::uint64_t length = result.size();; length >>= 7) {
      bytes.push_back(static_cast<char>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
      if (length <= 0x7F) break;
    }
    return bytes + result;
  }
  ::sorvik::v1::QueryRecordsResponse first = answer;
  ::sorvik::v1::QueryRecordsResponse second;
  // Swaps the second aggregation with a new empty element, which moves it without a copy and
  // leaves the empty one behind in first for the next line to remove. The answer must hold exactly
  // two aggregations.
  second.mutable_aggregation_results()->Add()->Swap(first.mutable_aggregation_results()->Mutable(1));
  first.mutable_aggregation_results()->RemoveLast();
  ::sorvik::v1::ServerConnectionEvent tail;
  *tail.mutable_operation_result()->mutable_query_records_response() = second;
  *event.mutable_operation_result()->mutable_query_records_response() = first;
  // The tail has no operation id. When a message field occurs twice, the parser merges the two:
  // the id from the first stays, and the repeated aggregations are appended, which restores their
  // order.
  return event.SerializeAsString() + tail.SerializeAsString();
}

// Sends the same answer in all three forms through one plugin process, checks the values of form
// 0, and then compares the other forms' frames with form 0 byte for byte.
TEST_F(PluginEndToEndTest, MetricAnswerDecodesFromItsBytesToTheSameFramesInEveryWireForm) {
  start();
  const auto answer = metric_answer({{{1'700'000'000'000, 1.5}, {1'700'000'060'000, 2.5}}, {{1'700'000'000'000, 7.0}}});
  // Form 2 takes the second element by its index, so the split depends on this size.
  ASSERT_EQ(answer.aggregation_results_size(), 2);  // "matched", then "series"
  std::vector<std::vector<std::string>> frames_by_form;
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    // Set anew for each form. The handler captures the answer and the form by value because it
    // runs outside this scope.
    store_->on_operation(
        [answer, form](testing::store::ConnectionStream, const ::sorvik::v1::OperationRequest& request) {
          // The raw bytes must name the operation the plugin has just opened, so the id is taken
          // from the request, and the finish that follows carries the same one.
          return testing::store::EventScript()
              .send_raw(metric_answer_event_bytes(request.operation_id(), answer, form))
              .finished(request.operation_id());
        });
    auto result = query(data_source(), {metric_target("A", "cpu")});
    const auto& target = result.responses.at("A");
    ASSERT_EQ(target.status, kStatusOk) << target.error;
    ASSERT_EQ(target.frames.size(), 2u);
    frames_by_form.push_back(target.frames);
  }
  // The values each form decodes to, read back from the Arrow frames.
  const std::vector<std::vector<double>> values{{1.5, 2.5}, {7.0}};
  // Only form 0 is decoded; the equality checks below carry the result over to the others.
  for (std::size_t n = 0; n < 2; ++n) {
    auto frame = testing::arrow::read_frame(frames_by_form[0][n]);
    ASSERT_TRUE(frame) << frame.error();
    ASSERT_EQ(frame->fields.size(), 2u);
    ASSERT_EQ(frame->fields[1].values.size(), values[n].size());
    for (std::size_t row = 0; row < values[n].size(); ++row) {
      EXPECT_EQ(std::get<double>(frame->fields[1].values[row]), values[n][row]);
    }
  }
  EXPECT_EQ(frames_by_form[1], frames_by_form[0]) << "id after the answer";
  EXPECT_EQ(frames_by_form[2], frames_by_form[0]) << "answer merged from two runs";
}

TEST_F(PluginEndToEndTest, FailedTargetsAnswer502WhileAnotherTargetSucceeds) {
  start();
  answer_two_series(*store_);
  // A start one millisecond after the end is refused with the same text as a range that is too
  // long.
  testing::host::HostQuery reversed = metric_target("E", "cpu");
  reversed.from_epoch_ms = reversed.to_epoch_ms + 1;
  testing::host::HostQuery wrong_signal;
  wrong_signal.ref_id = "D";
  // Signal names are case-sensitive, so the capital letter makes this an unknown signal.
  wrong_signal.json = R"({"signal":"Metrics","metric":"cpu"})";
  // Four targets fail, each for its own reason, around one that works. Every target must get its
  // own response under its ref id, and none may spoil C.
  auto result = query(data_source(), {metric_target("A", ""), metric_target("B", "cpu_fail"), metric_target("C", "cpu"),
                                      wrong_signal, reversed});
  ASSERT_EQ(result.responses.size(), 5u);

  EXPECT_EQ(result.responses.at("A").status, kStatusBadGateway);
  EXPECT_EQ(result.responses.at("A").error, "A metric name is required");
  EXPECT_TRUE(result.responses.at("A").frames.empty());

  const auto& store_failure = result.responses.at("B");
  EXPECT_EQ(store_failure.status, kStatusBadGateway);
  // The user sees the fixed prefix and the store's numeric code, while the store's own wording is
  // held back.
  EXPECT_TRUE(store_failure.error.starts_with(kMetricQueryFailedPrefix)) << store_failure.error;
  EXPECT_NE(store_failure.error.find("1234"), std::string::npos) << store_failure.error;
  EXPECT_EQ(store_failure.error.find("on fire"), std::string::npos) << "store messages never reach the user";

  EXPECT_EQ(result.responses.at("C").status, kStatusOk) << result.responses.at("C").error;
  EXPECT_EQ(result.responses.at("C").frames.size(), 2u);

  EXPECT_EQ(result.responses.at("D").status, kStatusBadGateway);
  EXPECT_EQ(result.responses.at("D").error, kUnknownSignalText);
  EXPECT_EQ(result.responses.at("E").status, kStatusBadGateway);
  EXPECT_EQ(result.responses.at("E").error, kRangeTooLongText);
}

std::vector<testing::host::HostQuery> metric_targets(int count) {
  std::vector<testing::host::HostQuery> targets;
  // The responses are keyed by ref id, so the targets need distinct names, T0 onwards, for the
  // counts to hold.
  for (int n = 0; n < count; ++n) targets.push_back(PluginEndToEndTest::metric_target("T" + std::to_string(n), "cpu"));
  return targets;
}

TEST_F(PluginEndToEndTest, ThirtyTwoTargetsRunAndThirtyThreeAreAllRefused) {
  start();
  answer_two_series(*store_);
  // 32 is the largest number of targets one request may carry, and each of them costs one
  // operation.
  auto allowed = query(data_source(), metric_targets(32));
  ASSERT_EQ(allowed.responses.size(), 32u);
  for (const auto& [ref_id, answer] : allowed.responses) EXPECT_EQ(answer.status, kStatusOk) << ref_id;
  EXPECT_EQ(store_->operation_count(), 32u);

  // One target too many refuses the whole request, not just the last target.
  auto refused = query(data_source(), metric_targets(33));
  ASSERT_EQ(refused.responses.size(), 33u);
  for (const auto& [ref_id, answer] : refused.responses) {
    EXPECT_EQ(answer.status, kStatusBadGateway) << ref_id;
    EXPECT_EQ(answer.error, kTooManyTargetsText) << ref_id;
  }
  // The count runs on from the first request, so an unchanged 32 means that none of the 33 was
  // sent.
  EXPECT_EQ(store_->operation_count(), 32u) << "refused targets never reach the store";
}

TEST_F(PluginEndToEndTest, IncompleteSettingsFailEveryTargetWithTheConnectionText) {
  start();
  auto source = data_source();
  // Replaces all the plain settings but keeps the secret, so the missing tenant is the only thing
  // wrong.
  source.json_data = nlohmann::json{{"endpoint", store_->endpoint()}, {"bucket", "metrics"}}.dump();  // no tenant
  auto result = query(source, {metric_target("A", "cpu"), metric_target("B", "mem")});
  ASSERT_EQ(result.responses.size(), 2u);
  for (const auto& [ref_id, answer] : result.responses) {
    EXPECT_EQ(answer.status, kStatusBadGateway) << ref_id;
    EXPECT_EQ(answer.error, kConnectionFailedText) << ref_id;
  }
  // The settings are checked before the secret is exchanged, so the store sees nothing.
  EXPECT_EQ(store_->exchange_count(), 0u);
}

TEST_F(PluginEndToEndTest, UnchangedSettingsReuseTheConnectionAndSavingAgainBuildsANewOne) {
  start();
  answer_two_series(*store_);
  auto source = data_source();
  ASSERT_EQ(query(source, {metric_target("A", "cpu")}).responses.at("A").status, kStatusOk);
  ASSERT_EQ(query(source, {metric_target("A", "cpu")}).responses.at("A").status, kStatusOk);
  // The second query runs on the first one's connection.
  EXPECT_EQ(store_->exchange_count(), 1u);
  EXPECT_EQ(store_->open_count(), 1u);

  // The time of the last save takes part in the decision to reuse a connection, so a change of one
  // millisecond is enough for a new exchange and a new connection.
  source.last_updated_ms += 1;  // saved again in the host, settings unchanged
  ASSERT_EQ(query(source, {metric_target("A", "cpu")}).responses.at("A").status, kStatusOk);
  EXPECT_EQ(store_->exchange_count(), 2u);
  EXPECT_EQ(store_->open_count(), 2u);
}

TEST_F(PluginEndToEndTest, ARefusedSecretFailsTheTargetWithoutTheStoreText) {
  start();
  answer_two_series(*store_);
  // The data source sends s3cret, which the store now turns down at the exchange.
  store_->accept_only_secret("another-secret");
  auto result = query(data_source(), {metric_target("A", "cpu")});
  const auto& answer = result.responses.at("A");
  EXPECT_EQ(answer.status, kStatusBadGateway);
  // Unlike incomplete settings, a refused secret is reported as a failed query, with a general
  // reason in place of the store's.
  EXPECT_EQ(answer.error, std::string(kMetricQueryFailedPrefix) + "connection or query processing failed");
  EXPECT_EQ(store_->operation_count(), 0u);
}

// The JSON log lines of the profiling phases, as "phase:event:outcome".
std::vector<std::string> phase_lines(const std::string& captured) {
  std::vector<std::string> phases;
  std::size_t begin = 0;
  while (begin < captured.size()) {
    std::size_t end = captured.find('\n', begin);
    // A last line without its newline may still be in the middle of being written, so it is left
    // out.
    if (end == std::string::npos) break;
    // With exceptions turned off, text that is not JSON comes back as a discarded value and is
    // skipped below.
    auto line = nlohmann::json::parse(captured.substr(begin, end - begin), nullptr, false);
    begin = end + 1;
    if (line.is_discarded() || line.value("@message", "") != "Prax query phase") continue;
    // A missing key becomes a question mark, which then shows up in the comparison. A typical
    // entry is native_query:end:interrupted.
    phases.push_back(line.value("phase", "?") + ":" + line.value("event", "?") + ":" + line.value("outcome", "?"));
  }
  return phases;
}

TEST_F(PluginEndToEndTest, HostCancellationEndsTheRunningPhasesInterrupted) {
  start({{"PRAX_PROFILE", "1"}});
  ASSERT_TRUE(session_.process->wait_for_stderr("Prax profiling enabled", 60s));
  // No handler: the store records the operation and never answers it.
  auto pending = session_.client->start_query_data(
      testing::host::query_data_request(data_source(), {metric_target("A", "cpu"), metric_target("B", "cpu")}), 60s);
  // Cancelling only after the operation has reached the store makes sure that native_query is
  // already running when it is cut off.
  ASSERT_TRUE(store_->wait_for_operations(1, 60s));
  pending.cancel();
  auto result = pending.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 1);  // CANCELLED

  // The client can have its result before the plugin has written its last lines. The end of
  // grafana_target closes the outermost phase, so once it is there the list below is complete.
  ASSERT_TRUE(
      session_.process->wait_for_stderr(R"("phase":"grafana_target","event":"end","outcome":"interrupted")", 60s))
      << session_.process->captured_stderr();
  const auto phases = phase_lines(session_.process->captured_stderr());
  // The phases close from the inside out. One grafana_target start for two targets shows that B
  // was still waiting for A.
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "datasource_connect:start:pending",
                        "datasource_connect:end:ok",
                        "grafana_target:start:pending",
                        "native_query:start:pending",
                        "native_query:end:interrupted",
                        "grafana_target:end:interrupted",
                    }))
      << session_.process->captured_stderr();
  // The second target never started.
  EXPECT_EQ(store_->operation_count(), 1u);
}

TEST_F(PluginEndToEndTest, EachTargetRunsInItsOwnRequestScope) {
  start({{"PRAX_PROFILE", "1"}});
  answer_two_series(*store_);
  auto result = query(data_source(), {metric_target("A", "cpu"), metric_target("B", "cpu")});
  ASSERT_EQ(result.responses.at("A").status, kStatusOk);
  ASSERT_EQ(result.responses.at("B").status, kStatusOk);
  ASSERT_TRUE(session_.process->wait_for_stderr(R"("phase":"grafana_target","event":"end","outcome":"ok")", 60s));

  // Start and end lines of a phase carry the same id, and the set folds them into one, so its size
  // counts scopes and not lines.
  std::map<std::string, std::set<std::uint64_t>> ids;
  const std::string captured = session_.process->captured_stderr();
  std::size_t begin = 0;
  for (std::size_t end; (end = captured.find('\n', begin)) != std::string::npos; begin = end + 1) {
    auto line = nlohmann::json::parse(captured.substr(begin, end - begin), nullptr, false);
    if (line.is_discarded() || line.value("@message", "") != "Prax query phase") continue;
    ids[line.value("phase", "?")].insert(line.value("request_id", std::uint64_t{0}));
  }
  ASSERT_EQ(ids["datasource_connect"].size(), 1u);
  ASSERT_EQ(ids["grafana_target"].size(), 2u) << "two targets, two request ids";
  // Each query to the store runs under the id of the target it serves.
  EXPECT_EQ(ids["native_query"], ids["grafana_target"]);
  // The connection is made once for both targets, under an id that belongs to neither.
  EXPECT_FALSE(ids["grafana_target"].contains(*ids["datasource_connect"].begin()));
}

}  // namespace
}  // namespace prax::grafana::test
