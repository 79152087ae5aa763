/*
 * Feeds literal JSON documents to read_query and checks either the Query it builds or the exact
 * text of its refusal. A result is tested for success first; only then is its value or its error
 * read. The object form sets members by key and the array form by position, and in both a member
 * that is not given keeps the default of a fresh Query. The tests cover defaults, kinds and
 * ranges, duplicate and unknown keys, error positions and the nesting limit, so a change to the
 * wording or column counting of an error shows up here as well as a change in parsing.
 */
#include "prax_grafana/host/query.hpp"

#include <string>

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

TEST(ReadQueryTest, EmptyDocumentsAndUnknownKeysGiveTheDefaults) {
  // A default-constructed Query is the reference for the whole test. Its three visible defaults
  // are pinned first, because the loop below only proves that the reader agrees with the struct,
  // not what the values are.
  const Query defaults;
  EXPECT_EQ(defaults.signal, "metrics");
  EXPECT_EQ(defaults.operation, Aggregation::mean);
  EXPECT_EQ(defaults.limit, 100u);
  // Zero bytes, an empty object and an empty array all count as "nothing given". This does not
  // extend to blank text: a document of three spaces is refused in RefusedDocuments.
  for (std::string_view document :
       {"", "{}", " \n\t{ } \r\n", "[]", R"({"refId":"A","datasource":{"uid":"x","n":[1,{"a":null}]},"hide":false})"}) {
    auto query = read_query(document);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(query) << document << ": " << query.error().message();
    EXPECT_EQ(*query, defaults) << document;
  }
}

// Small documents share one parser per thread and large ones get their own: whatever
// came before on the thread, a document reads the same.
TEST(ReadQueryTest, ReadsTheSameWhateverWasReadBeforeOnTheThread) {
  // Trailing blanks keep the JSON valid while making the document large, so size is the only thing
  // that changes the path taken.
  const std::string padding(100'000, ' ');
  const std::string target = R"({"signal":"logs","metric":"cpu","labels":{"a":"1"}})";
  auto fresh = read_query(target);
  ASSERT_TRUE(fresh) << fresh.error().message();
  const std::string cut_short = "{\"signal\":";
  // Taken after one good read, this text is the baseline that the refusal at the end of the test
  // must match once large documents have gone through.
  const std::string refusal = read_query(cut_short).error().message();
  // The four predecessors cross valid and refused with small and large. The first one sets groupBy
  // and limit, which the target leaves out, so state left over from it would show as a difference
  // from the fresh result.
  const std::string before[] = {
      R"({"signal":"traces","metric":"mem","groupBy":["state"],"limit":7})",
      cut_short,                        // refused
      R"({"metric":"big"})" + padding,  // valid, but too large for the shared parser
      "[" + padding + "1,",             // refused and too large
  };
  for (const std::string& document : before) {
    (void)read_query(document);
    auto again = read_query(target);
    ASSERT_TRUE(again) << again.error().message();
    // Only the first 40 bytes are printed, as two of the documents carry 100,000 blanks.
    EXPECT_EQ(*again, *fresh) << document.substr(0, 40);
  }
  // After a large document, a refusal reads as before.
  EXPECT_EQ(read_query(cut_short).error().message(), refusal);
  auto large = read_query(R"({"metric":"big"})" + padding);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->metric, "big");
}

