// Value discovery: one facet query, refused when it might have been cut short.

#include "prax_sorvik/discovery.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "detail/json_record_reader.hpp"
#include "prax_sorvik/json_number_text.hpp"
#include "prax_sorvik/json_text.hpp"
#include "prax_sorvik/native.hpp"
#include <store_client/typed_json_query.hpp>

namespace prax::sorvik {

namespace v1 = ::sorvik::v1;
using store_client::JsonScalar;
using store_client::PredicateOperator;

namespace {

// Divides the nanosecond bounds of a request down to the unit of the timestamp_ms field.
constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;

Error predicate_error(store_client::PredicateError error) {
  return Error(std::string(store_client::display_text(error)));
}

// The parsed value as nlohmann's ordered_json, whose writer gives the compact text: object
// members keep the store's order, and a repeated key keeps its first place and last value.
// A number beyond what the parser holds is carried as its own text. The recursion is
// bounded by the parser's nesting limit.
nlohmann::ordered_json ordered_value(simdjson::dom::element value, const JsonDocument& document) {
  // Each case has already matched the element's type, so the value_unsafe calls below it cannot
  // meet a type mismatch.
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::ordered_json object(nlohmann::ordered_json::value_t::object);
      const simdjson::dom::object members = value.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair member : members) {
        // The lookup returns the existing member for a repeated key, so {"b":1,"a":2,"b":3}
        // becomes {"b":3,"a":2}.
        object[std::string(member.key)] = ordered_value(member.value, document);
      }
      return object;
    }
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::ordered_json array(nlohmann::ordered_json::value_t::array);
      const simdjson::dom::array elements = value.get_array().value_unsafe();
      for (const simdjson::dom::element element : elements) {
        array.push_back(ordered_value(element, document));
      }
      return array;
    }
    case simdjson::dom::element_type::STRING:
      return nlohmann::ordered_json(std::string(value.get_string().value_unsafe()));
    case simdjson::dom::element_type::INT64: return nlohmann::ordered_json(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return nlohmann::ordered_json(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      if (const auto text = document.number_text(value)) return json_number_text<nlohmann::ordered_json>(*text);
      return nlohmann::ordered_json(value.get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL: return nlohmann::ordered_json(value.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: return nlohmann::ordered_json(nullptr);
  }
  return nlohmann::ordered_json();
}

}  // namespace

// A string comes back bare, without quotes or escapes, and every other value as compact JSON. The
// stored values "5" and 5 therefore both give the text 5.
Result<std::string> discovered_value_text(std::string_view value_json) {
  // The store's bytes are read by the nesting-bounded reader of stored records: an answer
  // nested deeper than it allows fails here instead of exhausting a worker's stack.
  auto document = detail::parse_document(value_json);
  if (!document) return std::unexpected(Error(std::move(document.error().message)));
  std::string_view text;
  // The get fails for any type but a string, which then falls through to the JSON writer. The view
  // points into the parser's storage, so it is copied before the document goes away.
  if (document->root().get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return compact_json_text(ordered_value(document->root(), *document));
}

// The arguments held by value live in the coroutine's frame across the query's suspension. The
// scope is a bare pointer, so what it points to must outlive the call.
asio::awaitable<Result<std::vector<std::string>>> discover_values(DatasourceClient client, std::uint64_t start,
                                                                  std::uint64_t end, std::uint64_t limit,
                                                                  std::string field,
                                                                  std::optional<std::string> metric_name,
                                                                  const profiling::RequestScope* scope) {
  using Answer = Result<std::vector<std::string>>;
  // Equal bounds are accepted, as start and end may fall on the same instant.
  if (limit == 0 || start > end) co_return Answer(std::unexpect, Error("invalid discovery bounds"));
  // A limit above the cap is lowered to it rather than refused.
  const std::uint64_t effective_limit = std::min(limit, kDiscoveryValueCap);

  std::vector<store_client::Predicate> predicates;
  // The division rounds down, so a start of 1,999,999 ns becomes 1 ms. Dividing before the cast
  // keeps even the largest unsigned value within the signed 64-bit range.
  auto lower = store_client::field_predicate(
      "timestamp_ms", PredicateOperator::LowerBound,
      JsonScalar(JsonScalar::I64{static_cast<std::int64_t>(start / kNanosecondsPerMillisecond)}));
  if (!lower) co_return Answer(std::unexpect, predicate_error(lower.error()));
  predicates.push_back(std::move(*lower));
  // The end rounds down the same way, so start <= end still holds between the two millisecond
  // bounds.
  auto upper = store_client::field_predicate(
      "timestamp_ms", PredicateOperator::UpperBound,
      JsonScalar(JsonScalar::I64{static_cast<std::int64_t>(end / kNanosecondsPerMillisecond)}));
  if (!upper) co_return Answer(std::unexpect, predicate_error(upper.error()));
  predicates.push_back(std::move(*upper));
  // Without a metric name the query is bounded by time alone.
  if (metric_name) {
    auto name =
        store_client::field_predicate("metric_name", PredicateOperator::Equality, JsonScalar(std::move(*metric_name)));
    if (!name) co_return Answer(std::unexpect, predicate_error(name.error()));
    predicates.push_back(std::move(*name));
  }
  auto combined = store_client::combine_predicates(std::move(predicates), true);
  if (!combined) co_return Answer(std::unexpect, predicate_error(combined.error()));

  v1::NativeQuery query;
  v1::FacetRequest* facet = query.add_facets();
  // Copied, not moved: the field name is needed again to find its result in the answer.
  facet->set_field(field);
  // One value more than allowed is requested, which makes a cut visible. With a limit of 10 the
  // store is asked for 11: ten buckets or fewer are the full set, an eleventh proves there are
  // more.
  facet->set_limit(static_cast<std::uint32_t>(effective_limit + 1));
  *query.mutable_predicate() = std::move(combined->expression);

  auto answer = co_await run_native_query(client, std::move(query), "metric", std::string(), 1, scope);
  if (!answer) co_return Answer(std::unexpect, std::move(answer.error()));
  // Passes the limit without the extra one, so that the extra bucket counts as an excess.
  co_return facet_values(*answer, field, effective_limit);
}

Result<std::vector<std::string>> facet_values(const v1::QueryRecordsResponse& answer, std::string_view field,
                                              std::uint64_t effective_limit) {
  const auto& facets = answer.facet_results();
  const auto found = std::find_if(facets.begin(), facets.end(),
                                  [&](const v1::IndexFacetResult& result) { return result.field() == field; });
  // A missing result is an error, whereas a result with no buckets gives an empty list.
  if (found == facets.end()) return std::unexpected(Error("discovery result missing"));
  // Exactly effective_limit buckets still pass. One more refuses the whole answer, so a caller
  // never takes a partial list for a complete one.
  if (static_cast<std::uint64_t>(found->buckets_size()) > effective_limit) {
    return std::unexpected(Error("discovery exceeds result limit"));
  }

  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(found->buckets_size()));
  for (const v1::IndexFacetBucket& bucket : found->buckets()) {
    auto text = discovered_value_text(bucket.value_json());
    // One unreadable value fails the whole call, and the texts gathered so far are dropped.
    if (!text) return std::unexpected(std::move(text.error()));
    values.push_back(std::move(*text));
  }
  // The texts keep the order of the buckets and are not made unique.
  return values;
}

}  // namespace prax::sorvik
