/*
 * Decides whether a trace is recorded. from_env() reads the sampler's name and optional ratio, and
 * falls back to a default sampler with a warning when the name is unsupported. should_sample()
 * then follows the parent's decision if the sampler is parent-based and a parent exists, and
 * otherwise applies the root rule.
 */
#include "telemetry/sampler.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "otlp_env_parse.hpp"

namespace platform::telemetry {

Sampler::Sampler(Root root, bool parent_based, double ratio)
    : root_(root), parent_based_(parent_based), ratio_(ratio) {}

Sampler Sampler::from_env(const EnvLookup& env) {
  auto name = detail::non_empty(env, "OTEL_TRACES_SAMPLER");
  if (!name) return Sampler{};
  const std::string value = detail::lower(detail::trim(*name));
  Sampler sampler;
  if (value == "always_on" || value == "always_off" || value == "traceidratio") {
    sampler.parent_based_ = false;
  } else if (value.starts_with("parentbased_")) {
    sampler.parent_based_ = true;
  } else {
    detail::warn("OTEL_TRACES_SAMPLER names an unsupported sampler; using parentbased_always_on");
    return Sampler{};
  }
  // The prefix "parentbased_" is 12 characters long, so "parentbased_traceidratio" leaves
  // "traceidratio" and both families share the checks below.
  const std::string_view root = sampler.parent_based_ ? std::string_view(value).substr(12) : std::string_view(value);
  if (root == "always_on") {
    sampler.root_ = Root::always_on;
  } else if (root == "always_off") {
    sampler.root_ = Root::always_off;
  } else if (root == "traceidratio") {
    sampler.root_ = Root::trace_id_ratio;
    if (auto arg = detail::non_empty(env, "OTEL_TRACES_SAMPLER_ARG")) {
      const std::string_view text = detail::trim(*arg);
      double ratio = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ratio);
      // The number must fill the whole text, so "0.5x" is refused. NaN fails the range comparisons
      // and is refused as well.
      if (ec == std::errc{} && end == text.data() + text.size() && ratio >= 0.0 && ratio <= 1.0) {
        sampler.ratio_ = ratio;
      } else {
        detail::warn("OTEL_TRACES_SAMPLER_ARG is not a probability in [0, 1]; using 1.0");
      }
    }
  } else {
    detail::warn("OTEL_TRACES_SAMPLER names an unsupported sampler; using parentbased_always_on");
    return Sampler{};
  }
  return sampler;
}

bool Sampler::should_sample(const bool* parent_sampled, std::string_view trace_id) const {
  // A null pointer means that there is no parent, so a root span falls through to the root rule.
  if (parent_based_ && parent_sampled != nullptr) return *parent_sampled;
  switch (root_) {
    case Root::always_on: return true;
    case Root::always_off: return false;
    case Root::trace_id_ratio: {
      if (ratio_ >= 1.0) return true;
      // The ratio test needs a 16-byte binary id; an id of another length, such as 32 hex
      // characters, is not sampled.
      if (trace_id.size() != 16) return false;
      // Bytes 8..15 as a big-endian number, compared with ratio * 2^63 (the usual test,
      // so that every SDK in one trace agrees on the same ids).
      std::uint64_t low = 0;
      for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | static_cast<unsigned char>(trace_id[i]);
      // The shift in the comparison drops the lowest bit, giving a number below 2^63 to match the
      // bound. A ratio of 0.25 gives the bound 2^61, a quarter of that range, and a ratio of 0
      // gives 0, which no id is below.
      const auto bound = static_cast<std::uint64_t>(std::ldexp(ratio_, 63));
      return (low >> 1) < bound;
    }
  }
  return true;
}

}  // namespace platform::telemetry
