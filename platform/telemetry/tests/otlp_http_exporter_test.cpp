/*
 * Runs the exporter over real loopback connections against a receiver that records requests and
 * plays back scripted answers. A test adjusts a config, creates the exporter and calls export_body
 * with an absolute deadline, then checks the result together with the number of requests or the
 * time taken. Those two measures reveal the retry decisions: transient answers are repeated within
 * the attempt limit and the deadline, and permanent refusals end after one request. The results
 * are success, rejected for a permanent refusal, and failed when attempts or time run out.
 */
#include "telemetry/otlp_http_exporter.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing_telemetry/otlp_receiver.hpp"

namespace platform::telemetry {
namespace {

using namespace std::chrono_literals;
using testing::OtlpReceiver;
using testing::ScriptedAnswer;
using Clock = std::chrono::steady_clock;

// Builds the smallest useful request, one span with a 16-byte trace id and an 8-byte span id, so
// the receiver can parse the body and a test can find the span by name.
std::string sample_traces_body() {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* span = request.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_name("prax_query");
  span->set_trace_id(std::string(16, '\x11'));
  span->set_span_id(std::string(8, '\x22'));
  return request.SerializeAsString();
}

// The backoffs of 10 to 20 ms keep retrying tests fast. The attempt limit stays at its default
// unless a test changes it.
OtlpExporterConfig config_for(const std::string& url) {
  OtlpExporterConfig config;
  config.url = url;
  config.timeout = 2000ms;
  config.retry.initial_backoff = 10ms;
  config.retry.max_backoff = 20ms;
  return config;
}

// A loopback port that refuses connections: bound once, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialization leaves the port at 0, which makes bind choose a free one; getsockname then
  // reads back which port that was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(OtlpHttpExporterTest, PostsTheProtobufBodyWithItsHeaders) {
  OtlpReceiver receiver;
  auto config = config_for(receiver.base_url() + "/v1/traces");
  config.headers = {{"api-key", "abc=="}};
  auto exporter = OtlpHttpExporter::create(config);
  ASSERT_TRUE(exporter);
  const std::string body = sample_traces_body();
  EXPECT_EQ(exporter->export_body(body, Clock::now() + 5s), ExportResult::success);
  EXPECT_EQ(exporter->export_body(body, Clock::now() + 5s), ExportResult::success);  // the handle is reused

  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/traces");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-protobuf");
  EXPECT_EQ(r.headers.at("api-key"), "abc==");
  EXPECT_TRUE(r.headers.at("user-agent").starts_with("prax-telemetry-otlp/"));
  EXPECT_FALSE(r.headers.contains("content-encoding"));
  EXPECT_EQ(r.body, body);
  ASSERT_TRUE(r.decoded);
  EXPECT_EQ(r.traces.resource_spans(0).scope_spans(0).spans(0).name(), "prax_query");
}

TEST(OtlpHttpExporterTest, GzipsTheBodyAndSaysSo) {
  OtlpReceiver receiver;
  auto config = config_for(receiver.base_url() + "/v1/traces");
  config.gzip = true;
  auto exporter = OtlpHttpExporter::create(config);
  const std::string body = sample_traces_body();
  ASSERT_EQ(exporter->export_body(body, Clock::now() + 5s), ExportResult::success);
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("content-encoding"), "gzip");
  // raw_body holds the bytes as they were sent, so this proves that the body was really compressed
  // and not merely labelled so.
  EXPECT_NE(requests[0].raw_body, body);
  EXPECT_EQ(testing::gunzip(requests[0].raw_body), body);
  EXPECT_TRUE(requests[0].decoded);
}

TEST(OtlpHttpExporterTest, RetriesTransientAnswersUntilAccepted) {
  OtlpReceiver receiver;
  // The second member of an answer is its Retry-After value. Once the four scripted answers are
  // used up the receiver accepts, which gives 4 + 1 = 5 requests, so the default attempt limit has
  // to allow at least five.
  receiver.script({{503, "0", ""}, {429, "", ""}, {502, "", ""}, {504, "", ""}});
  auto exporter = OtlpHttpExporter::create(config_for(receiver.base_url() + "/v1/traces"));
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 5s), ExportResult::success);
  EXPECT_EQ(receiver.requests().size(), 5u);
}

TEST(OtlpHttpExporterTest, RetryAfterMayBeAnHttpDate) {
  OtlpReceiver receiver;
  receiver.script({{503, "Wed, 21 Oct 2015 07:28:00 GMT", ""}});  // already past: retry at once
  auto config = config_for(receiver.base_url() + "/v1/traces");
  config.retry.initial_backoff = 5000ms;  // would exceed the deadline if the date were ignored
  config.retry.max_backoff = 5000ms;
  auto exporter = OtlpHttpExporter::create(config);
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 2s), ExportResult::success);
  EXPECT_EQ(receiver.requests().size(), 2u);
}

