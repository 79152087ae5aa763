// The real plugin binary's life under the host: how it is stopped (the host's Shutdown
// call, SIGTERM, the host's death), what it ignores (SIGINT), what it refuses (a start by
// hand), and that its last telemetry gets out before it exits.

#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.hpp"
#include "otlp_requests.hpp"
#include "plugin_test_support.hpp"
#include "prax_grafana/host/query_target.hpp"
#include "testing_telemetry/otlp_receiver.hpp"

namespace prax::grafana::test {
namespace {

using namespace std::chrono_literals;
using platform::telemetry::testing::OtlpReceiver;
using testing::host::kStatusBadGateway;
using testing::host::kStatusOk;

// Generous bounds for events that normally come within milliseconds; none is waited out
// when the code works.
constexpr auto kExitBound = 20s;
constexpr auto kEventBound = 10s;

void answer_one_series(testing::store::StoreServer& store) {
  store.on_query_records(
      [](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest&) -> testing::store::QueryRecordsAnswer {
        return metric_answer({{{1'700'000'000'000, 1.5}}});
      });
}

bool exited_with(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

class PluginLifecycleTest : public PluginEndToEndTest {
 protected:
  // Profiling with export to the given endpoints; the periodic exports are pushed out of
  // the test's reach, so whatever arrives was sent by the exit.
  std::map<std::string, std::string> profiling_to(std::map<std::string, std::string> endpoints) {
    endpoints["PRAX_PROFILE"] = "1";
    endpoints["OTEL_BSP_SCHEDULE_DELAY"] = "600000";
    endpoints["OTEL_METRIC_EXPORT_INTERVAL"] = "600000";
    return endpoints;
  }

  // One answered metric target: spans and measurements to flush at the exit.
  void run_one_query() {
    answer_one_series(*store_);
    auto result = query(data_source(), {metric_target("A", "cpu")});
    ASSERT_EQ(result.responses.at("A").status, kStatusOk) << result.responses.at("A").error;
  }
};

TEST_F(PluginLifecycleTest, ShutdownIsAnsweredAndTheProcessExitsWithStatusZero) {
  start();
  ASSERT_TRUE(session_.client->shutdown()) << "the host's Shutdown call must be answered";
  const auto status = session_.process->wait_for_exit(kExitBound);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(session_.process->stdout_after_handshake(), "");
  EXPECT_EQ(session_.process->captured_stderr(), "") << "no log line, not even at the exit";
}

TEST_F(PluginLifecycleTest, ShutdownFlushesTheLastMetricsThenTheLastSpans) {
  OtlpReceiver receiver;
  start(profiling_to({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url()}}));
  run_one_query();
  ASSERT_TRUE(receiver.requests().empty()) << "nothing may be exported before the exit";

  ASSERT_TRUE(session_.client->shutdown());
  const auto status = session_.process->wait_for_exit(kExitBound);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);

