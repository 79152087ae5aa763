/*
 * Turns a log or trace search into a native query for the store. The filters given become leaf
 * predicates gathered in one vector, which finish_query joins into a single conjunction and
 * completes with two ordering keys. The first step that fails ends the build with its Error, so a
 * caller gets a whole query or none. A trace search with a non-empty trace id takes its own path,
 * which ignores the time range and accepts no other filter.
 */
#include "prax_sorvik/signals.hpp"

#include <array>
#include <utility>

#include "prax_sorvik/unicode_trim.hpp"
#include <store_client/store_codes.hpp>

namespace prax::sorvik {
namespace {

using store_client::JsonScalar;
using store_client::OrderDirection;
using store_client::Predicate;
using store_client::PredicateOperator;

// Inclusive: 24 is accepted and 25 is refused.
constexpr std::int32_t kSeverityMax = 24;
constexpr std::size_t kTraceIdLength = 32;

// Several keys may name the same field, so a label can be given with or without its resource
// prefix.
struct IndexedLabel {
  std::string_view key;
  std::string_view field;
};

// Compared as whole texts, case-sensitively.
constexpr std::array<IndexedLabel, 6> kIndexedLabels = {{
    {"host.name", "host_name"},
    {"resource.host.name", "host_name"},
    {"service.name", "service_name"},
    {"resource.service.name", "service_name"},
    {"collector_id", "collector_id"},
    {"prax.collector.id", "collector_id"},
}};

Error predicate_error(store_client::PredicateError error) {
  return Error(std::string(store_client::display_text(error)));
}

// A failed leaf leaves the vector as it was and comes back as an Error with the store client's
// text.
Result<void> append(std::vector<Predicate>& predicates, std::expected<Predicate, store_client::PredicateError> leaf) {
  if (!leaf) return std::unexpected(predicate_error(leaf.error()));
  predicates.push_back(std::move(*leaf));
  return {};
}

Result<void> append_field(std::vector<Predicate>& predicates, std::string_view field, PredicateOperator op,
                          JsonScalar value) {
  return append(predicates, store_client::field_predicate(std::string(field), op, std::move(value)));
}

// The conjunction of the leaves as the query's predicate, plus the two ordering keys.
Result<::sorvik::v1::NativeQuery> finish_query(std::vector<Predicate> leaves, std::string_view first_key,
                                               std::string_view second_key, OrderDirection direction) {
  auto joined = store_client::combine_predicates(std::move(leaves), true);
  if (!joined) return std::unexpected(predicate_error(joined.error()));
  ::sorvik::v1::NativeQuery query;
  // The order counts: the second key settles ties between records that share the first, and both
  // run in the same direction.
  for (const std::string_view key : {first_key, second_key}) {
    ::sorvik::v1::OrderKey* order = query.add_order_by();
    order->set_field(std::string(key));
    // The message takes the bare number, so the values of OrderDirection must agree with those the
    // store expects.
    order->set_direction(std::to_underlying(direction));
  }
  *query.mutable_predicate() = std::move(joined->expression);
  return query;
}

// Explicit ranges keep this free of the locale and of the undefined result that std::isxdigit has
// for negative char values.
bool is_ascii_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<::sorvik::v1::NativeQuery> build_trace_id_query(std::string_view trace_id,
                                                       std::optional<std::string_view> search,
                                                       const LabelFilters& labels) {
  if (trace_id.size() != kTraceIdLength) return std::unexpected(Error("invalid trace id"));
  std::string normalised;
  normalised.reserve(trace_id.size());
  for (const char c : trace_id) {
    if (!is_ascii_hex_digit(c)) return std::unexpected(Error("invalid trace id"));
    // The id is matched by equality, so letters are folded to lower case first: "4BF9" and "4bf9"
    // within an id give the same query.
    normalised.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // A trace opened by id is shown whole, so nothing may narrow its spans; the raw length
  // counts here, a search of only spaces is still a filter.
  if ((search && !search->empty()) || !labels.empty()) {
    return std::unexpected(Error("open a trace ID without span filters to display the complete trace"));
  }
  std::vector<Predicate> leaves;
  if (auto added = append_field(leaves, "trace_id", PredicateOperator::Equality, std::move(normalised)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return finish_query(std::move(leaves), "start_ms", "span_id", OrderDirection::Ascending);
}

}  // namespace

// Labels add up: host.name and resource.host.name given together yield two equality leaves on
// host_name, and both must hold. On an error, leaves of earlier labels stay in the vector, so the
// caller has to drop it, as both builders here do.
Result<void> resource_filter_predicates(std::vector<Predicate>& predicates, const LabelFilters& labels) {
  for (const auto& [key, value] : labels) {
    const IndexedLabel* indexed = nullptr;
    for (const IndexedLabel& label : kIndexedLabels) {
      if (label.key == key) indexed = &label;
    }
    // An unknown label fails the search, since leaving it out would silently widen the result.
    if (indexed == nullptr) return std::unexpected(Error("signal label is not indexed: " + key));
    if (auto added = append_field(predicates, indexed->field, PredicateOperator::Equality, value); !added) {
      return added;
    }
  }
  return {};
}

Result<::sorvik::v1::NativeQuery> build_log_query(std::int64_t start_ms, std::int64_t end_ms,
                                                  std::optional<std::string_view> search,
                                                  std::optional<std::int32_t> severity, const LabelFilters& labels) {
  // Equal bounds pass; only an end before the start is refused.
  if (end_ms < start_ms) return std::unexpected(Error("invalid log time range"));
  std::vector<Predicate> leaves;
  // The first failure stays in added, and the steps up to the check below run only while it holds
  // success.
  Result<void> added = append_field(leaves, "timestamp_ms", PredicateOperator::LowerBound, JsonScalar::I64{start_ms});
  if (added) added = append_field(leaves, "timestamp_ms", PredicateOperator::UpperBound, JsonScalar::I64{end_ms});
  if (added && search) {
    const std::string_view text = trim_unicode_white_space(*search);
    // A search of nothing but white space adds no leaf here, whereas the trace id path refuses it
    // as a filter.
    if (!text.empty()) added = append(leaves, store_client::full_text_predicate("body_text", std::string(text)));
  }
  if (!added) return std::unexpected(std::move(added.error()));
  if (severity) {
    // Compared as unsigned, so negative severities are out of range too.
    if (static_cast<std::uint32_t>(*severity) > static_cast<std::uint32_t>(kSeverityMax)) {
      return std::unexpected(Error("invalid severity"));
    }
    // The severity is a minimum, not an exact match: 17 also finds 18 and above.
    added = append_field(leaves, "severity_number", PredicateOperator::LowerBound, JsonScalar::I64{*severity});
    if (!added) return std::unexpected(std::move(added.error()));
  }
  if (added = resource_filter_predicates(leaves, labels); !added) return std::unexpected(std::move(added.error()));
  return finish_query(std::move(leaves), "timestamp_ms", "record_id", OrderDirection::Descending);
}

Result<::sorvik::v1::NativeQuery> build_trace_query(std::int64_t start_ms, std::int64_t end_ms,
                                                    std::optional<std::string_view> trace_id,
                                                    std::optional<std::string_view> search,
                                                    const LabelFilters& labels) {
  // An empty id counts as none given and falls through to the range search. A malformed id is an
  // error and does not fall back to it.
  if (trace_id && !trace_id->empty()) return build_trace_id_query(*trace_id, search, labels);
  if (end_ms < start_ms) return std::unexpected(Error("invalid trace time range"));
  // Every span whose interval overlaps the range, bounds included.
  std::vector<Predicate> leaves;
  // The bounds are crossed on purpose. For the range 100 to 200, a span from 50 to 120 starts by
  // 200 and ends after 100, so it is found; one from 20 to 90 fails the second test and one from
  // 210 to 250 the first.
  Result<void> added = append_field(leaves, "start_ms", PredicateOperator::UpperBound, JsonScalar::I64{end_ms});
  if (added) added = append_field(leaves, "end_ms", PredicateOperator::LowerBound, JsonScalar::I64{start_ms});
  if (added && search) {
    const std::string_view text = trim_unicode_white_space(*search);
    if (!text.empty()) added = append(leaves, store_client::full_text_predicate("name", std::string(text)));
  }
  if (added) added = resource_filter_predicates(leaves, labels);
  if (!added) return std::unexpected(std::move(added.error()));
  return finish_query(std::move(leaves), "start_ms", "span_id", OrderDirection::Ascending);
}

}  // namespace prax::sorvik
