/*
 * Reads one query target from JSON into a Query. The parsed document goes through read_record,
 * which hands each known member to read_query_member by its index; that picks the member's reader,
 * and assign stores the value or passes the refusal on. The first refusal ends the reading and the
 * partly filled Query is dropped. Members that are absent keep the values a new Query starts with.
 * The readers copy text out of the document, so the result does not depend on it.
 */
#include "prax_grafana/host/query.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "detail/strict_json.hpp"

namespace prax::grafana {
namespace {

using detail::JsonElement;
using detail::JsonStep;
using detail::ValuePlace;

// Kept in the order of Aggregation's values, since the position is cast to the enum and back:
// "sum" at position 2 becomes the enumerator of value 2. A new name also has to be added to the
// text in unknown_variant.
constexpr std::array<std::string_view, 8> kAggregationNames = {
    "latest", "mean", "sum", "min", "max", "rate", "histogram_quantile", "count"};

// The position of a name is its case label in read_query_member and its place in a record written
// as an array. "limit" is index 9, so it is the tenth array element. Reordering the names changes
// how array records are read.
constexpr std::array<std::string_view, 11> kQueryMembers = {"signal",   "metric",    "search",   "traceId",
                                                            "severity", "operation", "labels",   "groupBy",
                                                            "quantile", "limit",     "pageToken"};

// The match is exact: "Mean" or an empty name gives nullopt.
std::optional<Aggregation> aggregation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAggregationNames.size(); ++i) {
    if (kAggregationNames[i] == name) return static_cast<Aggregation>(i);
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view name) {
  return fmt::format(
      "unknown variant `{}`, expected one of `latest`, `mean`, `sum`, `min`, `max`, `rate`, "
      "`histogram_quantile`, `count`",
      name);
}

// A whole number beyond 64 bits, which the document holds only as its text.
bool is_wide_integer(const JsonElement& value, const detail::JsonDocument& document) {
  // number_text yields text just for numbers the DOM cannot hold, so 20000000000000000000 counts,
  // while 5 does not and 1e400 is excluded by its exponent.
  const auto text = document.number_text(value);
  return text && text->find_first_of(".eE") == std::string_view::npos;
}

// "mean" or {"mean": null}.
prax::Result<Aggregation> read_aggregation(const JsonElement& value, const ValuePlace& place) {
  constexpr std::string_view kExpected = "enum Aggregation";
  std::string_view name;
  // get() returns an error code that converts to false on success, so this branch is the one taken
  // for strings.
  if (!value.get_string().get(name)) {
    if (auto variant = aggregation_from_name(name)) return *variant;
    return std::unexpected(place.refuse(unknown_variant(name)));
  }
  if (!value.is_object()) return std::unexpected(place.invalid_type("operation", value, kExpected));
  auto members = detail::object_of(value);
  auto member = members.begin();
  if (member == members.end()) {
    return std::unexpected(place.invalid_type("operation", value, "a variant name or a one-key object"));
  }
  // The first key is judged before the number of keys, so {"median": null, "sum": null} is refused
  // for its unknown name.
  auto variant = aggregation_from_name((*member).key);
  if (!variant) return std::unexpected(place.refuse(unknown_variant((*member).key), JsonStep::key(0)));
  if (!(*member).value.is_null()) {
    return std::unexpected(
        place.invalid_type("operation", (*member).value, "null for a unit variant", JsonStep::value(0)));
  }
  // A second key is refused whatever it is, even a repeat of the first, because the DOM keeps
  // both.
  if (++member != members.end()) {
    return std::unexpected(
        place.refuse("invalid type for `operation`: an object with more than one key, "
                     "expected a variant name or a one-key object",
                     JsonStep::key(1)));
  }
  return *variant;
}

prax::Result<std::int32_t> read_severity(const JsonElement& value, const ValuePlace& place) {
  constexpr std::string_view kOutOfRange = "invalid value for `severity`: expected a signed 32-bit integer";
  std::int64_t number = 0;
  // simdjson reports INT64 for whole numbers that fit it and UINT64 just for larger ones. So
  // 9223372036854775808 is out of range, whereas 1.0 is a DOUBLE and is refused as the wrong kind.
  if (value.type() != simdjson::dom::element_type::INT64 || value.get_int64().get(number)) {
    if (value.type() == simdjson::dom::element_type::UINT64 || is_wide_integer(value, place.document())) {
      return std::unexpected(place.refuse(kOutOfRange));
    }
    return std::unexpected(place.invalid_type("severity", value, "a signed 32-bit integer"));
  }
  // 3000000000 fits 64 bits and gets this far, but the narrowing cast below would change its
  // value.
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(place.refuse(kOutOfRange));
  }
  return static_cast<std::int32_t>(number);
}