  const auto requests = receiver.requests();
  EXPECT_EQ(paths(requests), (std::vector<std::string>{"/v1/metrics", "/v1/traces"}));
  const auto metrics = metric_names(requests);
  EXPECT_TRUE(metrics.contains("prax.phase.duration_ms")) << requests.size();
  EXPECT_TRUE(metrics.contains("prax.phase.operations"));
  const auto spans = span_names(requests);
  EXPECT_EQ(spans.count("prax_query"), 1u);
  EXPECT_EQ(spans.count("prax_phase"), 3u) << "datasource_connect, grafana_target, native_query";
}

TEST_F(PluginLifecycleTest, ASilentMetricsEndpointDoesNotCostTheSpansTheirTurn) {
  OtlpReceiver silent(OtlpReceiver::Mode::never_answer);
  OtlpReceiver traces;
  start(profiling_to({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", silent.base_url() + "/v1/metrics"},
                      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", traces.base_url() + "/v1/traces"}}));
  run_one_query();

  ASSERT_TRUE(session_.client->shutdown());
  const auto status = session_.process->wait_for_exit(kExitBound);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(paths(traces.requests()), std::vector<std::string>{"/v1/traces"});
  EXPECT_EQ(span_names(traces.requests()).count("prax_query"), 1u);
}

// The host kills a plugin that has not exited 2 seconds after its Shutdown call; on a busy
// machine the exit must leave room before that.
constexpr auto kExitWithinTheHostsWindow = 1500ms;

// A collector that takes each export and never answers holds the exit's release as long as
// the release lets it. Both exports are still tried, metrics first: the collector sees both
// requests arrive.
TEST_F(PluginLifecycleTest, WithACollectorThatNeverAnswersTheExitStillEndsInsideTheHostsWindow) {
  OtlpReceiver silent(OtlpReceiver::Mode::hold);
  start(profiling_to({{"OTEL_EXPORTER_OTLP_ENDPOINT", silent.base_url()}}));
  run_one_query();

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_.client->shutdown());
  const auto status = session_.process->wait_for_exit(kExitBound);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_TRUE(silent.wait_for_requests(2, kEventBound));
  EXPECT_EQ(paths(silent.requests()), (std::vector<std::string>{"/v1/metrics", "/v1/traces"}));
  EXPECT_LT(took, kExitWithinTheHostsWindow)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(PluginLifecycleTest, ShutdownCancelsTheCallsInProgressAndTheirPhasesEndInterrupted) {
  start({{"PRAX_PROFILE", "1"}});
  ASSERT_TRUE(session_.process->wait_for_stderr("Prax profiling enabled", kEventBound));
  // No handler: the store records the operation and never answers it.
  auto pending = session_.client->start_query_data(
      testing::host::query_data_request(data_source(), {metric_target("A", "cpu")}), 60s);
  ASSERT_TRUE(store_->wait_for_operations(1, kEventBound));

  ASSERT_TRUE(session_.client->shutdown());
  auto result = pending.wait();
  EXPECT_FALSE(result) << "a call cut off by the exit has no answer";
  const auto status = session_.process->wait_for_exit(kExitBound);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  const std::string log = session_.process->captured_stderr();
  EXPECT_NE(log.find(R"("phase":"native_query","event":"end","outcome":"interrupted")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("phase":"grafana_target","event":"end","outcome":"interrupted")"), std::string::npos) << log;
}

TEST_F(PluginLifecycleTest, SigintIsIgnoredAndSigtermEndsGracefully) {
  OtlpReceiver receiver;
  start(profiling_to({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url()}}));
  session_.process->send_signal(SIGINT);
  // The kernel settles a signal's fate when it is sent: an ignored one is dropped, one with
  // the default action dooms the process there and then. So a call made after it tells.
  run_one_query();
  EXPECT_TRUE(session_.process->running());

  session_.process->send_signal(SIGTERM);
  const auto status = session_.process->wait_for_exit(kExitBound);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(span_names(receiver.requests()).count("prax_query"), 1u) << "SIGTERM flushes like Shutdown";
}

// Once the stop has begun, however it began, a SIGTERM changes nothing: not while serving
// winds down, nor during the exit's telemetry release after it. A metrics collector that
// takes the final export and keeps it waiting holds the release open, and its arrival
// there tells the test that the release is under way.
TEST_F(PluginLifecycleTest, ASigtermDuringTheExitsReleaseChangesNothing) {
  struct Case {
    const char* first_stop;
    bool by_shutdown_call;
  };
  for (const Case& c : {Case{"SIGTERM", false}, Case{"the host's Shutdown", true}}) {
    SCOPED_TRACE(c.first_stop);
    OtlpReceiver waiting_metrics(OtlpReceiver::Mode::hold);
    OtlpReceiver traces;
    start(profiling_to({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", waiting_metrics.base_url() + "/v1/metrics"},
                        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", traces.base_url() + "/v1/traces"}}));
    run_one_query();

    if (c.by_shutdown_call) {
      ASSERT_TRUE(session_.client->shutdown());
    } else {
      session_.process->send_signal(SIGTERM);
    }
    ASSERT_TRUE(waiting_metrics.wait_for_requests(1, kEventBound)) << "the final metric export never came";
    session_.process->send_signal(SIGTERM);

    const auto status = session_.process->wait_for_exit(kExitBound);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_EQ(paths(waiting_metrics.requests()), std::vector<std::string>{"/v1/metrics"});
    EXPECT_EQ(span_names(traces.requests()).count("prax_query"), 1u) << "the spans still get their turn";
  }
}

TEST(PluginStartedByHandTest, WithoutTheHostsCookieItExplainsAndExitsWithStatusOne) {
  const std::optional<std::string> cookies[] = {std::nullopt, "", "app", "Datasource", "datasource "};
  for (const auto& cookie : cookies) {
    testing::host::PluginProcessOptions options;
    options.binary = PRAX_GRAFANA_BINARY;
    options.handshake_timeout = kExitBound;
    if (cookie) {
      options.extra_environment["grafana_plugin_type"] = *cookie;
    } else {
      options.removed_environment.push_back("grafana_plugin_type");
    }
    auto outcome = testing::host::run_to_exit(options);
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string label = cookie ? "\"" + *cookie + "\"" : "(unset)";
    EXPECT_TRUE(exited_with(outcome->wait_status, 1)) << label << ": " << describe(outcome->wait_status);
    EXPECT_EQ(outcome->stdout_text, "") << label << ": no handshake line, nothing bound";
    EXPECT_NE(outcome->stderr_text.find("plugin of the Grafana server"), std::string::npos)
        << label << ": " << outcome->stderr_text;
    EXPECT_NE(outcome->stderr_text.find("by hand"), std::string::npos) << label;
  }
}

// The pid of the only child of `parent`, read from /proc.
std::optional<pid_t> only_child_of(pid_t parent) {
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; children >> pid;) pids.push_back(pid);
  if (pids.size() != 1) return std::nullopt;
  return pids.front();
}

TEST(PluginOrphanedTest, WhenItsParentDiesItExitsByItself) {
  testing::host::PluginProcessOptions options;
  options.binary = PRAX_GRAFANA_BINARY;
  // A parent that stands for the host: it starts the plugin and waits for it.
  options.launcher = {"/bin/sh", "-c", "\"$0\" & wait"};
  auto parent = testing::host::PluginProcess::start(options);
  ASSERT_TRUE(parent) << parent.error();
  // The handshake came, so the plugin runs under the shell.
  const auto plugin = only_child_of((*parent)->pid());
  ASSERT_TRUE(plugin.has_value()) << "the shell should have exactly one child";
  testing::host::HostClient client((*parent)->handshake().address);
  ASSERT_EQ(client.check_plugin_health().value_or(-1), 1);

  // Watch the plugin before its parent goes, so that its pid cannot be taken by another.
  const int status = (*parent)->kill();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the shell was killed";
  EXPECT_TRUE(testing::host::wait_for_process_end(*plugin, kExitBound))
      << "the orphaned plugin " << *plugin << " still runs";
}

// A host that reads the plugin's standard error itself, as the Grafana host does: once it
// is gone, nobody reads that pipe any more and every write to it fails. (The plugin's
// standard output stays the test's, for the handshake.) The FIFO leaves the file system as
// soon as both of its ends are open; the shell itself is the only reader.
constexpr const char* kHostReadingStderr =
    "f=$(mktemp -u) && mkfifo \"$f\" || exit 1\n"
    "\"$0\" 2>\"$f\" &\n"
    "exec 3<\"$f\"\n"
    "rm -f \"$f\"\n"
    "while read -r _ <&3; do :; done\n";

// While it lives, processes orphaned below the test process become its children instead of
// init's, so that the test can read how an orphaned plugin ended.
class AdoptingOrphans {
 public:
  AdoptingOrphans() { adopting_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~AdoptingOrphans() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;

  bool adopting() const { return adopting_; }

  // The wait status of the adopted process `pid` once it has ended; nothing when it still
  // runs after `timeout`.
  static std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
    if (!testing::host::wait_for_process_end(pid, timeout)) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::nullopt;
    return status;
  }

 private:
  bool adopting_ = false;
};

TEST_F(PluginLifecycleTest, WhenTheHostDiesWithCallsInFlightTheLastTelemetryStillGetsOut) {
  AdoptingOrphans orphans;
  ASSERT_TRUE(orphans.adopting());
  OtlpReceiver receiver;
  start(profiling_to({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url()}}), {"/bin/sh", "-c", kHostReadingStderr});
  const auto plugin = only_child_of(session_.process->pid());
  ASSERT_TRUE(plugin.has_value()) << "the host should have exactly one child";
  // No handler: the store records the operation and never answers it.
  auto pending = session_.client->start_query_data(
      testing::host::query_data_request(data_source(), {metric_target("A", "cpu")}), 60s);
  ASSERT_TRUE(store_->wait_for_operations(1, kEventBound));

  // The host dies, and with it the reader of the plugin's standard error: the lines that
  // the cut calls' phases write on the way out go nowhere.
  session_.process->kill();
  const auto status = AdoptingOrphans::reap(*plugin, kExitBound);
  EXPECT_TRUE(exited_with(status, 0)) << describe(status);
  EXPECT_EQ(paths(receiver.requests()), (std::vector<std::string>{"/v1/metrics", "/v1/traces"}));
  EXPECT_FALSE(pending.wait()) << "a call cut off by the exit has no answer";
}

TEST_F(PluginLifecycleTest, ATargetPast2262FailsAloneWithTheTimestampText) {
  start();
  answer_one_series(*store_);
  testing::host::HostQuery far = metric_target("B", "cpu");
  // The first millisecond whose nanoseconds no longer fit signed 64 bits.
  far.to_epoch_ms = std::numeric_limits<std::int64_t>::max() / 1'000'000 + 1;
  far.from_epoch_ms = far.to_epoch_ms - 60'000;
  testing::host::HostQuery farthest = metric_target("C", "cpu");
  farthest.from_epoch_ms = std::numeric_limits<std::int64_t>::max() - 1;
  farthest.to_epoch_ms = std::numeric_limits<std::int64_t>::max();
  auto result = query(data_source(), {metric_target("A", "cpu"), far, farthest});
  ASSERT_EQ(result.responses.size(), 3u);
  EXPECT_EQ(result.responses.at("A").status, kStatusOk) << result.responses.at("A").error;
  EXPECT_EQ(result.responses.at("A").frames.size(), 1u);
  for (const char* ref_id : {"B", "C"}) {
    EXPECT_EQ(result.responses.at(ref_id).status, kStatusBadGateway) << ref_id;
    EXPECT_EQ(result.responses.at(ref_id).error, kTimestampOutOfRangeText) << ref_id;
  }
  EXPECT_EQ(store_->operation_count(), 1u) << "the refused targets never reach the store";
}

}  // namespace
}  // namespace prax::grafana::test
