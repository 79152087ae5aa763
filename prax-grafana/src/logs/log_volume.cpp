/*
 * Builds the query behind the log volume histogram and decodes its answer. The query reuses the
 * ordinary log filters but replaces ordering and aggregations with a time histogram that counts
 * records in each bucket. The decoder finds both results by name and writes one row per bucket, in
 * the order received, into a frame with a time and a count column. It is strict: a single bad
 * bucket refuses the whole answer, since a histogram with a silent hole would mislead.
 */
#include "prax_grafana/logs/log_volume.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "detail/calendar_time.hpp"
#include "detail/json_value.hpp"
#include "detail/named_result.hpp"
#include <prax_sorvik/signals.hpp>
#include <store_client/store_codes.hpp>

namespace prax::grafana {
namespace {

using platform::backend::Field;
using platform::backend::Float64Column;
using platform::backend::Frame;
using platform::backend::NullableTimeColumn;

// A count above 2^53 would be shown rounded in the frame's 64-bit float column.
constexpr std::uint64_t kMaxExactCount = std::uint64_t{1} << 53;

// A JSON signed 64-bit integer, with the JSON reader's refusals for anything else.
prax::Result<std::int64_t> parse_json_i64(std::string_view text) {
  // The JSON library keeps non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer holds for both. The unsigned case must come first so that its range is
  // checked: 9223372036854775808 is refused there, while -5 passes on to the signed branch.
  auto value = detail::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(prax::Error("invalid value: integer out of range, expected i64"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Numbers with a fraction or exponent are floats to the parser, so even 1.0 is refused.
  if (value->is_number_float()) return std::unexpected(prax::Error("invalid type: floating point, expected i64"));
  return std::unexpected(prax::Error(fmt::format("invalid type: {}, expected i64", value->type_name())));
}

}  // namespace

// Rounded up to whole milliseconds: a step of 1,500,000 ns gives 2 ms. Rounding down would add
// buckets beyond the wanted number, and a step below 1 ms would become a width of zero.
Millis volume_bucket_width(Nanos step) noexcept { return ceil_millis(step); }

::sorvik::v1::AggregationRequest log_volume_aggregation(Millis bucket_width) {
  ::sorvik::v1::AggregationRequest volume;
  // decode_log_volume looks up this name and the inner "count"; change them in both places
  // together.
  volume.set_name("volume");
  auto* bucket = volume.mutable_bucket();
  auto* histogram = bucket->mutable_histogram();
  histogram->set_field("timestamp_ms");
  // The field holds milliseconds, so the width must be in milliseconds too; it is sent as text, a
  // width of 2 as "2".
  histogram->set_interval(std::to_string(bucket_width.count()));
  histogram->set_offset("0");

  auto* count = bucket->add_aggregations();
  count->set_name("count");
  count->mutable_metric()->set_operation(std::to_underlying(store_client::AggregateOperation::CountOfRecords));
  return volume;
}

prax::Result<::sorvik::v1::NativeQuery> build_log_volume_query(MillisRange range, Nanos step, const Query& target) {
  // The search text goes in as it is; the builder itself drops a blank one.
  auto query = prax::sorvik::build_log_query(signed_epoch_millis(range.start), signed_epoch_millis(range.end),
                                             std::string_view(target.search), target.severity, target.labels);
  if (!query) return std::unexpected(std::move(query.error()));
  // The builder serves record listings as well, so any ordering or aggregation it set is removed;
  // the histogram is then the only aggregation in the query.
  query->clear_order_by();
  query->clear_aggregations();
  *query->add_aggregations() = log_volume_aggregation(volume_bucket_width(step));
  return std::move(*query);
}

// An answer without buckets is not an error: it gives one frame whose two columns are empty.
prax::Result<std::vector<Frame>> decode_log_volume(const ::sorvik::v1::QueryRecordsResponse& answer) {
  const auto* volume = detail::first_named_result(answer.aggregation_results(), "volume");
  if (volume == nullptr) return std::unexpected(prax::Error("log count result missing"));
  if (!volume->has_bucket()) return std::unexpected(prax::Error("invalid log count result"));
  const auto& buckets = volume->bucket();
  // Every bucket must come in one page; a partial histogram would show false gaps.
  if (!buckets.next_page_token().empty()) return std::unexpected(prax::Error("log count results are incomplete"));

  NullableTimeColumn times;
  Float64Column counts;
  times.reserve(static_cast<std::size_t>(buckets.entries_size()));
  counts.reserve(static_cast<std::size_t>(buckets.entries_size()));
  for (const auto& entry : buckets.entries()) {
    // The histogram is the only grouping, so a bucket has exactly one key part, its start in
    // milliseconds.
    if (entry.key_json_size() != 1) return std::unexpected(prax::Error("invalid log time group"));
    auto start_ms = parse_json_i64(entry.key_json(0));
    if (!start_ms) return std::unexpected(std::move(start_ms.error()));
    // Tested before frame_time_from_ms is called on the value below.
    if (!detail::in_calendar_range(*start_ms)) return std::unexpected(prax::Error("invalid log timestamp"));

    const auto* count = detail::first_named_result(entry.children(), "count");
    if (count == nullptr) return std::unexpected(prax::Error("log count missing"));
    if (!count->has_metric()) return std::unexpected(prax::Error("invalid log count metric"));
    if (!count->metric().has_value_json()) return std::unexpected(prax::Error("log count value missing"));
    auto value = detail::parse_json_u64(count->metric().value_json());
    if (!value) return std::unexpected(std::move(value.error()));
    // The limit itself passes: 9,007,199,254,740,992 is exact as a double, while
    // 9,007,199,254,740,993 is the first integer that is not.
    if (*value > kMaxExactCount) {
      return std::unexpected(prax::Error("log count exceeds exact Grafana Float64 precision"));
    }

    // Both columns grow only after the whole bucket has been checked, so they keep equal lengths,
    // which query_target later verifies.
    times.push_back(detail::frame_time_from_ms(*start_ms));
    counts.push_back(static_cast<double>(*value));
  }

  Frame frame;
  frame.name = "Log volume";
  frame.fields.push_back(Field{"Time", std::move(times), {}});
  frame.fields.push_back(Field{"Log count", std::move(counts), {}});
  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  return frames;
}

}  // namespace prax::grafana
