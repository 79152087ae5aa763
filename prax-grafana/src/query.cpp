/*
 * Turns a query's JSON text into a Query, and an Aggregation back into its name. The text is
 * parsed into a document, then the record reader calls back with a member's index and value, and a
 * switch on this index picks the typed reader and the field to fill. Wrong types and out-of-range
 * numbers get separate error texts. The name tables, the enum and the switch are tied together by
 * position alone, so they have to change together.
 */
#include "prax_grafana/query.hpp"

#include <array>
#include <limits>

#include "detail/strict_json.hpp"

namespace prax::grafana {
namespace {

using detail::JsonElement;
using detail::invalid_type;

// The position is the enumerator's value: index 1 is "mean" and index 7 is "count". It is used in
// both directions, so the order has to match Aggregation.
constexpr std::array<std::string_view, 8> kAggregationNames = {
    "latest", "mean", "sum", "min", "max", "rate", "histogram_quantile", "count"};

// A name's index here is its case number in read_query_member: "severity" at 4 reaches case 4. A
// name added without a case would fall to the default there and store nothing.
constexpr std::array<std::string_view, 11> kQueryMembers = {
    "signal", "metric", "search", "traceId", "severity", "operation",
    "labels", "groupBy", "quantile", "limit", "pageToken"};

// The match is exact, so "Mean" is refused. The error text spells the names out by hand and has to
// follow the table.
prax::Result<Aggregation> aggregation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAggregationNames.size(); ++i) {
    if (kAggregationNames[i] == name) return static_cast<Aggregation>(i);
  }
  return std::unexpected(prax::Error(fmt::format(
      "unknown variant `{}`, expected one of `latest`, `mean`, `sum`, `min`, `max`, `rate`, "
      "`histogram_quantile`, `count`",
      name)));
}

// "mean" or {"mean": null}.
prax::Result<Aggregation> read_aggregation(const JsonElement& value) {
  constexpr std::string_view kExpected = "enum Aggregation";
  std::string_view name;
  // get returns an error code, so a false result means the string was read.
  if (!value.get_string().get(name)) return aggregation_from_name(name);
  if (!value.is_object()) return std::unexpected(invalid_type("operation", value, kExpected));
  auto members = detail::object_of(value);
  auto member = members.begin();
  // An empty object has no first member to look at, so this comes before the iterator is
  // dereferenced.
  if (member == members.end()) {
    return std::unexpected(invalid_type("operation", value, "a variant name or a one-key object"));
  }
  // The key is judged before its value and before the member count, so {"foo": 1, "bar": 2} is
  // reported as an unknown variant.
  auto variant = aggregation_from_name((*member).key);
  if (!variant) return variant;
  if (!(*member).value.is_null()) {
    return std::unexpected(invalid_type("operation", (*member).value, "null for a unit variant"));
  }
  // Steps past the one accepted member; anything after it makes the object ambiguous.
  if (++member != members.end()) {
    return std::unexpected(prax::Error("invalid type for `operation`: an object with more than one key, "
                                       "expected a variant name or a one-key object"));
  }
  return variant;
}

prax::Result<std::int32_t> read_severity(const JsonElement& value) {
  std::int64_t number = 0;
  // simdjson uses UINT64 only for integers too large for a signed 64-bit one, so that type means a
  // range error, while 3.0 is a double and gets the type error.
  if (value.type() != simdjson::dom::element_type::INT64 || value.get_int64().get(number)) {
    if (value.type() == simdjson::dom::element_type::UINT64) {
      return std::unexpected(prax::Error("invalid value for `severity`: expected a signed 32-bit integer"));
    }
    return std::unexpected(invalid_type("severity", value, "a signed 32-bit integer"));
  }
  // 2147483648 fits the 64-bit read but not the field, so the range is checked before the
  // narrowing cast.
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(prax::Error("invalid value for `severity`: expected a signed 32-bit integer"));
  }
  return static_cast<std::int32_t>(number);
}

// Ordinary limits such as 100 arrive as INT64 and need the sign check; UINT64 comes only above the
// signed range. Zero passes here, and the record roads set their own bounds later.
prax::Result<std::uint64_t> read_limit(const JsonElement& value) {
  switch (value.type()) {
    // The type tag has just been matched, so the unchecked getter cannot fail.
    case simdjson::dom::element_type::UINT64: return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::INT64: {
      std::int64_t number = value.get_int64().value_unsafe();
      if (number < 0) {
        return std::unexpected(prax::Error("invalid value for `limit`: expected an unsigned 64-bit integer"));
      }
      return static_cast<std::uint64_t>(number);
    }
    default: return std::unexpected(invalid_type("limit", value, "an unsigned 64-bit integer"));
  }
}

