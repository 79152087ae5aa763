/*
 * Checks how the store's facet values become a list of plain strings. The DiscoveredValueTextTest
 * cases hand JSON text straight to discovered_value_text; the DiscoveryTest cases run
 * discover_values against the fixture's test store. There a test first sets the store's answer,
 * then calls discover(), and then compares the returned list or error with the requests the
 * handler kept in requests_.
 */
#include "prax_sorvik/discovery.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapter_test_support.hpp"
#include <store_client/typed_json_query.hpp>

namespace prax::sorvik::test {
namespace {

namespace v1 = ::sorvik::v1;
using store_client::JsonScalar;
using store_client::PredicateOperator;

TEST(DiscoveredValueTextTest, StringsGiveTheirContentOtherValuesTheirCompactText) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("http_requests_total")", "http_requests_total"},
      {R"( "a\nb\u00e9" )", "a\nb\xc3\xa9"},
      {"42", "42"},
      {"true", "true"},
      {"null", "null"},
      {"-1.5", "-1.5"},
      {"169328.9164401905", "169328.9164401905"},  // floats in their shortest form
      {"1e23", "1e+23"},
      {R"({"f":[1e23, 2]})", R"({"f":[1e+23,2]})"},
      {R"({ "b" : 1, "a" : [ 1 , 2 ] })", R"({"b":1,"a":[1,2]})"},
  };
  for (const auto& c : cases) {
    auto text = discovered_value_text(c.json);
    ASSERT_TRUE(text) << c.json << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.json;
  }
}

// {"a":{"a":...1...}} with `levels` objects.
std::string nested_objects(std::size_t levels) {
  std::string json;
  for (std::size_t i = 0; i < levels; ++i) json += R"({"a":)";
  // The innermost value is the number 1, so levels = 2 gives {"a":{"a":1}} and levels = 0 gives a
  // bare 1.
  return json + "1" + std::string(levels, '}');
}

// The 128 brackets are one level too many. The rows with 100,000 levels must end in the same
// error; a reader that recursed without a bound could run out of stack on them.
TEST(DiscoveredValueTextTest, InvalidJsonFailsWithTheReadersError) {
  const std::string structure =
      "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";
  const std::string too_deep = "The JSON document was too deep (too many nested objects and arrays)";
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "Empty: no JSON found"},
      {"tru", "Problem while parsing an atom starting with the letter 't'"},
      {"1 2", structure},
      {"{", structure},
      {"[1]]", structure},
      {"\xEF\xBB\xBF\"a\"", structure},  // a byte-order mark is not white space
      {"\"\xff\"", "The input is not valid UTF-8"},
      {std::string(128, '[') + std::string(128, ']'), too_deep},
      {std::string(100'000, '[') + std::string(100'000, ']'), too_deep},
      {nested_objects(100'000), too_deep},
  };
  for (const auto& c : cases) {
    auto text = discovered_value_text(c.json);
    // Only 16 bytes of the input are printed, because the longest row, 100,000 nested objects, is
    // 600,001 bytes long.
    ASSERT_FALSE(text) << c.json.substr(0, 16);
    EXPECT_EQ(text.error().message(), c.error) << c.json.substr(0, 16);
  }
}

TEST(DiscoveredValueTextTest, NestingUpToTheLimitIsShownCompactly) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  // The space and the newline around the value add no level and do not reach the result.
  auto text = discovered_value_text(" " + deepest + "\n");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, deepest);
  // 1e5 is a float and keeps a fractional part when written, 100000.0, while the integer 2 stays
  // bare.
  auto object = discovered_value_text(R"({"a":1,"b":{"c":[true,null,1e5]},"a":2})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(*object, R"({"a":2,"b":{"c":[true,null,100000.0]}})");  // a repeated key keeps its first place
}