TEST(ReadQueryTest, ReadsEveryMemberOfTheObjectForm) {
  // The values sit on the edges of their ranges: severity is the lowest signed 32-bit integer,
  // limit is the highest unsigned 64-bit one (2^64 - 1), and the page token holds both 0 and 255.
  // A reader that went through a double or a signed 64-bit integer would lose the limit.
  auto query = read_query(R"({
    "signal": "logs", "metric": "cpu", "search": " error ", "traceId": "abc",
    "severity": -2147483648, "operation": {"count": null},
    "labels": {"b": "2", "a": "1", "b": "3"}, "groupBy": ["host.name", "state"],
    "quantile": 1, "limit": 18446744073709551615, "pageToken": [0, 255, 7]})");
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(query->signal, "logs");
  EXPECT_EQ(query->metric, "cpu");
  EXPECT_EQ(query->search, " error ");
  EXPECT_EQ(query->trace_id, "abc");
  EXPECT_EQ(query->severity, -2147483648);
  EXPECT_EQ(query->operation, Aggregation::count);
  // Labels are ordered by key and a repeated label keeps its last value.
  EXPECT_EQ(query->labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(query->group_by, (std::vector<std::string>{"host.name", "state"}));
  // The document says 1, not 1.0: an integer is accepted for the float member, while a float is
  // not accepted for an integer member, as the refusals of 100.0 and 1.0 show.
  EXPECT_EQ(query->quantile, 1.0);
  EXPECT_EQ(query->limit, 18446744073709551615u);
  EXPECT_EQ(query->page_token, (std::vector<std::uint8_t>{0, 255, 7}));
}

TEST(ReadQueryTest, ArrayFormIsPositional) {
  // A short array is complete: the ten positions after the first keep their defaults, so the
  // result equals a default Query with only the signal changed.
  auto logs = read_query(R"(["logs"])");
  ASSERT_TRUE(logs);
  Query expected;
  expected.signal = "logs";
  EXPECT_EQ(*logs, expected);

  // Eleven elements fill the positions in the order signal, metric, search, trace id, severity,
  // operation, labels, group-by, quantile, limit, page token. Reordering them in the reader would
  // change the meaning of arrays already in use.
  auto full = read_query(R"(["traces","m","s","t",3,"max",{"k":"v"},["g"],0.5,7,[1]])");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->trace_id, "t");
  EXPECT_EQ(full->severity, 3);
  EXPECT_EQ(full->operation, Aggregation::max);
  EXPECT_EQ(full->quantile, 0.5);
  EXPECT_EQ(full->limit, 7u);
  EXPECT_EQ(full->page_token, (std::vector<std::uint8_t>{1}));

  // Eleven valid elements followed by a twelfth are refused as a whole; the surplus is not ignored
  // the way an unknown key is in the object form.
  EXPECT_FALSE(read_query(R"(["traces","m","s","t",3,"max",{},[],0.5,7,[],"extra"])"));
}

TEST(ReadQueryTest, NullMeansAbsentOnlyForTheOptionalMembers) {
  // severity and quantile have an unset state, so null and a missing key give the same result. The
  // members below have a default value instead, and null is a wrong kind for them rather than a
  // request for that default.
  auto query = read_query(R"({"severity": null, "quantile": null})");
  ASSERT_TRUE(query);
  EXPECT_FALSE(query->severity);
  EXPECT_FALSE(query->quantile);
  EXPECT_FALSE(read_query(R"({"pageToken": null})"));
  EXPECT_FALSE(read_query(R"({"signal": null})"));
  EXPECT_FALSE(read_query(R"({"limit": null})"));
}

TEST(ReadQueryTest, EveryAggregationReadsFromItsNameAndItsOneKeyObject) {
  // The table ties each enumerator to its spelling in both directions: aggregation_name must
  // produce the name, and read_query must accept it. An enumerator added later is not covered
  // until it gets a row here.
  const std::pair<std::string_view, Aggregation> kVariants[] = {{"latest", Aggregation::latest},
                                                                {"mean", Aggregation::mean},
                                                                {"sum", Aggregation::sum},
                                                                {"min", Aggregation::min},
                                                                {"max", Aggregation::max},
                                                                {"rate", Aggregation::rate},
                                                                {"histogram_quantile", Aggregation::histogram_quantile},
                                                                {"count", Aggregation::count}};
  for (auto [name, variant] : kVariants) {
    EXPECT_EQ(aggregation_name(variant), name);
    auto from_string = read_query(R"({"operation":")" + std::string(name) + "\"}");
    // The blanks around the key and the null show that the object form is parsed as JSON and not
    // matched as fixed text.
    auto from_object = read_query(R"({"operation":{ ")" + std::string(name) + "\" : null } }");
    ASSERT_TRUE(from_string) << name;
    ASSERT_TRUE(from_object) << name << ": " << from_object.error().message();
    EXPECT_EQ(from_string->operation, variant);
    EXPECT_EQ(from_object->operation, variant);
  }
}

