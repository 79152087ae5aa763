#pragma once

#include <string_view>

#include "telemetry/otlp_env.hpp"

namespace platform::telemetry {

// Which spans are recorded and exported, from OTEL_TRACES_SAMPLER / _ARG. A span that is
// sampled out is neither recorded nor exported, and its children follow it under the
// parent-based forms.
class Sampler {
 public:
  enum class Root { always_on, always_off, trace_id_ratio };

  // The default: parentbased_always_on.
  Sampler() = default;
  Sampler(Root root, bool parent_based, double ratio = 1.0);

  // always_on, always_off, traceidratio and the three parentbased_* forms; any other
  // value is warned about and gives the default. The ratio (OTEL_TRACES_SAMPLER_ARG,
  // default 1.0) must lie in [0, 1], otherwise it counts as unset.
  static Sampler from_env(const EnvLookup& env);

  // The decision for a new span. `parent_sampled` is the parent's decision, or nullptr
  // for a root span. `trace_id` is the span's 16-byte trace id.
  bool should_sample(const bool* parent_sampled, std::string_view trace_id) const;

  Root root() const { return root_; }
  bool parent_based() const { return parent_based_; }
  double ratio() const { return ratio_; }

 private:
  Root root_ = Root::always_on;
  bool parent_based_ = true;
  double ratio_ = 1.0;
};

}  // namespace platform::telemetry