// A facet value may be any JSON: numbers beyond what the reader holds keep their own text.
TEST(DiscoveredValueTextTest, NumbersBeyondTheReadersTypesKeepTheirText) {
  // 18446744073709551616 is one more than an unsigned 64-bit integer holds, -9223372036854775809
  // is one below the signed minimum, and 1e400 exceeds the largest double. Inside containers the
  // spaces still go, but -1E+999 keeps even its capital E. Where the key n is repeated, the text
  // of the later number must survive.
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {"18446744073709551616", "18446744073709551616"},
      {" -9223372036854775809\n", "-9223372036854775809"},
      {"1e400", "1e400"},
      {R"([1, 123456789012345678901234567890, {"b": -1E+999, "a": 2.5}])",
       R"([1,123456789012345678901234567890,{"b":-1E+999,"a":2.5}])"},
      {R"({"n":18446744073709551616,"n":99999999999999999999})", R"({"n":99999999999999999999})"},
  };
  for (const auto& c : cases) {
    auto text = discovered_value_text(c.json);
    ASSERT_TRUE(text) << c.json << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.json;
  }
}

// 127 levels pass, the value itself the first, whatever the innermost container holds;
// 128 are refused.
TEST(DiscoveredValueTextTest, NestingEdgeIsOneHundredTwentySevenLevels) {
  const std::string too_deep = "The JSON document was too deep (too many nested objects and arrays)";
  // A scalar adds no level: 127 brackets around a number are still 127 levels, also when the
  // number is too wide for 64 bits.
  for (const std::string innermost : {"", "1", "18446744073709551616"}) {
    const std::string at_edge = std::string(127, '[') + innermost + std::string(127, ']');
    auto text = discovered_value_text(at_edge);
    ASSERT_TRUE(text) << innermost << ": " << text.error().message();
    EXPECT_EQ(*text, at_edge);
    // The same text with one more pair of brackets has 128 levels, so the limit is pinned from
    // both sides.
    auto beyond = discovered_value_text("[" + at_edge + "]");
    ASSERT_FALSE(beyond) << innermost;
    EXPECT_EQ(beyond.error().message(), too_deep) << innermost;
  }
  // Objects count like arrays.
  auto objects = discovered_value_text(nested_objects(127));
  ASSERT_TRUE(objects) << objects.error().message();
  EXPECT_FALSE(discovered_value_text(nested_objects(128)));
}

// Runs discover_values against the test store. The answer helpers set what the store returns, and
// requests_ shows what it was asked.
class DiscoveryTest : public StoreFixture {
 protected:
  // Every query answered with one facet `field` holding `count` buckets "v0", "v1", ...
  void answer_with_facet(std::string field, std::size_t count) {
    v1::QueryRecordsResponse response;
    auto* facet = response.add_facet_results();
    // The facet is added even when count is 0. The answer then names the field without values,
    // which is a successful empty list and not the "discovery result missing" error.
    facet->set_field(std::move(field));
    // value_json holds JSON text, so the quotes belong to the value: bucket 0 carries "v0" in
    // quotes and is discovered as v0 without them.
    for (std::size_t i = 0; i < count; ++i) facet->add_buckets()->set_value_json("\"v" + std::to_string(i) + "\"");
    answer(response);
  }
  void answer(v1::QueryRecordsResponse response) {
    // The handler owns a copy of the response. A test that changes its response afterwards must
    // call answer again for the store to return the change.
    server_->on_query_records([this, response](std::uint64_t, const v1::QueryRecordsRequest& request) {
      // Kept before the answer goes out, so a test that has its result can also read the request.
      requests_.add(request);
      return testing::store::QueryRecordsAnswer(response);
    });
  }
  // start and end are in nanoseconds, while the query compares milliseconds: 5'000'000 is sent as
  // 5.
  Result<std::vector<std::string>> discover(std::uint64_t start, std::uint64_t end, std::uint64_t limit,
                                            std::optional<std::string> metric = std::nullopt,
                                            std::string field = "metric_name") {
    return run_test(discover_values(make_client(), start, end, limit, std::move(field), std::move(metric)));
  }
  // A success becomes "<values>", so a test that expects an error fails with a readable comparison
  // instead of reading an error that is not there.
  std::string error_of(const Result<std::vector<std::string>>& result) {
    return result ? "<values>" : result.error().message();
  }

  KeptRequests<v1::QueryRecordsRequest> requests_;
};

// Builds an expected comparison. The result of field_predicate is read unchecked, so name and
// value must be ones it accepts.
v1::PredicateExpression field(std::string name, PredicateOperator op, JsonScalar value) {
  return store_client::field_predicate(std::move(name), op, std::move(value))->expression;
}

