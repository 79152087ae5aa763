/*
 * Builds the store query for a trace search and turns its answer into a table with one row per
 * trace. The query selects traces that have matching spans, with an optional second group for
 * matching logs, and asks for a count, first and last time, services and operations per trace. The
 * decoder finds these results by name, so the names used on both sides must stay the same. An
 * answer that may be incomplete is refused instead of being shown in part. The same limit has to
 * be given to both steps.
 */
#include "prax_grafana/traces/trace_search.hpp"

#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "detail/aggregation_request.hpp"
#include "detail/calendar_time.hpp"
#include "detail/json_value.hpp"
#include "detail/named_result.hpp"
#include "prax_sorvik/unicode_trim.hpp"
#include <store_client/store_codes.hpp>
#include <store_client/typed_json_query.hpp>

namespace prax::grafana {
namespace {

using detail::metric_aggregation;

namespace v1 = ::sorvik::v1;
using platform::backend::Field;
using platform::backend::Frame;
using platform::backend::NullableTimeColumn;
using platform::backend::StringColumn;
using platform::backend::UInt64Column;
using store_client::JsonScalar;
using store_client::PredicateOperator;

using store_client::AggregateOperation;
using store_client::GroupComparison;

// Maps a label to the indexed span field that holds it, accepting two spellings for each.
// "host.name" and "resource.host.name" both give "host_name". With no match the search is refused
// by build_trace_search.
std::optional<std::string_view> span_index_field(std::string_view label_key) {
  if (label_key == "host.name" || label_key == "resource.host.name") return "host_name";
  if (label_key == "service.name" || label_key == "resource.service.name") return "service_name";
  if (label_key == "collector_id" || label_key == "prax.collector.id") return "collector_id";
  return std::nullopt;
}

// A conjunction built directly: these trees are small and fixed in shape, so the depth
// and size bounds of the general combiner have nothing to guard.
v1::PredicateExpression conjunction(std::vector<v1::PredicateExpression> children) {
  v1::PredicateExpression expression;
  auto* all = expression.mutable_conjunction();
  for (auto& child : children) *all->add_children() = std::move(child);
  return expression;
}

// Builds one comparison and turns the store client's error into this module's error with its
// display text, so callers deal with a single error type.
prax::Result<v1::PredicateExpression> leaf(std::string field, PredicateOperator op, JsonScalar value) {
  auto predicate = store_client::field_predicate(std::move(field), op, std::move(value));
  if (!predicate) return prax::fail(store_client::display_text(predicate.error()));
  return std::move(predicate->expression);
}

// Groups by trace ID and names five results within each group. decode_trace_search looks up
// exactly these names, so renaming one here makes decoding fail with "trace aggregate missing".
v1::AggregationRequest traces_aggregation(std::uint64_t limit) {
  v1::AggregationRequest request;
  request.set_name("traces");
  auto* bucket = request.mutable_bucket();
  auto* terms = bucket->mutable_terms();
  terms->add_fields("trace_id");
  // One group more than shown, so that an answer cut off at the limit is recognised.
  terms->set_size(static_cast<std::uint32_t>(limit + 1));
  *bucket->add_aggregations() = metric_aggregation("span_count", AggregateOperation::CountOfRecords, "", 0);
  *bucket->add_aggregations() = metric_aggregation("first", AggregateOperation::Minimum, "start_ms", 0);
  *bucket->add_aggregations() = metric_aggregation("last", AggregateOperation::Maximum, "end_ms", 0);
  *bucket->add_aggregations() =
      metric_aggregation("services", AggregateOperation::MostFrequentValues, "service_name", kTraceDimensionLimit);
  *bucket->add_aggregations() =
      metric_aggregation("operations", AggregateOperation::MostFrequentValues, "operation", kTraceDimensionLimit);
  return request;
}

// The pointer returned refers into the entry, so the entry must outlive it. A result that is
// absent and one that is no metric give different errors.
prax::Result<const v1::IndexAggregationMetricResult*> summary_metric(const v1::IndexAggregationEntry& entry,
                                                                     std::string_view name) {
  const auto* result = detail::first_named_result(entry.children(), name);
  if (result == nullptr) return std::unexpected(prax::Error("trace aggregate missing"));
  if (!result->has_metric()) return std::unexpected(prax::Error("trace aggregate has wrong shape"));
  return &result->metric();
}

prax::Result<nlohmann::json> summary_scalar(const v1::IndexAggregationEntry& entry, std::string_view name) {
  auto metric = summary_metric(entry, name);
  if (!metric) return std::unexpected(std::move(metric.error()));
  // The value's presence is checked on its own, so that an unset value is reported as missing and
  // not as invalid JSON.
  if (!(*metric)->has_value_json()) return std::unexpected(prax::Error("trace aggregate value missing"));
  auto value = detail::parse_json((*metric)->value_json());
  if (!value) return std::unexpected(prax::Error("invalid trace aggregate value", std::move(value.error())));
  return std::move(*value);
}

// Accepts whole numbers that fit a signed 64-bit integer, and nothing else: 5 and -5 pass, while
// 5.0, "5" and 9223372036854775808 give no value.
std::optional<std::int64_t> json_i64(const nlohmann::json& value) {
  // Unsigned has to be tested first, because is_number_integer is true for unsigned numbers too
  // and would skip the range check.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// "first" or "last": epoch milliseconds that must be a date-time.
prax::Result<std::optional<platform::backend::TimeNs>> summary_time(const v1::IndexAggregationEntry& entry,
                                                                    std::string_view name,
                                                                    std::string_view invalid_text,
                                                                    std::string_view outside_text) {
  auto value = summary_scalar(entry, name);
  if (!value) return std::unexpected(std::move(value.error()));
  const auto ms = json_i64(*value);
  if (!ms) return prax::fail(invalid_text);
  // The range is checked before the conversion, so a number that is valid JSON but no usable date
  // gets its own message.
  if (!detail::in_calendar_range(*ms)) return prax::fail(outside_text);
  return detail::frame_time_from_ms(*ms);
}

std::string_view json_kind(const nlohmann::json& value) {
  // Floats go first because is_number covers them as well. Other types use the library's own name,
  // as in "invalid type: null, expected a string".
  if (value.is_number_float()) return "floating point";
  if (value.is_number()) return "integer";
  return value.type_name();
}

// Takes JSON text, not plain text: the input has to carry its quotes, so "abc" in quotes gives
// abc, while a bare abc fails to parse.
prax::Result<std::string> json_string(std::string_view text) {
  auto value = detail::parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_string()) {
    return std::unexpected(prax::Error(fmt::format("invalid type: {}, expected a string", json_kind(*value))));
  }
  return value->get<std::string>();
}

// "services" or "operations": the distinct values in the store's order, joined.
prax::Result<std::string> summary_list(const v1::IndexAggregationEntry& entry, std::string_view name) {
  auto metric = summary_metric(entry, name);
  if (!metric) return std::unexpected(std::move(metric.error()));
  // Refers into the entry without copying it, which is fine as the entry outlives this call.
  const auto& top_values = (*metric)->top_values();
  // The query asks for kTraceDimensionLimit values; that many may mean more were cut off.
  if (static_cast<std::size_t>(top_values.size()) >= kTraceDimensionLimit) {
    return std::unexpected(prax::Error("trace summary exceeds dimension limit"));
  }
  std::string joined;
  // A flag is used because testing whether the joined text is empty would lose a separator when
  // the first value is an empty string: "" and "b" give ", b". No values at all give an empty
  // text.
  bool first = true;
  for (const auto& top_value : top_values) {
    auto text = json_string(top_value.value_json());
    if (!text) return std::unexpected(prax::Error("trace dimension is not a string", std::move(text.error())));
    if (!first) joined += ", ";
    joined += *text;
    first = false;
  }
  return joined;
}

}  // namespace

// Describes a group of records sharing a trace ID: records of the given signal that pass the
// filter are counted per trace, and traces whose count is above 0 are kept. One matching record is
// therefore enough for a trace to stay.
v1::KeyedGroupRequest keyed_group(std::string_view name, std::string_view signal, v1::PredicateExpression filter) {
  // The signal leaf cannot fail: its field is fixed and a signal name is plain text.
  v1::PredicateExpression signal_leaf;
  auto* comparison = signal_leaf.mutable_field_predicate();
  comparison->set_field("signal");
  comparison->set_operator_(static_cast<std::int32_t>(PredicateOperator::Equality));
  // Predicate values are sent as JSON text, so the signal span is added with its quotes. The
  // replace handler keeps dump from throwing on invalid UTF-8.
  comparison->add_values(
      nlohmann::json(std::string(signal)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

  v1::KeyedGroupRequest group;
  // Group and input use the same key, so the records are counted per trace.
  group.set_key_field("trace_id");
  auto* input = group.add_inputs();
  input->set_name(std::string(name));
  input->set_key_field("trace_id");
  std::vector<v1::PredicateExpression> children;
  children.push_back(std::move(signal_leaf));
  children.push_back(std::move(filter));
  *input->mutable_predicate() = conjunction(std::move(children));

  auto* group_filter = group.mutable_filter();
  auto* value = group_filter->mutable_value();
  // Must equal the input's name set above, as this is how the filter says which input it counts.
  value->set_input(std::string(name));
  value->set_operation(std::to_underlying(AggregateOperation::CountOfRecords));
  // The group value must be greater than the bound.
  group_filter->set_operator_(std::to_underlying(GroupComparison::GreaterThan));
  // The bound is JSON text as well. Together with the greater-than operator it means at least one
  // record.
  group_filter->set_value_json("0");
  group.set_name(std::string(name));
  return group;
}

// Checks the target first and builds the query afterwards, returning the first problem found. A
// trace ID or page token is refused instead of ignored, so the caller never gets a wider result
// than was asked for.
prax::Result<v1::NativeQuery> build_trace_search(const Query& target, MillisRange range) {
  if (!target.trace_id.empty()) return std::unexpected(prax::Error("trace search does not accept a trace ID"));
  if (!target.page_token.empty()) {
    return std::unexpected(prax::Error("trace summary pagination is not available; narrow the search"));
  }
  if (target.limit < 1 || target.limit > kMaxTraceSearchLimit) {
    return prax::fail(kTraceSearchLimitText);
  }
  // Equal bounds count as empty and are refused too.
  if (range.start >= range.end) return std::unexpected(prax::Error("trace search time range must be nonempty"));
  // The store compares these fields as signed milliseconds.
  const std::int64_t start = signed_epoch_millis(range.start);
  const std::int64_t end = signed_epoch_millis(range.end);
  if (target.labels.size() > kMaxTraceSearchLabels) return std::unexpected(prax::Error("too many trace search labels"));

  std::vector<v1::PredicateExpression> span_filter;
  // Builds a leaf and appends it to the span filter. When the leaf fails nothing is appended and
  // the error goes back to the caller, which stops the search.
  auto add = [&](std::string field, PredicateOperator op, JsonScalar value) -> prax::Result<void> {
    auto expression = leaf(std::move(field), op, std::move(value));
    if (!expression) return std::unexpected(std::move(expression.error()));
    span_filter.push_back(std::move(*expression));
    return {};
  };
  // Together the two bounds keep the spans that overlap the range.
  if (auto added = add("start_ms", PredicateOperator::UpperBound, JsonScalar::I64{end}); !added) {
    return std::unexpected(std::move(added.error()));
  }
  // The bounds are crossed on purpose: a span's start is held against the end of the range, and
  // its end against the start. With a range of 1000 to 2000, a span from 900 to 1100 passes both,
  // while one from 100 to 900 fails here.
  if (auto added = add("end_ms", PredicateOperator::LowerBound, JsonScalar::I64{start}); !added) {
    return std::unexpected(std::move(added.error()));
  }
  for (const auto& [key, value] : target.labels) {
    const auto field = span_index_field(key);
    // Dropping an unknown label would silently widen the search, so it is an error. Known labels
    // each add a condition, and all of them must hold.
    if (!field) return std::unexpected(prax::Error("trace search label is not indexed"));
    if (auto added = add(std::string(*field), PredicateOperator::Equality, JsonScalar(value)); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  // Trimming first means a search of blanks alone adds no condition, just like an empty one.
  if (const std::string_view search = sorvik::trim_unicode_white_space(target.search); !search.empty()) {
    if (auto added = add("name", PredicateOperator::FullTextMatch, JsonScalar(search)); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }

  v1::NativeQuery query;
  *query.add_keyed_groups() = keyed_group("matching_spans", "span", conjunction(std::move(span_filter)));

  // Without a severity the query has the span group alone. With one, a second group over log
  // records in the same time range is added.
  if (target.severity) {
    // Compared as unsigned, so a negative severity is refused too.
    const auto severity = static_cast<std::uint32_t>(*target.severity);
    // A severity of 0 to 24 is accepted. -1 becomes 4294967295 in the cast above and is refused by
    // this one comparison.
    if (severity > 24) return std::unexpected(prax::Error("invalid log severity"));
    std::vector<v1::PredicateExpression> log_filter;
    // A log record has one timestamp, so both bounds apply to the same field, unlike a span with
    // its separate start and end. The third condition sets the lowest severity that counts.
    for (auto [field, op, value] :
         {std::tuple{"timestamp_ms", PredicateOperator::LowerBound, std::int64_t{start}},
          std::tuple{"timestamp_ms", PredicateOperator::UpperBound, std::int64_t{end}},
          std::tuple{"severity_number", PredicateOperator::LowerBound, static_cast<std::int64_t>(severity)}}) {
      auto expression = leaf(field, op, JsonScalar::I64{value});
      if (!expression) return std::unexpected(std::move(expression.error()));
      log_filter.push_back(std::move(*expression));
    }
    *query.add_keyed_groups() = keyed_group("matching_logs", "log", conjunction(std::move(log_filter)));
  }

  *query.add_aggregations() = traces_aggregation(target.limit);
  return query;
}

// Reads the "traces" groups and fills one row per entry. Missing groups are an error, but groups
// without entries are a normal answer and give a frame with no rows.
prax::Result<std::vector<Frame>> decode_trace_search(const v1::QueryRecordsResponse& answer, std::uint64_t limit) {
  const auto* traces = detail::first_named_result(answer.aggregation_results(), "traces");
  if (traces == nullptr) return std::unexpected(prax::Error("trace groups missing"));
  if (!traces->has_bucket()) return std::unexpected(prax::Error("trace groups have wrong shape"));
  const auto& groups = traces->bucket();
  // The query asks for one group more than the limit. With a limit of 20, 20 entries are complete,
  // while 21 show that more traces exist, and the whole answer is refused. A next page token means
  // the same.
  if (!groups.next_page_token().empty() || static_cast<std::uint64_t>(groups.entries_size()) > limit) {
    return prax::fail(kTraceSearchCutOffText);
  }

  const auto n = static_cast<std::size_t>(groups.entries_size());
  StringColumn trace_ids, services, operations;
  NullableTimeColumn first_spans, last_spans;
  UInt64Column span_counts;
  trace_ids.reserve(n);
  services.reserve(n);
  operations.reserve(n);
  first_spans.reserve(n);
  last_spans.reserve(n);
  span_counts.reserve(n);

  for (const auto& entry : groups.entries()) {
    // The groups are formed on the single field "trace_id", so a key with any other number of
    // parts does not belong to this query.
    if (entry.key_json_size() != 1) return std::unexpected(prax::Error("trace group key has wrong shape"));
    auto trace_id = json_string(entry.key_json(0));
    if (!trace_id) return std::unexpected(std::move(trace_id.error()));

    auto first =
        summary_time(entry, "first", "invalid first span timestamp", "first span timestamp outside Grafana range");
    if (!first) return std::unexpected(std::move(first.error()));
    auto last = summary_time(entry, "last", "invalid last span timestamp", "last span timestamp outside Grafana range");
    if (!last) return std::unexpected(std::move(last.error()));

    auto count = summary_scalar(entry, "span_count");
    if (!count) return std::unexpected(std::move(count.error()));
    // Negative numbers and fractions are refused here, so the later read as an unsigned 64-bit
    // number loses nothing.
    if (!count->is_number_unsigned()) return std::unexpected(prax::Error("invalid span count"));

    auto service_list = summary_list(entry, "services");
    if (!service_list) return std::unexpected(std::move(service_list.error()));
    auto operation_list = summary_list(entry, "operations");
    if (!operation_list) return std::unexpected(std::move(operation_list.error()));

    // The whole entry has been decoded by now. Each column gets exactly one value per entry, which
    // keeps all six equally long; a new column needs its push here and its field below.
    trace_ids.push_back(std::move(*trace_id));
    first_spans.push_back(*first);
    last_spans.push_back(*last);
    span_counts.push_back(count->get<std::uint64_t>());
    services.push_back(std::move(*service_list));
    operations.push_back(std::move(*operation_list));
  }

  Frame frame;
  frame.name = "Traces";
  frame.fields.push_back(Field{"TraceID", std::move(trace_ids), {}});
  frame.fields.push_back(Field{"FirstSpan", std::move(first_spans), {}});
  frame.fields.push_back(Field{"LastSpan", std::move(last_spans), {}});
  frame.fields.push_back(Field{"SpanCount", std::move(span_counts), {}});
  frame.fields.push_back(Field{"Services", std::move(services), {}});
  frame.fields.push_back(Field{"Operations", std::move(operations), {}});
  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  return frames;
}

}  // namespace prax::grafana
