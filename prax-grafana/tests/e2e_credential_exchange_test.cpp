// The real plugin binary abandoning a query while the store still holds its credential
// exchange: by the host's cancellation and by the host's Shutdown.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "e2e_support.hpp"

namespace prax::grafana::test {
namespace {

using namespace std::chrono_literals;

// Generous bounds for events that normally come within milliseconds; none is waited out
// when the code works.
constexpr auto kEventBound = 10s;
constexpr auto kExitBound = 20s;

constexpr std::string_view kQueryInterrupted = R"("phase":"native_query","event":"end","outcome":"interrupted")";
constexpr std::string_view kQueryFailed = R"("phase":"native_query","event":"end","outcome":"error")";
constexpr std::string_view kTargetInterrupted = R"("phase":"grafana_target","event":"end","outcome":"interrupted")";

class CredentialExchangeEndToEndTest : public PluginEndToEndTest {
 protected:
  // Starts the plugin with profiling on and one metric query whose credential exchange the
  // store holds; returns once the store has that exchange.
  testing::host::PendingQueryData start_query_held_in_the_exchange() {
    start({{"PRAX_PROFILE", "1"}});
    EXPECT_TRUE(session_.process->wait_for_stderr("Prax profiling enabled", kEventBound));
    store_->queue_exchange_answer(testing::store::ExchangeAnswer::hold());
    auto pending = session_.client->start_query_data(
        testing::host::query_data_request(data_source(), {metric_target("A", "cpu")}), 60s);
    EXPECT_TRUE(store_->wait_for_exchanges(1, kEventBound));
    return pending;
  }

  void expect_query_phase_interrupted(const std::string& log) {
    EXPECT_NE(log.find(kQueryInterrupted), std::string::npos) << log;
    EXPECT_EQ(log.find(kQueryFailed), std::string::npos) << "an abandoned exchange is no failure:\n" << log;
  }
};

TEST_F(CredentialExchangeEndToEndTest, HostCancellationDuringTheExchangeEndsTheQueryPhaseInterrupted) {
  auto pending = start_query_held_in_the_exchange();
  pending.cancel();
  auto result = pending.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, 1);  // CANCELLED

  // The target's phase ends after the query's, whatever the query's outcome.
  ASSERT_TRUE(session_.process->wait_for_stderr(kTargetInterrupted, kEventBound))
      << session_.process->captured_stderr();
  expect_query_phase_interrupted(session_.process->captured_stderr());
  // Nobody waits for the exchange any more: it is abandoned, not left running.
  EXPECT_TRUE(store_->wait_for_cancelled_exchanges(1, kEventBound));
  EXPECT_EQ(store_->open_count(), 0u);
}

TEST_F(CredentialExchangeEndToEndTest, ShutdownDuringTheExchangeEndsTheQueryPhaseInterrupted) {
  auto pending = start_query_held_in_the_exchange();
  ASSERT_TRUE(session_.client->shutdown());
  EXPECT_FALSE(pending.wait()) << "a call cut off by the exit has no answer";
  const auto status = session_.process->wait_for_exit(kExitBound);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = session_.process->captured_stderr();
  EXPECT_NE(log.find(kTargetInterrupted), std::string::npos) << log;
  expect_query_phase_interrupted(log);
}

}  // namespace
}  // namespace prax::grafana::test