TEST(ReadQueryTest, RefusedDocuments) {
  // One bad trait per document, so that a document which starts to be accepted points at the rule
  // that was loosened. Two contrasts with accepted input matter: a repeated known key is refused
  // although a repeated label is not, and 100.0 is refused for limit although its value is whole.
  const std::string_view kRefused[] = {
      // not a record
      "\"metrics\"",
      "5",
      "true",
      "null",
      // not one JSON value
      "{} {}",
      "{} x",
      "{",
      "   ",
      "{\"signal\":\"logs\",}",
      // a known key twice, even with equal values
      R"({"signal":"logs","signal":"logs"})",
      R"({"operation":"sum","operation":"sum"})",
      // kinds are never coerced
      R"({"signal": 5})",
      R"({"metric": ["cpu"]})",
      R"({"traceId": 1})",
      R"({"limit": "100"})",
      R"({"limit": 100.0})",
      R"({"limit": -1})",
      R"({"limit": true})",
      R"({"severity": "3"})",
      R"({"severity": 2147483648})",
      R"({"severity": -2147483649})",
      R"({"severity": 1.0})",
      R"({"severity": 18446744073709551615})",
      R"({"quantile": "0.5"})",
      R"({"quantile": true})",
      R"({"labels": {"a": 1}})",
      R"({"labels": {"a": null}})",
      R"({"labels": ["a"]})",
      R"({"groupBy": "host.name"})",
      R"({"groupBy": [1]})",
      R"({"pageToken": "AAE="})",
      R"({"pageToken": [256]})",
      R"({"pageToken": [-1]})",
      R"({"pageToken": [1.0]})",
      R"({"pageToken": [18446744073709551615]})",
      // aggregation variants are exact and take only the two forms
      R"({"operation": "Count"})",
      R"({"operation": "average"})",
      R"({"operation": 1})",
      R"({"operation": null})",
      R"({"operation": {}})",
      R"({"operation": {"count": 1}})",
      R"({"operation": {"count": {}}})",
      R"({"operation": {"count": null, "sum": null}})",
      R"({"operation": {"Count": null}})",
      R"({"operation": ["count"]})",
      // malformed text inside a skipped member still fails the document
      R"({"extra": [1, 2)",
      "{\"extra\": \"\xff\"}",
  };
  for (std::string_view document : kRefused) {
    auto query = read_query(document);
    EXPECT_FALSE(query) << document;
    // EXPECT_FALSE does not stop the test, so this guard keeps error() from being called on a
    // document that was wrongly accepted.
    if (!query) {
      EXPECT_FALSE(query.error().message().empty());
    }
  }
}

TEST(ReadQueryTest, ErrorTextsNameTheProblem) {
  // The position is that of the second key, not of its value: the opening brace is column 1, the
  // first pair takes columns 2 to 10, the comma is 11, and the repeated key's opening quote is 12.
  EXPECT_EQ(read_query(R"({"limit":1,"limit":2})").error().message(), "duplicate field `limit` at line 1 column 12");
  // The refused name is quoted back and the accepted ones are listed in a fixed order, so adding
  // or reordering variants changes this text.
  EXPECT_EQ(read_query(R"({"operation":"Count"})").error().message(),
            "unknown variant `Count`, expected one of `latest`, `mean`, `sum`, `min`, `max`, `rate`, "
            "`histogram_quantile`, `count` at line 1 column 14");
  EXPECT_EQ(read_query(R"({"limit":100.0})").error().message(),
            "invalid type for `limit`: a float, expected an unsigned 64-bit integer at line 1 column 10");
}

TEST(ReadQueryTest, KeysAreCaseSensitiveAndUnknownOnesAreSkipped) {
  // The near-miss keys hold values that would be refused under the real names: a string for limit
  // and an integer for the trace id. Success therefore proves they were skipped, not matched
  // loosely.
  auto query = read_query(R"({"Signal":"logs","LIMIT":"x","limit":0,"trace_id":5})");
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(query->signal, "metrics");
  EXPECT_EQ(query->limit, 0u);  // range checks belong to the roads
  // The JSON key is traceId; the underscore spelling matches only the C++ member name and leaves
  // it empty.
  EXPECT_TRUE(query->trace_id.empty());
}