prax::Result<std::uint64_t> read_limit(const JsonElement& value, const ValuePlace& place) {
  constexpr std::string_view kOutOfRange = "invalid value for `limit`: expected an unsigned 64-bit integer";
  // Comes before the switch so that a number wider than 64 bits is refused as out of range, not by
  // its kind.
  if (is_wide_integer(value, place.document())) return std::unexpected(place.refuse(kOutOfRange));
  switch (value.type()) {
    case simdjson::dom::element_type::UINT64: return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
      std::int64_t number = value.get_int64().value_unsafe();
      // A negative number would wrap in the cast: -1 would become the largest limit.
      if (number < 0) return std::unexpected(place.refuse(kOutOfRange));
      return static_cast<std::uint64_t>(number);
    }
    default: return std::unexpected(place.invalid_type("limit", value, "an unsigned 64-bit integer"));
  }
}

prax::Result<double> read_quantile(const JsonElement& value, const ValuePlace& place) {
  // Numbers the DOM holds skip this block and are converted in the switch. Here
  // 20000000000000000000 becomes 2e19, while 1e400 is refused. No reader here limits the quantile
  // to 0 to 1.
  if (const auto text = place.document().number_text(value)) {
    // A whole number beyond 64 bits is taken as the nearest float, as any integer is; a
    // number beyond the float range has none.
    double number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error == std::errc() && std::isfinite(number)) return number;
    return std::unexpected(place.refuse("invalid value for `quantile`: expected a 64-bit float"));
  }
  switch (value.type()) {
    case simdjson::dom::element_type::DOUBLE: return value.get_double().value_unsafe();
    case simdjson::dom::element_type::INT64: return static_cast<double>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return static_cast<double>(value.get_uint64().value_unsafe());
    default: return std::unexpected(place.invalid_type("quantile", value, "a number"));
  }
}

prax::Result<std::map<std::string, std::string>> read_labels(const JsonElement& value, const ValuePlace& place) {
  if (!value.is_object()) return std::unexpected(place.invalid_type("labels", value, "a map of strings"));
  std::map<std::string, std::string> labels;
  // Counted apart from labels.size(), which does not grow on a repeated key: in {"a": "x", "a":
  // "y", "b": 3} the refusal belongs at ordinal 2, when the map holds one label.
  std::size_t ordinal = 0;
  for (auto member : detail::object_of(value)) {
    std::string_view text;
    if (member.value.get_string().get(text)) {
      return std::unexpected(
          place.invalid_type("labels", member.value, "a string label value", JsonStep::value(ordinal)));
    }
    // The last value of a repeated label wins, unlike a repeated member of the query itself, which
    // read_record refuses.
    labels.insert_or_assign(std::string(member.key), std::string(text));
    ++ordinal;
  }
  return labels;
}

prax::Result<std::vector<std::string>> read_group_by(const JsonElement& value, const ValuePlace& place) {
  if (!value.is_array()) return std::unexpected(place.invalid_type("groupBy", value, "a sequence of strings"));
  std::vector<std::string> names;
  for (auto element : detail::array_of(value)) {
    std::string_view text;
    if (element.get_string().get(text)) {
      // Every earlier element has been added, so names.size() is the index of the one refused.
      return std::unexpected(place.invalid_type("groupBy", element, "a string", JsonStep::element(names.size())));
    }
    names.emplace_back(text);
  }
  return names;
}