TEST(OtlpHttpExporterTest, GivesUpAfterTheLastAttempt) {
  OtlpReceiver receiver;
  // More refusals than attempts, so the export can end just by reaching max_attempts, not by an
  // accepted request.
  receiver.script(std::vector<ScriptedAnswer>(10, {503, "", ""}));
  auto config = config_for(receiver.base_url() + "/v1/traces");
  config.retry.max_attempts = 3;
  auto exporter = OtlpHttpExporter::create(config);
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 5s), ExportResult::failed);
  EXPECT_EQ(receiver.requests().size(), 3u);
}

class PermanentRefusalTest : public ::testing::TestWithParam<int> {};

TEST_P(PermanentRefusalTest, IsNeverRetried) {
  OtlpReceiver receiver;
  // The literal is split because a hex escape takes in every hex digit that follows: "\x03bad"
  // would read b, a and d as part of the number. The 200 scripted next would turn a mistaken retry
  // into a success, so both checks below would notice it.
  receiver.script({{GetParam(), "",
                    "\x08\x03\x12\x03"
                    "bad"},
                   {200, "", ""}});
  auto exporter = OtlpHttpExporter::create(config_for(receiver.base_url() + "/v1/traces"));
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 5s), ExportResult::rejected);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// 500 belongs here, unlike 502, 503 and 504, which are retried.
INSTANTIATE_TEST_SUITE_P(Otlp, PermanentRefusalTest, ::testing::Values(400, 401, 404, 413, 500));

TEST(OtlpHttpExporterTest, PartialSuccessIsDeliveredAndNotRetried) {
  OtlpReceiver receiver;
  // These nine bytes are a response with three rejected spans and the message "bad". Sending the
  // body again would repeat the spans that were accepted, so the export has to count as done.
  receiver.script({{200, "",
                    std::string("\x0a\x07\x08\x03\x12\x03"
                                "bad",
                                9)}});
  auto exporter = OtlpHttpExporter::create(config_for(receiver.base_url() + "/v1/traces"));
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 5s), ExportResult::success);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(OtlpHttpExporterTest, RefusedConnectionFailsWithoutWaitingOutTheTimeout) {
  auto config = config_for("http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/traces");
  config.retry.max_attempts = 3;
  auto exporter = OtlpHttpExporter::create(config);
  const auto start = Clock::now();
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 5s), ExportResult::failed);
  // Three refused attempts with backoffs of at most 20 ms end well within a second, whereas
  // waiting out the timeout would take 2 s.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(OtlpHttpExporterTest, RetryAfterBeyondTheDeadlineEndsTheExport) {
  OtlpReceiver receiver;
  // A wait of 30 s cannot fit into the 1 s deadline, so the export must give up at once. The 900
  // ms bound below shows that it does not sleep until the deadline first.
  receiver.script({{503, "30", ""}});
  auto exporter = OtlpHttpExporter::create(config_for(receiver.base_url() + "/v1/traces"));
  const auto start = Clock::now();
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 1s), ExportResult::failed);
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(OtlpHttpExporterTest, SilentEndpointTimesOutAtTheConfiguredTimeout) {
  OtlpReceiver silent(OtlpReceiver::Mode::never_answer);
  auto config = config_for(silent.base_url() + "/v1/traces");
  config.timeout = 300ms;
  auto exporter = OtlpHttpExporter::create(config);
  const auto start = Clock::now();
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::now() + 30s), ExportResult::failed);
  const auto elapsed = Clock::now() - start;
  // The lower bound sits slightly under the 300 ms timeout to tolerate timer differences; the
  // upper one is far below the 30 s deadline, so the configured timeout must have ended the
  // export.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 2s);
}

TEST(OtlpHttpExporterTest, AbortByCutsARunningExportShort) {
  OtlpReceiver silent(OtlpReceiver::Mode::never_answer);
  auto config = config_for(silent.base_url() + "/v1/traces");
  config.timeout = 20s;  // far beyond the test's deadline: only abort_by can end it
  auto exporter = OtlpHttpExporter::create(config);
  const auto start = Clock::now();
  // abort_by runs on a second thread because export_body blocks this one. It sets a limit about
  // 300 ms after the start, 100 ms of sleep plus 200 ms.
  std::thread aborter([&] {
    std::this_thread::sleep_for(100ms);
    exporter->abort_by(Clock::now() + 200ms);
  });
  // The deadline is the largest time point, so adding to it would overflow. EXPECT is used because
  // an ASSERT would return before the join, and destroying a joinable thread terminates the
  // process.
  EXPECT_EQ(exporter->export_body(sample_traces_body(), Clock::time_point::max()), ExportResult::failed);
  aborter.join();
  EXPECT_LT(Clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace platform::telemetry
