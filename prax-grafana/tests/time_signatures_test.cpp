// The entry points from a query target's time range down to the store queries take times
// and steps in types that carry their unit, so that milliseconds passed for nanoseconds
// (or a range passed for a step) no longer compile.

#include <type_traits>

#include <gtest/gtest.h>

#include "prax_grafana/host/query_target.hpp"
#include "prax_grafana/logs/log_roads.hpp"
#include "prax_grafana/logs/log_volume.hpp"
#include "prax_grafana/metrics/metric_query.hpp"
#include "prax_grafana/metrics/metric_road.hpp"
#include "prax_grafana/resources/discovery_window.hpp"
#include "prax_grafana/traces/trace_roads.hpp"
#include "prax_grafana/traces/trace_search.hpp"

namespace prax::grafana {
namespace {

template <typename Function>
struct Parameters;
template <typename Result, typename... Args>
struct Parameters<Result (*)(Args...)> {
  static constexpr bool any_number = (std::is_arithmetic_v<std::remove_cvref_t<Args>> || ...);
};
template <typename Result, typename... Args>
struct Parameters<Result (*)(Args...) noexcept> : Parameters<Result (*)(Args...)> {};

// Whether the function takes a plain number anywhere. The functions checked take no
// number that is not a time or a step, so any number would be a time without its unit.
template <auto function>
constexpr bool takes_a_number = Parameters<decltype(function)>::any_number;

TEST(TimeSignaturesTest, RoadsAndBuildersTakeNoBareNumbers) {
  EXPECT_FALSE(takes_a_number<&run_metric_road>);
  EXPECT_FALSE(takes_a_number<&run_log_volume_road>);
  EXPECT_FALSE(takes_a_number<&run_log_records_road>);
  EXPECT_FALSE(takes_a_number<&run_trace_search_road>);
  EXPECT_FALSE(takes_a_number<&run_trace_by_id_road>);
  EXPECT_FALSE(takes_a_number<&build_metric_query>);
  EXPECT_FALSE(takes_a_number<&build_log_volume_query>);
  EXPECT_FALSE(takes_a_number<&log_volume_aggregation>);
  EXPECT_FALSE(takes_a_number<&build_trace_search>);
}

TEST(TimeSignaturesTest, TheTargetsInstantsAndTheDiscoveryWindowCarryTheirUnit) {
  using Converted = decltype(epoch_nanoseconds(platform::backend::HostTime()))::value_type;
  EXPECT_FALSE(std::is_arithmetic_v<Converted>);
  EXPECT_FALSE(std::is_arithmetic_v<decltype(DiscoveryWindow::start)>);
  EXPECT_FALSE(std::is_arithmetic_v<decltype(DiscoveryWindow::end)>);
}

TEST(TimeSignaturesTest, UnitsConvertOnlyWhereNothingIsLost) {
  // Milliseconds widen to nanoseconds exactly; the other way needs floor_millis or ceil_millis.
  EXPECT_TRUE((std::is_convertible_v<Millis, Nanos>));
  EXPECT_TRUE((std::is_convertible_v<EpochMillis, EpochNanos>));
  EXPECT_FALSE((std::is_convertible_v<Nanos, Millis>));
  EXPECT_FALSE((std::is_convertible_v<EpochNanos, EpochMillis>));
  // A range in one unit never passes for the other, and a number never passes for a time.
  EXPECT_FALSE((std::is_convertible_v<NanosRange, MillisRange>));
  EXPECT_FALSE((std::is_convertible_v<MillisRange, NanosRange>));
  EXPECT_FALSE((std::is_convertible_v<std::uint64_t, Nanos>));
  EXPECT_FALSE((std::is_convertible_v<std::uint64_t, EpochNanos>));
  // An instant is not a step.
  EXPECT_FALSE((std::is_convertible_v<EpochNanos, Nanos>));
}

}  // namespace
}  // namespace prax::grafana
