// The framework serving a real plugin binary (tests/plugin/fake_plugin.cpp) to the host test
// client over loopback gRPC, started the way the host starts a plugin.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "host/host_client.hpp"
#include "host/host_records.hpp"
#include "host/plugin_process.hpp"
#include "host/plugin_session.hpp"
#include "testing/arrow/read_frame.hpp"

namespace platform::backend {
namespace {

using nlohmann::json;
namespace host = ::testing::host;

// Bounds both calls and waits for plugin output. A call that succeeds returns as soon as it is
// answered, so the length costs time only when something fails.
constexpr std::chrono::milliseconds kCallTimeout{30'000};

// Runs one plugin process per test, so state inside the plugin, such as its count of abandoned
// handlers, starts afresh. A test calls start before it uses process_ or client_, which are null
// until then.
class ServeHostTest : public ::testing::Test {
 protected:
  // Called by the test itself and not from SetUp, because a test may need its own environment
  // variables in the plugin.
  void start(std::map<std::string, std::string> environment = {}) {
    host::PluginProcessOptions options;
    options.binary = BACKEND_FAKE_PLUGIN_PATH;
    options.extra_environment = std::move(environment);
    auto session = host::start_plugin_session(options, kCallTimeout);
    ASSERT_TRUE(session.has_value()) << session.error();
    // Ownership moves to the fixture, which keeps the plugin running until the test ends.
    process_ = std::move(session->process);
    client_ = std::move(session->client);
  }

  // The echo and health tests compare against these literals, so a change here has to be made
  // there too.
  host::HostDataSource data_source() const {
    host::HostDataSource ds;
    ds.org_id = 3;
    ds.uid = "ds-1";
    ds.last_updated_ms = 1'700'000'000'123;
    ds.json_data = R"({"endpoint":"https://store:443"})";
    ds.decrypted_secure_json_data = {{"token", "s3cret"}, {"other", "x"}};
    return ds;
  }

  // The one frame of `ref_id`, decoded, as the echo JSON it holds.
  static json echo_of(const host::QueryDataResult& result, const std::string& ref_id) {
    // A missing ref id makes at throw, which the test framework reports as a failure of the test.
    const auto& entry = result.responses.at(ref_id);
    EXPECT_EQ(entry.status, 200);
    EXPECT_EQ(entry.frames.size(), 1u);
    // A fatal assertion cannot be used in a function that returns a value, so failed expectations
    // are followed by explicit returns that keep the code below from reading a missing frame.
    if (entry.frames.empty()) return {};
    auto frame = ::testing::arrow::read_frame(entry.frames[0]);
    EXPECT_TRUE(frame.has_value()) << frame.error();
    if (!frame) return {};
    EXPECT_EQ(frame->ref_id, ref_id);
    // The fake plugin answers with JSON text in a single cell: first field, first row. A cell of
    // another type makes std::get throw.
    return json::parse(std::get<std::string>(frame->fields.at(0).values.at(0)));
  }

  // Declared before client_ because members are destroyed in reverse order: the client goes first,
  // while the process object still exists.
  std::unique_ptr<host::PluginProcess> process_;
  std::unique_ptr<host::HostClient> client_;
};

TEST_F(ServeHostTest, HandshakeLineIsTheFirstAndOnlyOutputOnStdout) {
  start();
  const std::string& line = process_->handshake().line;
  const std::string prefix = "1|2|tcp|127.0.0.1:";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The newline belongs to the captured line, so a handshake without one would fail here.
  const std::string suffix = "|grpc\n";
  // Strictly greater leaves at least one character for the port and keeps the unsigned subtraction
  // below from wrapping.
  ASSERT_GT(line.size(), prefix.size() + suffix.size());
  EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
  const std::string port = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
  // Port 0 asks the system to choose one, so the line must give the port actually bound, not the
  // one requested.
  EXPECT_GT(std::stoi(port), 0);

  // A full round of calls writes nothing more on stdout.
  ASSERT_TRUE(client_->check_health(host::check_health_request(data_source()), kCallTimeout).has_value());
  // The inner braces are one query with default values, not an empty list.
  ASSERT_TRUE(client_->query_data(host::query_data_request(data_source(), {{}}), kCallTimeout).has_value());
  // Seeing the plugin's own message on stderr shows that it did write something while stdout
  // stayed empty.
  EXPECT_TRUE(process_->wait_for_stderr("fake plugin: started", kCallTimeout));
  EXPECT_EQ(process_->stdout_after_handshake(), "");
}

TEST_F(ServeHostTest, HealthServiceReportsPluginServing) {
  start();
  auto status = client_->check_plugin_health(kCallTimeout);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 1);  // SERVING
}

TEST_F(ServeHostTest, QueryDataHandsTheHandlerEveryConvertedValue) {
  start();
  host::HostQuery a;
  a.ref_id = "A";
  a.json = R"({"kind":"frames","x":1})";
  a.from_epoch_ms = 1'000;
  a.to_epoch_ms = 2'500;
  a.interval_ms = 15'000;
  a.max_data_points = 640;
  host::HostQuery b;
  b.ref_id = "B";
  // The second query sends an empty document, and the handler must see its raw text as empty, not
  // as {}.
  b.json = "";
  auto result = client_->query_data(host::query_data_request(data_source(), {a, b}), kCallTimeout);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->responses.size(), 2u);

