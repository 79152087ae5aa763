#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "telemetry/layer.hpp"

namespace platform::telemetry {

// Decides, per span or event, whether a layer sees it.
using TargetPredicate = std::function<bool(std::string_view target, Level level)>;

// Accepts exactly the spans and events whose target equals `target`, at any level.
TargetPredicate target_equals(std::string target);

// Wraps `layer` in a per-layer filter: the inner layer sees only the spans and events
// that `accepts` lets through. For a span that is decided once, at opening; its later
// records and its close reach the inner layer exactly when its opening did. Events are
// decided by their own target, whatever their parent span's target is.
std::unique_ptr<Layer> with_filter(std::unique_ptr<Layer> layer, TargetPredicate accepts);

}  // namespace platform::telemetry
