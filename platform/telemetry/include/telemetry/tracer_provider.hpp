#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "telemetry/batch_span_processor.hpp"
#include "telemetry/resource.hpp"
#include "telemetry/sampler.hpp"

namespace platform::telemetry {

// Owns the resource, the sampler that decides which spans are recorded, and the batch
// span processor that finished spans go to.
class TracerProvider {
 public:
  TracerProvider(Resource resource, std::unique_ptr<BatchSpanProcessor> processor, Sampler sampler = {})
      : resource_(std::move(resource)), processor_(std::move(processor)), sampler_(sampler) {}

  // Hands a finished span to the processor (never blocks on export).
  void on_end(OtlpSpan span) { processor_->on_end(std::move(span)); }
  bool shutdown(std::chrono::milliseconds limit) { return processor_->shutdown(limit); }

  const Resource& resource() const { return resource_; }
  const Sampler& sampler() const { return sampler_; }
  BatchSpanProcessor& processor() { return *processor_; }

 private:
  Resource resource_;
  std::unique_ptr<BatchSpanProcessor> processor_;
  Sampler sampler_;
};

}  // namespace platform::telemetry
