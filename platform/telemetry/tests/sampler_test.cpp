/*
 * Checks how a Sampler is built from environment variables and how it then decides whether a span
 * is kept. The parameterised suite feeds each row's variables through env_of into
 * Sampler::from_env and compares the root rule, the parent flag and the ratio. The other tests
 * construct samplers directly and call should_sample with a pointer to the parent's decision, null
 * for a root span, and a trace ID whose low bytes are chosen by trace_id_with_low.
 */
#include "telemetry/sampler.hpp"

#include <gtest/gtest.h>

#include "otlp_test_env.hpp"

namespace platform::telemetry {
namespace {

using testing::env_of;

struct SamplerCase {
  const char* name;
  std::map<std::string, std::string> vars;
  Sampler::Root root;
  bool parent_based;
  double ratio;
};

class SamplerFromEnvTest : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(SamplerFromEnvTest, ReadsTheVariables) {
  const auto& c = GetParam();
  Sampler sampler = Sampler::from_env(env_of(c.vars));
  EXPECT_EQ(sampler.root(), c.root);
  EXPECT_EQ(sampler.parent_based(), c.parent_based);
  EXPECT_DOUBLE_EQ(sampler.ratio(), c.ratio);
}

// Unset and unsupported names must both give a parent-based always_on sampler, and the upper-case
// row shows that case does not matter. An argument of 1.5 keeps the chosen ratio rule but falls
// back to a ratio of 1.0. The lambda turns each row's name into the test's suffix, so names must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Otlp, SamplerFromEnvTest,
    ::testing::Values(
        SamplerCase{"unset", {}, Sampler::Root::always_on, true, 1.0},
        SamplerCase{"always_off", {{"OTEL_TRACES_SAMPLER", "ALWAYS_OFF"}}, Sampler::Root::always_off, false, 1.0},
        SamplerCase{"ratio",
                    {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}},
                    Sampler::Root::trace_id_ratio,
                    false,
                    0.25},
        SamplerCase{"parent_ratio_bad_arg",
                    {{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "1.5"}},
                    Sampler::Root::trace_id_ratio,
                    true,
                    1.0},
        SamplerCase{
            "parent_off", {{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, Sampler::Root::always_off, true, 1.0},
        SamplerCase{"unsupported", {{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}, Sampler::Root::always_on, true, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds a 16-byte binary ID with `low` in bytes 8 to 15, most significant first. The upper half
// stays 0x7f, so a ratio rule reading those bytes instead would exceed the 0.25 bound and fail the
// first expectation below.
std::string trace_id_with_low(std::uint64_t low) {
  std::string id(16, '\x7f');
  for (int i = 15; i >= 8; --i) {
    id[static_cast<std::size_t>(i)] = static_cast<char>(low & 0xff);
    low >>= 8;
  }
  return id;
}

TEST(OtlpSamplerTest, RatioComparesTheLowTraceIdBytes) {
  Sampler quarter(Sampler::Root::trace_id_ratio, false, 0.25);
  // Bound = 0.25 * 2^63 = 2^61; the low 8 bytes shifted right by one are compared with it.
  EXPECT_TRUE(quarter.should_sample(nullptr, trace_id_with_low((std::uint64_t{1} << 62) - 2)));
  // 2^62 shifted right gives exactly 2^61, and the bound itself is excluded; the ID above gives
  // 2^61 - 1 and passes.
  EXPECT_FALSE(quarter.should_sample(nullptr, trace_id_with_low(std::uint64_t{1} << 62)));
  // With a ratio of 0 the bound is 0, so even the smallest value is not below it.
  EXPECT_FALSE(Sampler(Sampler::Root::trace_id_ratio, false, 0.0).should_sample(nullptr, trace_id_with_low(0)));
  EXPECT_TRUE(Sampler(Sampler::Root::trace_id_ratio, false, 1.0).should_sample(nullptr, trace_id_with_low(~0ull)));
}

TEST(OtlpSamplerTest, ParentBasedChildrenFollowTheirParent) {
  const bool yes = true;
  const bool no = false;
  Sampler parent_on(Sampler::Root::always_on, true);
  EXPECT_TRUE(parent_on.should_sample(nullptr, trace_id_with_low(1)));
  // The parent's decision beats the root rule in both directions: dropped under always_on here,
  // kept under always_off below.
  EXPECT_FALSE(parent_on.should_sample(&no, trace_id_with_low(1)));
  Sampler parent_off(Sampler::Root::always_off, true);
  EXPECT_FALSE(parent_off.should_sample(nullptr, trace_id_with_low(1)));
  EXPECT_TRUE(parent_off.should_sample(&yes, trace_id_with_low(1)));
  // Without the parent-based wrapper the root rule decides every span.
  EXPECT_FALSE(Sampler(Sampler::Root::always_off, false).should_sample(&yes, trace_id_with_low(1)));
}

}  // namespace
}  // namespace platform::telemetry