TEST_F(DiscoveryTest, AsksForOneFacetValueBeyondTheLimitWithinTheWindow) {
  answer_with_facet("metric_name", 0);
  ASSERT_TRUE(discover(1'999'999, 5'000'000, 7, "cpu"));
  const auto requests = requests_.all();
  ASSERT_EQ(requests.size(), 1u);
  const v1::QueryRecordsRequest& sent = requests[0];
  // The record limit is 1 although the discovery limit is 7: the values come from the facet, not
  // from records.
  EXPECT_EQ(sent.limit(), 1u);
  EXPECT_TRUE(sent.page_token().empty());
  const v1::NativeQuery& query = sent.query().native_query();
  ASSERT_EQ(query.facets_size(), 1);
  EXPECT_EQ(query.facets(0).field(), "metric_name");
  // 7 + 1 = 8. An eighth value would reveal that there are more than the caller allowed.
  EXPECT_EQ(query.facets(0).limit(), 8u);
  // Sizes are not negative, so the sum is 0 only if the query has none of the four.
  EXPECT_EQ(query.order_by_size() + query.aggregates_size() + query.keyed_groups_size() + query.aggregations_size(), 0);

  // signal = metric, then the discovery's own conjunction; the start's fraction is dropped.
  const auto& confined = query.predicate().conjunction();
  ASSERT_EQ(confined.children_size(), 2);
  EXPECT_EQ(confined.children(0).SerializeAsString(),
            field("signal", PredicateOperator::Equality, "metric").SerializeAsString());
  const auto& own = confined.children(1).conjunction();
  ASSERT_EQ(own.children_size(), 3);
  // 1'999'999 / 1'000'000 is 1 in whole numbers, so the window begins at the millisecond that
  // contains the start.
  EXPECT_EQ(own.children(0).SerializeAsString(),
            field("timestamp_ms", PredicateOperator::LowerBound, JsonScalar::I64{1}).SerializeAsString());
  EXPECT_EQ(own.children(1).SerializeAsString(),
            field("timestamp_ms", PredicateOperator::UpperBound, JsonScalar::I64{5}).SerializeAsString());
  EXPECT_EQ(own.children(2).SerializeAsString(),
            field("metric_name", PredicateOperator::Equality, "cpu").SerializeAsString());
}

// An empty name is a filter like any other and adds a third comparison; nullopt leaves just the
// two time bounds. Mixing them up would turn a search for the empty name into one over all
// metrics.
TEST_F(DiscoveryTest, EmptyMetricNameStillFiltersAndNoNameDoesNot) {
  answer_with_facet("le", 0);
  // Equal bounds are accepted: start 0 and end 0 form a valid window.
  ASSERT_TRUE(discover(0, 0, 5, std::string(), "le"));
  ASSERT_TRUE(discover(0, 0, 5, std::nullopt, "le"));
  const auto requests = requests_.all();
  ASSERT_EQ(requests.size(), 2u);
  const auto& with_name = requests[0].query().native_query().predicate().conjunction().children(1).conjunction();
  ASSERT_EQ(with_name.children_size(), 3);
  EXPECT_EQ(with_name.children(2).SerializeAsString(),
            field("metric_name", PredicateOperator::Equality, "").SerializeAsString());
  EXPECT_EQ(requests[1].query().native_query().predicate().conjunction().children(1).conjunction().children_size(), 2);
}

TEST_F(DiscoveryTest, InvalidBoundsFailBeforeAnythingIsSent) {
  // Start and end are equal here, which is allowed, so the limit of 0 alone causes the refusal.
  // The next call has a valid limit and a start after its end.
  EXPECT_EQ(error_of(discover(10, 10, 0)), "invalid discovery bounds");
  EXPECT_EQ(error_of(discover(11, 10, 5)), "invalid discovery bounds");
  // No credential exchange took place either, so the bounds are checked before a connection is
  // attempted.
  EXPECT_EQ(server_->exchange_count(), 0u);
  EXPECT_EQ(server_->operation_count(), 0u);
}