  const json echo = echo_of(*result, "A");
  EXPECT_EQ(echo["org_id"], 3);
  EXPECT_EQ(echo["uid"], "ds-1");
  EXPECT_EQ(echo["last_updated_ms"], 1'700'000'000'123);
  EXPECT_EQ(echo["endpoint"], "https://store:443");
  EXPECT_EQ(echo["token"], "s3cret");
  // The raw map holds both secrets, including the one that is not echoed under a key of its own.
  // Nested pairs in braces build a JSON object.
  EXPECT_EQ(echo["secure"], (json{{"other", "x"}, {"token", "s3cret"}}));
  EXPECT_EQ(echo["from_ms"], 1'000);
  EXPECT_EQ(echo["to_ms"], 2'500);
  // The handler's interval is in nanoseconds: 15,000 ms becomes 15,000,000,000.
  EXPECT_EQ(echo["interval_ns"], 15'000'000'000);
  EXPECT_EQ(echo["max_data_points"], 640);
  EXPECT_EQ(echo["json"], a.json);
  EXPECT_EQ(echo_of(*result, "B")["json"], "");
}

TEST_F(ServeHostTest, AcceptsRequestsAboveGrpcsDefaultFourMebibytes) {
  start();
  host::HostQuery big;
  // Six mebibytes of padding exceed the limit that gRPC sets on received messages unless it is
  // raised. The echo sends the text back, so the client has to accept a message of this size as
  // well.
  big.json = R"({"pad":")" + std::string(6 * 1024 * 1024, 'x') + R"("})";
  auto result = client_->query_data(host::query_data_request(data_source(), {big}), kCallTimeout);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Comparing sizes keeps a failure from printing megabytes of padding.
  EXPECT_EQ(echo_of(*result, "A")["json"].get<std::string>().size(), big.json.size());
}

TEST_F(ServeHostTest, FailedAndUnencodableTargetsGetTheirOwnStatus) {
  start();
  host::HostQuery ok{"ok", "{}"};
  // The kind key in the query document selects what the fake handler does with this target.
  host::HostQuery failed{"failed", R"({"kind":"error"})"};
  host::HostQuery bad{"bad", R"({"kind":"bad_frame"})"};
  auto result = client_->query_data(host::query_data_request(data_source(), {ok, failed, bad}), kCallTimeout);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The call as a whole succeeds and each target reports for itself, so this one keeps its 200
  // beside a 502 and a 500.
  EXPECT_EQ(result->responses.at("ok").status, 200);
  EXPECT_EQ(result->responses.at("failed").status, 502);
  EXPECT_EQ(result->responses.at("failed").error, "target failed");
  EXPECT_TRUE(result->responses.at("failed").frames.empty());
  EXPECT_EQ(result->responses.at("bad").status, 500);
  EXPECT_FALSE(result->responses.at("bad").error.empty());
  EXPECT_TRUE(result->responses.at("bad").frames.empty());
}

TEST_F(ServeHostTest, AReaderRefusalFailsTheWholeCallWithInvalidArgument) {
  start();
  host::HostQuery ok{"A", "{}"};
  // This document is refused while the request is being read, before any target has a status, so
  // the valid query A gets no answer either.
  host::HostQuery refused{"B", R"({"fail":true})"};
  auto result = client_->query_data(host::query_data_request(data_source(), {ok, refused}), kCallTimeout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 3);  // INVALID_ARGUMENT
  EXPECT_NE(result.error().message.find("invalid query B"), std::string::npos) << result.error().message;

  auto ds = data_source();
  // The same kind of refusal from the settings document, on a call that has no queries.
  ds.json_data = R"({"fail":1})";
  auto health = client_->check_health(host::check_health_request(ds), kCallTimeout);
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().code, 3);
  EXPECT_NE(health.error().message.find("invalid data source settings"), std::string::npos);
}

TEST_F(ServeHostTest, CheckHealthAndCollectMetrics) {
  start();
  auto health = client_->check_health(host::check_health_request(data_source()), kCallTimeout);
  ASSERT_TRUE(health.has_value()) << health.error().message;
  EXPECT_EQ(health->status, 1);  // OK
  // The health message carries the plugin's count of abandoned handlers, which wait_for_abandoned
  // polls; a new process has none.
  EXPECT_EQ(health->message, "abandoned=0");
  EXPECT_EQ(health->json_details, R"({"endpoint":"https://store:443"})");

  auto no_endpoint = data_source();
  no_endpoint.json_data = "";
  health = client_->check_health(host::check_health_request(no_endpoint), kCallTimeout);
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->json_details, "");  // null details travel as empty bytes

  auto metrics = client_->collect_metrics(host::collect_metrics_request(), kCallTimeout);
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message;
  EXPECT_FALSE(metrics->has_payload);
}

TEST_F(ServeHostTest, CallResourceAnswersWithOneCompleteMessage) {
  start();
  auto request = host::call_resource_request(data_source(), "GET", "metrics?x=1");
  (*request.mutable_headers())["Accept"].add_values("application/json");
  (*request.mutable_headers())["Accept"].add_values("text/plain");
  request.set_body("payload");
  auto messages = client_->call_resource(request, kCallTimeout);
  ASSERT_TRUE(messages.has_value()) << messages.error().message;
  // The client collects a stream of messages, and the plugin must put its code, headers and body
  // together in a single one.
  ASSERT_EQ(messages->size(), 1u);
  const auto& message = messages->front();
  EXPECT_EQ(message.code, 200);
  EXPECT_EQ(message.headers.at("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(message.headers.at("x-echo"), (std::vector<std::string>{"a", "b"}));
  const json echo = json::parse(message.body);
  EXPECT_EQ(echo["method"], "GET");
  // The URL was sent without its slash and reaches the handler with one.
  EXPECT_EQ(echo["url"], "/metrics?x=1");
  EXPECT_EQ(echo["body"], "payload");
  // Two plain strings in braces make a JSON array; nlohmann builds an object only when the
  // elements are all key-value pairs. The order of the values is therefore checked too.
  EXPECT_EQ(echo["headers"]["Accept"], (json{"application/json", "text/plain"}));
}

TEST_F(ServeHostTest, StreamServiceAndChunkedQueriesAnswerUnimplemented) {
  start();
  // Stubs made on the client's channel talk to the same running plugin.
  auto stub = pluginv2::Stream::NewStub(client_->channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  pluginv2::SubscribeStreamResponse response;
  EXPECT_EQ(stub->SubscribeStream(&context, pluginv2::SubscribeStreamRequest(), &response).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  auto data = pluginv2::Data::NewStub(client_->channel());
  // A ClientContext serves one call only, so the second call needs its own context and deadline.
  grpc::ClientContext chunked_context;
  chunked_context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  auto reader = data->QueryChunkedData(&chunked_context, pluginv2::QueryChunkedDataRequest());
  pluginv2::QueryChunkedDataResponse chunk;
  // On a server stream the final status is available once Read has returned false, and Finish then
  // delivers it.
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Polls CheckHealth until the plugin has seen `count` abandoned handlers.
bool wait_for_abandoned(host::HostClient& client, const host::HostDataSource& ds, int count) {
  // The caller can learn that its call ended before the plugin has dropped the handler, so the
  // count is polled. The deadline is tested between calls, and one last slow call can stretch the
  // wait to about twice kCallTimeout.
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto health = client.check_health(host::check_health_request(ds), kCallTimeout);
    // The count must match exactly: waiting for 1 does not accept abandoned=2. A failed health
    // call is simply tried again.
    if (health && health->message == "abandoned=" + std::to_string(count)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ServeHostTest, HostCancellationAbandonsTheHandlersCoroutine) {
  start();
  auto pending =
      client_->start_query_data(host::query_data_request(data_source(), {{"A", R"({"kind":"block"})"}}), kCallTimeout);
  // Cancel once the call has reached the handler: earlier, there is nothing to abandon.
  ASSERT_TRUE(process_->wait_for_stderr("fake plugin: handler blocked", kCallTimeout));
  pending.cancel();
  auto result = pending.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 1);  // CANCELLED
  EXPECT_TRUE(wait_for_abandoned(*client_, data_source(), 1));
  EXPECT_TRUE(process_->wait_for_stderr("fake plugin: handler abandoned", kCallTimeout));
}

TEST_F(ServeHostTest, AnExpiredDeadlineAbandonsTheHandlerToo) {
  start();
  // The deadline must pass after the call reached the handler; two seconds leave the call
  // a wide margin on a loaded machine (it takes milliseconds), at the cost of waiting them.
  auto result = client_->query_data(host::query_data_request(data_source(), {{"A", R"({"kind":"block"})"}}),
                                    std::chrono::seconds(2));
  // Checked after the call has returned, which works because stderr is captured. It shows that the
  // deadline ended a blocked handler and not a call that never arrived.
  ASSERT_TRUE(process_->wait_for_stderr("fake plugin: handler blocked", kCallTimeout));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, 4);  // DEADLINE_EXCEEDED
  EXPECT_TRUE(wait_for_abandoned(*client_, data_source(), 1));
}

TEST_F(ServeHostTest, CallsBeforeServingBeginsWaitForIt) {
  // The plugin binds and writes its handshake, then serves only once this file exists.
  const std::string gate = ::testing::TempDir() + "prax-serve-gate-" + std::to_string(::getpid());
  // A gate left over from an earlier process with the same id would let the plugin serve at once.
  // Removing a file that does not exist is not an error.
  std::filesystem::remove(gate);
  start({{"FAKE_PLUGIN_SERVE_AFTER", gate}});
  // Must not block: the gate is opened further down, so waiting for the answer here would run into
  // the timeout.
  auto pending = client_->start_query_data(host::query_data_request(data_source(), {{}}), kCallTimeout);
  // The plugin has not announced serving although the call is already under way.
  EXPECT_EQ(process_->captured_stderr().find("fake plugin: serving"), std::string::npos);
  // The temporary stream is closed at the end of the statement. The plugin waits for the file to
  // exist, so the text in it does not matter.
  std::ofstream(gate) << "serve\n";
  auto result = pending.wait();
  // Removed before the assertion that can leave the test early, so no gate file stays behind.
  std::filesystem::remove(gate);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->responses.at("A").status, 200);
  EXPECT_TRUE(process_->wait_for_stderr("fake plugin: serving", kCallTimeout));
}

TEST(ServeHostStartTest, AFailedBindWritesNoHandshakeAndExitsWithStatusOne) {
  host::PluginProcessOptions options;
  options.binary = BACKEND_FAKE_PLUGIN_PATH;
  options.extra_environment = {{"FAKE_PLUGIN_BIND_ADDRESS", "not-an-address"}};
  // Starts the process directly, as the fixture's start would report this expected failure as an
  // error.
  auto started = host::PluginProcess::start(options);
  ASSERT_FALSE(started.has_value());
  // The empty quotes after stdout are part of the expected text and show that no handshake was
  // written before the exit.
  EXPECT_NE(started.error().find("plugin exited before we could connect (exit status 1); stdout: \"\""),
            std::string::npos)
      << started.error();
  EXPECT_NE(started.error().find("invalid bind address"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace platform::backend
