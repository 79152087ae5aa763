/*
 * Checks which attributes a resource carries and which source wins when several name the same key.
 * Each test feeds a fixed environment to build_resource, which applies the program's own service
 * name, or to default_resource, which does not, and reads single attributes back through value_of.
 */
#include "telemetry/resource.hpp"

#include <gtest/gtest.h>

#include "otlp_test_env.hpp"
#include "telemetry/otlp_export.hpp"

namespace platform::telemetry {
namespace {

using testing::env_of;

// find returns null for a missing key; the marker keeps that apart from an empty value and shows
// up readably in a failed comparison.
std::string value_of(const Resource& resource, const std::string& key) {
  const std::string* value = resource.find(key);
  return value ? *value : "<absent>";
}

TEST(OtlpResourceTest, SdkDefaultsUseOurOwnSdkName) {
  Resource resource = build_resource(env_of({}));
  EXPECT_EQ(value_of(resource, "telemetry.sdk.name"), "prax-telemetry");
  EXPECT_EQ(value_of(resource, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(value_of(resource, "telemetry.sdk.version"), kSdkVersion);
  EXPECT_EQ(value_of(resource, "service.name"), "prax-grafana");
}

TEST(OtlpResourceTest, ServiceNameBeatsEveryEnvironmentValue) {
  auto env = env_of({{"OTEL_SERVICE_NAME", "foo"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.name=bar,team=obs"}});
  Resource resource = build_resource(env);
  EXPECT_EQ(value_of(resource, "service.name"), "prax-grafana");
  EXPECT_EQ(value_of(resource, "team"), "obs");
  // Without our override, OTEL_SERVICE_NAME beats the attribute list.
  EXPECT_EQ(value_of(default_resource(env), "service.name"), "foo");
}

TEST(OtlpResourceTest, ResourceAttributesAreDecodedOrDiscardedWhole) {
  // Separators are recognized before decoding, so the escaped comma and equals sign stay data: the
  // first member becomes key "k,1" with value "a=b", and the spaces around both are trimmed.
  Resource decoded =
      build_resource(env_of({{"OTEL_RESOURCE_ATTRIBUTES", " k%2C1 = a%3Db , deployment.environment=prod"}}));
  EXPECT_EQ(value_of(decoded, "k,1"), "a=b");
  EXPECT_EQ(value_of(decoded, "deployment.environment"), "prod");

  // One invalid escape discards the entire list, including good=1, whereas the header parser keeps
  // such a value raw.
  Resource discarded = build_resource(env_of({{"OTEL_RESOURCE_ATTRIBUTES", "good=1,bad=%zz"}}));
  EXPECT_EQ(value_of(discarded, "good"), "<absent>");
  EXPECT_EQ(value_of(discarded, "service.name"), "prax-grafana");
}

TEST(OtlpResourceTest, FallbackServiceNameNamesTheExecutable) {
  EXPECT_TRUE(value_of(default_resource(env_of({})), "service.name").starts_with("unknown_service"));
}

}  // namespace
}  // namespace platform::telemetry