TEST(ReadQueryTest, DeepNestingIsRefusedNotRecursedInto) {
  // With 100,000 open brackets, a skipper that recursed once per level could exhaust the stack.
  // The same shape with 100 levels must still pass, so nesting in an unknown key is limited and
  // not forbidden.
  std::string deep = "{\"extra\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(read_query(deep));
  std::string shallow = "{\"extra\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_query(shallow));
}

TEST(ReadQueryTest, TextKeepsEscapesAndZeroBytes) {
  auto query = read_query(R"({"search":"a\u0000b\"\u00e9"})");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->search, std::string("a\0b\"\xc3\xa9", 6));
}

// Every refusal names the line and column (both from 1, columns in bytes) of what it is
// about, after the reader's own text.
TEST(ReadQueryTest, RefusalsNameTheirPosition) {
  const struct {
    std::string_view document;
    std::string_view error;
  } cases[] = {
      {"{\"signal\":\"logs\",\n \"limit\": 5\n \"metric\":\"cpu\"}",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc. at line 3 column 2"},
      {"{\"search\":\"open", "invalid JSON: A string is opened, but never closed. at line 1 column 16"},
      {"{\"limit\":1} x",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc. at line 1 column 13"},
      {"{\n  \"limit\": \"100\"\n}",
       "invalid type for `limit`: a string, expected an unsigned 64-bit integer at line 2 column 12"},
      {"{\"limit\":-1}", "invalid value for `limit`: expected an unsigned 64-bit integer at line 1 column 10"},
      {"{\"severity\":2147483648}",
       "invalid value for `severity`: expected a signed 32-bit integer at line 1 column 13"},
      {"{\"signal\":\"logs\",\"signal\":\"logs\"}", "duplicate field `signal` at line 1 column 18"},
      {"{\"labels\":{\"a\":\"x\",\n\"b\":1}}",
       "invalid type for `labels`: an integer, expected a string label value at line 2 column 5"},
      {"{\"groupBy\":[\"a\", \"b\", null]}", "invalid type for `groupBy`: null, expected a string at line 1 column 23"},
      {"{\"pageToken\":[1,2,\t256]}", "invalid value for `pageToken`: expected a byte 0 to 255 at line 1 column 20"},
      {"{\"pageToken\":[0, \"1\"]}",
       "invalid type for `pageToken`: a string, expected a byte 0 to 255 at line 1 column 18"},
      {"{\"operation\": {\"Count\": null}}",
       "unknown variant `Count`, expected one of `latest`, `mean`, `sum`, `min`, `max`, `rate`, "
       "`histogram_quantile`, `count` at line 1 column 16"},
      {"{\"operation\": {\"count\": 1}}",
       "invalid type for `operation`: an integer, expected null for a unit variant at line 1 column 25"},
      {"{\"operation\": {\"count\": null, \"sum\": null}}",
       "invalid type for `operation`: an object with more than one key, expected a variant name or a one-key "
       "object at line 1 column 31"},
      {"[\"logs\", \"\", \"\", \"\", null, \"mean\", {}, [], null, 1, [], 12]",
       "invalid length 12, expected Query with at most 11 elements at line 1 column 57"},
      {"[\"logs\", 5]", "invalid type for `metric`: an integer, expected a string at line 1 column 10"},
      {"\r\n  5", "invalid type: an integer, expected struct Query at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto query = read_query(c.document);
    ASSERT_FALSE(query) << c.document;
    EXPECT_EQ(query.error().message(), c.error) << c.document;
  }
}

// Keys the reader skips may hold any JSON, numbers beyond 64 bits or beyond the float
// range included; the typed members keep their range refusals for them.
TEST(ReadQueryTest, NumbersBeyondTheReadersTypes) {
  // 18446744073709551616 is 2^64, one above the largest unsigned 64-bit integer, and -1e400 is
  // outside the range of a double. Neither may fail the document while it sits under an unknown
  // key, and the limit after them must still be read.
  auto skipped = read_query(R"({"extra":[18446744073709551616,-1e400,{"n":-99999999999999999999}],"limit":7})");
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->limit, 7u);

  auto quantile = read_query(R"({"quantile":100000000000000000000})");
  ASSERT_TRUE(quantile) << quantile.error().message();
  EXPECT_EQ(quantile->quantile, 1e20);  // an integer is taken as the nearest float

  // The wording depends on the kind first and the range second. 2^64 for limit is an integer, so
  // its value is invalid; 1e400 for limit is a float, so its type is. For quantile a float is the
  // right kind, and the same 1e400 becomes an invalid value.
  const struct {
    std::string_view document;
    std::string_view error;
  } refused[] = {
      {R"({"limit":18446744073709551616})",
       "invalid value for `limit`: expected an unsigned 64-bit integer at line 1 column 10"},
      {R"({"limit":1e400})",
       "invalid type for `limit`: a float, expected an unsigned 64-bit integer at line 1 column 10"},
      {R"({"severity":-9223372036854775809})",
       "invalid value for `severity`: expected a signed 32-bit integer at line 1 column 13"},
      {R"({"pageToken":[1,99999999999999999999]})",
       "invalid value for `pageToken`: expected a byte 0 to 255 at line 1 column 17"},
      {R"({"quantile":1e400})", "invalid value for `quantile`: expected a 64-bit float at line 1 column 13"},
      {R"({"metric":18446744073709551616})",
       "invalid type for `metric`: an integer, expected a string at line 1 column 11"},
      {R"({"labels":{"a":1e999}})",
       "invalid type for `labels`: a float, expected a string label value at line 1 column 16"},
  };
  for (const auto& c : refused) {
    auto query = read_query(c.document);
    ASSERT_FALSE(query) << c.document;
    EXPECT_EQ(query.error().message(), c.error) << c.document;
  }
}

// 1024 levels pass, the document itself the first, whatever the innermost container
// holds; 1025 are refused at the bracket that opens the 1025th.
TEST(ReadQueryTest, NestingEdgeIsOneThousandTwentyFourLevels) {
  const std::string too_deep = "invalid JSON: The JSON document was too deep (too many nested objects and arrays)";
  // The variants place the limit at different kinds of bracket: an array, an array around a
  // scalar, an object, and an array inside an object. Together they catch a limit that treats
  // empty, scalar-holding or object levels differently.
  const struct {
    std::string innermost;
    std::size_t levels;  // that it adds
  } cases[] = {{"", 0}, {"1", 0}, {"{}", 1}, {"{\"k\":[]}", 2}};
  for (const auto& [innermost, levels] : cases) {
    // For the last case this gives 1024 - 1 - 2 = 1021 arrays: one outer object, 1021 arrays and
    // the two inner containers make 1024 levels.
    const std::size_t arrays = 1024 - 1 - levels;  // inside the document's own object
    const auto document = [&](std::size_t count) {
      return "{\"extra\":" + std::string(count, '[') + innermost + std::string(count, ']') + "}";
    };
    auto at_edge = read_query(document(arrays));
    EXPECT_TRUE(at_edge) << innermost << ": " << (at_edge ? "" : at_edge.error().message());
    const std::string too_deep_document = document(arrays + 1);
    std::size_t opener = 0;  // the bracket that opens level 1025 (no key here holds one)
    // The increment runs once more after the 1025th bracket is counted, so opener ends one past
    // its zero-based index, which is its column counted from 1. With an empty innermost text, nine
    // bytes precede the arrays and the 1024th array opens at column 9 + 1024 = 1033.
    for (std::size_t depth = 0; depth < 1025; ++opener) {
      if (too_deep_document[opener] == '[' || too_deep_document[opener] == '{') ++depth;
    }
    auto beyond = read_query(too_deep_document);
    ASSERT_FALSE(beyond) << innermost;
    EXPECT_EQ(beyond.error().message(), too_deep + " at line 1 column " + std::to_string(opener)) << innermost;
  }
}

}  // namespace
}  // namespace prax::grafana
