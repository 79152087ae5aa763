/*
 * Checks how read_settings, read_secrets and read_secrets_json turn host-supplied text or maps
 * into Settings and a client secret, or refuse them. Settings are accepted as an object or a
 * positional array, with a default bucket of "metrics" when none is given. The refusal tests pin
 * the error wording and its line and column, and for secrets they also require that the submitted
 * value never appears in the text.
 */
#include "prax_grafana/host/settings.hpp"

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

// Names all three members, so a default expected from the reader has to be spelled out in the
// table and cannot come silently from the struct.
Settings settings(std::string endpoint, std::string tenant, std::string bucket) {
  return Settings{std::move(endpoint), std::move(tenant), std::move(bucket)};
}

TEST(ReadSettingsTest, AcceptedDocuments) {
  // Missing and empty differ: without a bucket the default "metrics" applies, but an explicit
  // empty string is kept. In the array form the order is endpoint, tenant, bucket, and a
  // two-element array leaves the bucket at its default.
  const std::pair<std::string_view, Settings> kCases[] = {
      {"", settings("", "", "metrics")},
      {"{}", settings("", "", "metrics")},
      {" {} \n", settings("", "", "metrics")},
      {"[]", settings("", "", "metrics")},
      {R"({"endpoint":"https://s:443","tenant":"t","bucket":"b"})", settings("https://s:443", "t", "b")},
      // an empty bucket stays empty rather than falling back to the default
      {R"({"bucket":""})", settings("", "", "")},
      // keys are case-sensitive; unknown members are skipped whatever they hold
      {R"({"Endpoint":"x","tenant":"t","extra":{"a":[1,{"b":null}]},"more":[[]]})", settings("", "t", "metrics")},
      // text is taken unchanged
      {R"({"tenant":"  T  "})", settings("", "  T  ", "metrics")},
      {R"(["e","t"])", settings("e", "t", "metrics")},
      {R"(["e","t","b"])", settings("e", "t", "b")},
  };
  for (const auto& [document, expected] : kCases) {
    auto read = read_settings(document);
    ASSERT_TRUE(read) << document << ": " << read.error().message();
    EXPECT_EQ(*read, expected) << document;
  }
}

TEST(ReadSettingsTest, RefusedDocuments) {
  // null does not stand for a missing member here, in the object or in the array. Blank text is
  // refused although zero bytes are accepted.
  const std::string_view kRefused[] = {
      R"({"endpoint":null})",
      R"({"tenant":1})",
      R"({"bucket":["b"]})",
      R"({"tenant":"a","tenant":"a"})",
      R"(["e","t","b","x"])",
      R"([1])",
      R"(["e",null])",
      "\"e\"",
      "1",
      "null",
      "true",
      "{} x",
      "{",
      "   ",
  };
  for (std::string_view document : kRefused) EXPECT_FALSE(read_settings(document)) << document;
  EXPECT_EQ(read_settings(R"({"tenant":"a","tenant":"b"})").error().message(),
            "duplicate field `tenant` at line 1 column 15");
}

TEST(ReadSecretsTest, TakesClientSecretFromTheHostMap) {
  auto secrets = read_secrets({{"clientSecret", "s3cr3t"}, {"other", "x"}});
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->client_secret, "s3cr3t");
  // The lookup is case-sensitive, and a missing secret is a success with an empty string. Code
  // that needs the secret has to test for empty itself.
  auto none = read_secrets({{"clientsecret", "x"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->client_secret.empty());
}

TEST(ReadSecretsTest, JsonFormsAndRefusals) {
  EXPECT_EQ(read_secrets_json(R"({"a":1,"clientSecret":"s"})").value().client_secret, "s");
  EXPECT_EQ(read_secrets_json(R"(["s"])").value().client_secret, "s");
  EXPECT_EQ(read_secrets_json("[]").value().client_secret, "");
  EXPECT_EQ(read_secrets_json("{}").value().client_secret, "");
  // The secret has a single position, so a second array element is refused, as are a bare string
  // and null. The unknown key "a" in the accepted object above is skipped whatever its kind.
  for (std::string_view refused : {R"(["s","t"])", R"([1])", R"("s")", R"({"clientSecret":5})",
                                   R"({"clientSecret":"a","clientSecret":"b"})", "null"}) {
    EXPECT_FALSE(read_secrets_json(refused)) << refused;
  }
}

TEST(ReadSecretsTest, RefusalsNeverQuoteTheValue) {
  // A secret sent in the wrong shape must not end up in an error text or a log line.
  auto refused = read_secrets_json(R"(["hunter2-secret", "hunter2-secret"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("hunter2"), std::string::npos);
  auto wrong_kind = read_secrets_json(R"({"clientSecret":{"hunter2":1}})");
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message().find("hunter2"), std::string::npos);
}

TEST(ReadSettingsTest, RefusalsNameTheirPosition) {
  // A token of the wrong kind is reported at its first byte: in the array case the fourth element
  // starts at column 17. An unclosed string is reported one past the end: the second line of that
  // document has 12 bytes, giving column 13. In "{...\n\n,}" the comma itself is allowed, and the
  // brace after it, at column 2, is refused.
  const struct {
    std::string_view document;
    std::string_view error;
  } cases[] = {
      {"{\"endpoint\":\"http://127.0.0.1:1\",\n \"tenant\":\"t",
       "invalid JSON: A string is opened, but never closed. at line 2 column 13"},
      {"{\"tenant\":\"t\"\n\n,}",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous "
       "commas, braces, missing keys, etc. at line 3 column 2"},
      {"{\"tenant\":\"t\",\n  \"bucket\": 7}",
       "invalid type for `bucket`: an integer, expected a string at line 2 column 13"},
      {"[\"e\", \"t\", \"b\", \"x\"]",
       "invalid length 4, expected Settings with at most 3 elements at line 1 column 17"},
      {"{\"endpoint\":null}", "invalid type for `endpoint`: null, expected a string at line 1 column 13"},
      {"true", "invalid type: a boolean, expected struct Settings at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto settings = read_settings(c.document);
    ASSERT_FALSE(settings) << c.document;
    EXPECT_EQ(settings.error().message(), c.error) << c.document;
  }
  auto secrets = read_secrets_json("{\"clientSecret\":\n 5}");
  ASSERT_FALSE(secrets);
  EXPECT_EQ(secrets.error().message(),
            "invalid type for `clientSecret`: an integer, expected a string at line 2 column 2");
}

TEST(ReadSettingsTest, SkippedMembersMayHoldAnyNumberAndNestToTheLimit) {
  // Numbers too large for 64 bits or for a double are harmless under unknown keys. The same 2^64
  // under tenant is still recognised as an integer and refused for its kind, not its size.
  auto wide = read_settings(R"({"tenant":"t","x":[18446744073709551616,-1e400],"y":{"z":-99999999999999999999}})");
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->tenant, "t");
  EXPECT_EQ(read_settings(R"({"tenant":18446744073709551616})").error().message(),
            "invalid type for `tenant`: an integer, expected a string at line 1 column 11");

  // 1024 levels, the document itself the first, pass with a value innermost; 1025 do not.
  const auto nested = [](std::size_t arrays) {
    return "{\"tenant\":\"t\",\"x\":" + std::string(arrays, '[') + "1" + std::string(arrays, ']') + "}";
  };
  // The outer object counts as a level, so 1023 arrays reach exactly 1024 and one more array
  // exceeds the limit. The scalar inside adds no level.
  auto at_edge = read_settings(nested(1023));
  ASSERT_TRUE(at_edge) << at_edge.error().message();
  EXPECT_EQ(at_edge->tenant, "t");
  EXPECT_FALSE(read_settings(nested(1024)));
}

}  // namespace
}  // namespace prax::grafana