prax::Result<std::vector<std::uint8_t>> read_page_token(const JsonElement& value, const ValuePlace& place) {
  constexpr std::string_view kOutOfRange = "invalid value for `pageToken`: expected a byte 0 to 255";
  if (!value.is_array()) return std::unexpected(place.invalid_type("pageToken", value, "a sequence of bytes"));
  std::vector<std::uint8_t> bytes;
  for (auto element : detail::array_of(value)) {
    const JsonStep at = JsonStep::element(bytes.size());
    std::int64_t number = -1;
    // A UINT64 lies above the signed range and so is far past 255; like a wide integer it is
    // refused for its range, not its kind.
    if (element.type() != simdjson::dom::element_type::INT64) {
      if (element.type() == simdjson::dom::element_type::UINT64 || is_wide_integer(element, place.document())) {
        return std::unexpected(place.refuse(kOutOfRange, at));
      }
      return std::unexpected(place.invalid_type("pageToken", element, "a byte 0 to 255", at));
    }
    number = element.get_int64().value_unsafe();
    if (number < 0 || number > 255) return std::unexpected(place.refuse(kOutOfRange, at));
    bytes.push_back(static_cast<std::uint8_t>(number));
  }
  return bytes;
}

// Moves a read member into its place, or passes the refusal on.
template <typename T, typename Target>
prax::Result<void> assign(prax::Result<T> read, Target& target) {
  // On a refusal the target keeps its earlier value.
  if (!read) return std::unexpected(std::move(read.error()));
  target = std::move(*read);
  return {};
}

// The case labels follow kQueryMembers. Null is accepted for severity and quantile alone, where it
// clears the value; the other readers refuse it as the wrong kind.
prax::Result<void> read_query_member(Query& query, std::size_t index, const JsonElement& value,
                                     const ValuePlace& place) {
  switch (index) {
    case 0: return assign(detail::read_text(value, "signal", place), query.signal);
    case 1: return assign(detail::read_text(value, "metric", place), query.metric);
    case 2: return assign(detail::read_text(value, "search", place), query.search);
    case 3: return assign(detail::read_text(value, "traceId", place), query.trace_id);
    case 4:
      if (value.is_null()) {
        query.severity.reset();
        return {};
      }
      return assign(read_severity(value, place), query.severity);
    case 5: return assign(read_aggregation(value, place), query.operation);
    case 6: return assign(read_labels(value, place), query.labels);
    case 7: return assign(read_group_by(value, place), query.group_by);
    case 8:
      if (value.is_null()) {
        query.quantile.reset();
        return {};
      }
      return assign(read_quantile(value, place), query.quantile);
    case 9: return assign(read_limit(value, place), query.limit);
    case 10: return assign(read_page_token(value, place), query.page_token);
    default: return {};
  }
}

}  // namespace

std::string_view aggregation_name(Aggregation aggregation) noexcept {
  // A value outside the table, negative ones included, becomes an index past its end and reads
  // "unknown".
  auto index = static_cast<std::size_t>(aggregation);
  return index < kAggregationNames.size() ? kAggregationNames[index] : std::string_view("unknown");
}

// Empty text, "{}" and "[]" all give an unchanged new Query, and ["a", "b"] sets signal and
// metric.
prax::Result<Query> read_query(std::string_view json) {
  auto document = detail::parse_record_document(json);
  if (!document) return std::unexpected(std::move(document.error()));
  Query query;
  auto read = detail::read_record(*document, "Query", kQueryMembers,
                                  [&](std::size_t index, const detail::JsonElement& value, const ValuePlace& place) {
                                    return read_query_member(query, index, value, place);
                                  });
  if (!read) return std::unexpected(std::move(read.error()));
  return query;
}

}  // namespace prax::grafana
