// Value discovery: one facet query, refused when it might have been cut short.

#include "prax_sorvik/discovery.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include <store_client/typed_json_query.hpp>

#include "prax_sorvik/native.hpp"

namespace prax::sorvik {

namespace v1 = ::sorvik::v1;
using store_client::JsonScalar;
using store_client::PredicateOperator;

namespace {

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;

Error predicate_error(store_client::PredicateError error) {
  return Error(std::string(store_client::display_text(error)));
}

}  // namespace

Result<std::string> discovered_value_text(std::string_view value_json) {
  try {
    // ordered_json: an object value is shown with its members as the store wrote them.
    const auto value = nlohmann::ordered_json::parse(value_json);
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
  } catch (const nlohmann::ordered_json::exception& error) {
    return std::unexpected(Error(error.what()));
  }
}

asio::awaitable<Result<std::vector<std::string>>> discover_values(DatasourceClient client, std::uint64_t start,
                                                                  std::uint64_t end, std::uint64_t limit,
                                                                  std::string field,
                                                                  std::optional<std::string> metric_name,
                                                                  const RequestScope* scope) {
  using Answer = Result<std::vector<std::string>>;
  if (limit == 0 || start > end) co_return Answer(std::unexpect, Error("invalid discovery bounds"));
  const std::uint64_t effective_limit = std::min(limit, kDiscoveryValueCap);

  std::vector<store_client::Predicate> predicates;
  auto lower = store_client::field_predicate(
      "timestamp_ms", PredicateOperator::LowerBound,
      JsonScalar(JsonScalar::I64{static_cast<std::int64_t>(start / kNanosecondsPerMillisecond)}));
  if (!lower) co_return Answer(std::unexpect, predicate_error(lower.error()));
  predicates.push_back(std::move(*lower));
  auto upper = store_client::field_predicate(
      "timestamp_ms", PredicateOperator::UpperBound,
      JsonScalar(JsonScalar::I64{static_cast<std::int64_t>(end / kNanosecondsPerMillisecond)}));
  if (!upper) co_return Answer(std::unexpect, predicate_error(upper.error()));
  predicates.push_back(std::move(*upper));
  if (metric_name) {
    auto name = store_client::field_predicate("metric_name", PredicateOperator::Equality,
                                              JsonScalar(std::move(*metric_name)));
    if (!name) co_return Answer(std::unexpect, predicate_error(name.error()));
    predicates.push_back(std::move(*name));
  }
  auto combined = store_client::combine_predicates(std::move(predicates), true);
  if (!combined) co_return Answer(std::unexpect, predicate_error(combined.error()));

  v1::NativeQuery query;
  v1::FacetRequest* facet = query.add_facets();
  facet->set_field(field);
  facet->set_limit(static_cast<std::uint32_t>(effective_limit + 1));
  *query.mutable_predicate() = std::move(combined->expression);

  auto answer = co_await run_native_query(client, std::move(query), "metric", std::string(), 1, scope);
  if (!answer) co_return Answer(std::unexpect, std::move(answer.error()));

  const auto& facets = answer->facet_results();
  const auto found = std::find_if(facets.begin(), facets.end(),
                                  [&](const v1::IndexFacetResult& result) { return result.field() == field; });
  if (found == facets.end()) co_return Answer(std::unexpect, Error("discovery result missing"));
  if (static_cast<std::uint64_t>(found->buckets_size()) > effective_limit) {
    co_return Answer(std::unexpect, Error("discovery exceeds result limit"));
  }

  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(found->buckets_size()));
  for (const v1::IndexFacetBucket& bucket : found->buckets()) {
    auto text = discovered_value_text(bucket.value_json());
    if (!text) co_return Answer(std::unexpect, std::move(text.error()));
    values.push_back(std::move(*text));
  }
  co_return values;
}

}  // namespace prax::sorvik