// In these rows facet_limit is limit + 1, capped at 1000, and an answer is accepted exactly when
// it has fewer buckets than that.
struct LimitCase {
  std::uint64_t limit;
  std::size_t returned;       // buckets in the store's answer
  std::uint32_t facet_limit;  // what the facet asks for
  bool accepted;
};

class DiscoveryLimitTest : public DiscoveryTest, public ::testing::WithParamInterface<LimitCase> {};

// A full facet may have been cut off, so it is refused even below the caller's own limit: with a
// limit of 2000, 999 values pass and 1000 do not.
TEST_P(DiscoveryLimitTest, RefusesAnAnswerThatMayBeIncomplete) {
  const LimitCase& c = GetParam();
  answer_with_facet("metric_name", c.returned);
  auto values = discover(0, 1'000'000, c.limit);
  const auto requests = requests_.all();
  // The refusal depends on the store's answer, so one request goes out in either outcome.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query().native_query().facets(0).limit(), c.facet_limit);
  if (c.accepted) {
    ASSERT_TRUE(values) << values.error().message();
    ASSERT_EQ(values->size(), c.returned);
    for (std::size_t i = 0; i < values->size(); ++i) EXPECT_EQ((*values)[i], "v" + std::to_string(i));
  } else {
    EXPECT_EQ(error_of(values), "discovery exceeds result limit");
  }
}

// The first two rows lie on either side of the cap of 1000, the third reaches it as 999 + 1, and
// the others try a limit of 1 with one, no and two values.
INSTANTIATE_TEST_SUITE_P(Limits, DiscoveryLimitTest,
                         ::testing::Values(LimitCase{2000, 1000, 1000, false}, LimitCase{2000, 999, 1000, true},
                                           LimitCase{999, 999, 1000, true}, LimitCase{1, 1, 2, true},
                                           LimitCase{1, 0, 2, true}, LimitCase{1, 2, 2, false}));

TEST_F(DiscoveryTest, FacetMustBeNamedExactlyLikeTheFieldAndTheFirstMatchWins) {
  v1::QueryRecordsResponse response;
  // A name that differs only in case does not match, and the result is an error rather than an
  // empty list.
  auto* other_case = response.add_facet_results();
  other_case->set_field("Metric_Name");
  other_case->add_buckets()->set_value_json("\"wrong\"");
  answer(response);
  EXPECT_EQ(error_of(discover(0, 0, 10)), "discovery result missing");

  // The response still holds the Metric_Name facet, so the match now stands behind a facet to skip
  // and before another of the same name.
  auto* first = response.add_facet_results();
  first->set_field("metric_name");
  first->add_buckets()->set_value_json("\"b\"");
  first->add_buckets()->set_value_json("\"a\"");
  first->add_buckets()->set_value_json("\"b\"");
  auto* second = response.add_facet_results();
  second->set_field("metric_name");
  second->add_buckets()->set_value_json("\"second\"");
  answer(response);
  auto values = discover(0, 0, 10);
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::string>{"b", "a", "b"}));  // store order, not de-duplicated
}

// The good value before the bad one is not returned: the caller gets the whole list or the
// reader's error.
TEST_F(DiscoveryTest, ValueThatIsNotJsonFailsTheWholeList) {
  v1::QueryRecordsResponse response;
  auto* facet = response.add_facet_results();
  facet->set_field("metric_name");
  facet->add_buckets()->set_value_json("\"fine\"");
  facet->add_buckets()->set_value_json("not json");
  answer(response);
  auto values = discover(0, 0, 10);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), "Problem while parsing an atom starting with the letter 'n'");
}

TEST_F(DiscoveryTest, QueryFailureIsReturnedUnchanged) {
  server_->on_query_records([](std::uint64_t, const v1::QueryRecordsRequest&) {
    return testing::store::QueryRecordsAnswer(testing::store::sorvik_error(5008));
  });
  auto values = discover(0, 0, 10);
  ASSERT_FALSE(values);
  // The store number passes through discovery. Unknown is the RPC code of a failure that the store
  // reports for the operation itself.
  EXPECT_EQ(user_error_text(values.error()), "RPC Unknown, Sorvik error 5008");
}

}  // namespace
}  // namespace prax::sorvik::test
