#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "telemetry/metric_store.hpp"
#include "telemetry/periodic_metric_reader.hpp"
#include "telemetry/resource.hpp"

namespace platform::telemetry {

// Owns the resource, the cumulative metric store and the periodic reader exporting it.
class MeterProvider {
 public:
  // `reader` reads `store`.
  MeterProvider(Resource resource, std::shared_ptr<MetricStore> store, std::unique_ptr<PeriodicMetricReader> reader)
      : resource_(std::move(resource)), store_(std::move(store)), reader_(std::move(reader)) {}

  // Records one measurement, stamped now (wall clock). Never blocks on export.
  void record(InstrumentKind kind, std::string_view name, MeasurementValue value, Attributes attributes);
  bool shutdown(std::chrono::milliseconds limit) { return reader_->shutdown(limit); }

  const Resource& resource() const { return resource_; }
  const MetricStore& store() const { return *store_; }

 private:
  Resource resource_;
  std::shared_ptr<MetricStore> store_;
  std::unique_ptr<PeriodicMetricReader> reader_;
};

}  // namespace platform::telemetry