// Integers widen to double, so 1 and 1.0 read alike. Only the type is judged here, not the range.
prax::Result<double> read_quantile(const JsonElement& value) {
  switch (value.type()) {
    case simdjson::dom::element_type::DOUBLE: return value.get_double().value_unsafe();
    case simdjson::dom::element_type::INT64: return static_cast<double>(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return static_cast<double>(value.get_uint64().value_unsafe());
    default: return std::unexpected(invalid_type("quantile", value, "a number"));
  }
}

prax::Result<std::map<std::string, std::string>> read_labels(const JsonElement& value) {
  if (!value.is_object()) return std::unexpected(invalid_type("labels", value, "a map of strings"));
  std::map<std::string, std::string> labels;
  for (auto member : detail::object_of(value)) {
    std::string_view text;
    // A number or boolean is refused rather than turned into text.
    if (member.value.get_string().get(text)) {
      return std::unexpected(invalid_type("labels", member.value, "a string label value"));
    }
    // Should a key come up more than once, the later value wins.
    labels.insert_or_assign(std::string(member.key), std::string(text));
  }
  return labels;
}

prax::Result<std::vector<std::string>> read_group_by(const JsonElement& value) {
  if (!value.is_array()) return std::unexpected(invalid_type("groupBy", value, "a sequence of strings"));
  std::vector<std::string> names;
  for (auto element : detail::array_of(value)) {
    std::string_view text;
    if (element.get_string().get(text)) {
      return std::unexpected(invalid_type("groupBy", element, "a string"));
    }
    names.emplace_back(text);
  }
  return names;
}

// The token is an array of numbers: [1, 255] becomes two bytes, while 256 or -1 is a range error
// and "a" a type error. One bad element refuses the whole token.
prax::Result<std::vector<std::uint8_t>> read_page_token(const JsonElement& value) {
  if (!value.is_array()) return std::unexpected(invalid_type("pageToken", value, "a sequence of bytes"));
  std::vector<std::uint8_t> bytes;
  for (auto element : detail::array_of(value)) {
    std::int64_t number = -1;
    if (element.type() != simdjson::dom::element_type::INT64) {
      if (element.type() == simdjson::dom::element_type::UINT64) {
        return std::unexpected(prax::Error("invalid value for `pageToken`: expected a byte 0 to 255"));
      }
      return std::unexpected(invalid_type("pageToken", element, "a byte 0 to 255"));
    }
    number = element.get_int64().value_unsafe();
    if (number < 0 || number > 255) {
      return std::unexpected(prax::Error("invalid value for `pageToken`: expected a byte 0 to 255"));
    }
    bytes.push_back(static_cast<std::uint8_t>(number));
  }
  return bytes;
}

// Moves a read member into its place, or passes the refusal on.
template <typename T, typename Target>
prax::Result<void> assign(prax::Result<T> read, Target& target) {
  if (!read) return std::unexpected(std::move(read.error()));
  // Target may differ from T: a plain number lands in the resettable severity or quantile.
  target = std::move(*read);
  return {};
}

prax::Result<void> read_query_member(Query& query, std::size_t index, const JsonElement& value) {
  switch (index) {
    case 0: return assign(detail::read_text(value, "signal"), query.signal);
    case 1: return assign(detail::read_text(value, "metric"), query.metric);
    case 2: return assign(detail::read_text(value, "search"), query.search);
    case 3: return assign(detail::read_text(value, "traceId"), query.trace_id);
    case 4:
      // For severity and quantile null means "not set"; operation, labels, groupBy, limit and
      // pageToken refuse it.
      if (value.is_null()) {
        query.severity.reset();
        return {};
      }
      return assign(read_severity(value), query.severity);
    case 5: return assign(read_aggregation(value), query.operation);
    case 6: return assign(read_labels(value), query.labels);
    case 7: return assign(read_group_by(value), query.group_by);
    case 8:
      if (value.is_null()) {
        query.quantile.reset();
        return {};
      }
      return assign(read_quantile(value), query.quantile);
    case 9: return assign(read_limit(value), query.limit);
    case 10: return assign(read_page_token(value), query.page_token);
    default: return {};
  }
}

}  // namespace

// A value outside the table gives "unknown" instead of reading past its end; a negative one turns
// into a huge index and is caught too.
std::string_view aggregation_name(Aggregation aggregation) noexcept {
  auto index = static_cast<std::size_t>(aggregation);
  return index < kAggregationNames.size() ? kAggregationNames[index] : std::string_view("unknown");
}

prax::Result<Query> read_query(std::string_view json) {
  auto document = detail::parse_record_document(json);
  if (!document) return std::unexpected(std::move(document.error()));
  Query query;
  auto read = detail::read_record(document->root, "Query", kQueryMembers,
                                  [&](std::size_t index, const detail::JsonElement& value) {
                                    return read_query_member(query, index, value);
                                  });
  // The partly filled query is dropped on a refusal, so a caller never sees one.
  if (!read) return std::unexpected(std::move(read.error()));
  return query;
}

}  // namespace prax::grafana
