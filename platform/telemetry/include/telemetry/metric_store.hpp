#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "telemetry/attribute_value.hpp"

namespace platform::telemetry {

using OtlpMetric = opentelemetry::proto::metrics::v1::Metric;

enum class InstrumentKind {
  counter,          // monotonic Sum
  up_down_counter,  // non-monotonic Sum
  histogram,        // explicit-bucket Histogram
  gauge,            // last value
};

// One measurement: integer instruments export as_int, floating ones as_double.
using MeasurementValue = std::variant<std::int64_t, double>;

// The default explicit bucket bounds of an OTLP histogram (16 buckets).
inline const std::vector<double> kDefaultHistogramBounds{0,   5,   10,   25,   50,   75,   100,  250,
                                                         500, 750, 1000, 2500, 5000, 7500, 10000};

// Aggregates measurements per instrument and attribute set with cumulative temporality:
// totals never reset, every series once seen is exported in every later collection, and
// each instrument keeps the start time of its first measurement. Thread-safe.
class MetricStore {
 public:
  // An instrument is named once: a measurement whose kind differs from the instrument's
  // first one is ignored; its value type (int or double) is also fixed by the first
  // measurement and later values are converted. Negative values on a counter are
  // ignored (a monotonic sum cannot go down).
  void record(InstrumentKind kind, std::string_view name, MeasurementValue value, Attributes attributes,
              std::uint64_t now_unix_nano);

  // Every series as OTLP metrics stamped with `now_unix_nano`; empty when nothing was
  // ever recorded.
  std::vector<OtlpMetric> collect(std::uint64_t now_unix_nano) const;

 private:
  struct HistogramState {
    std::vector<std::uint64_t> bucket_counts = std::vector<std::uint64_t>(kDefaultHistogramBounds.size() + 1);
    std::uint64_t count = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
    bool saw_negative = false;
  };
  struct Series {
    MeasurementValue value;  // running sum or last gauge value
    HistogramState histogram;
  };
  struct Instrument {
    InstrumentKind kind;
    bool is_double;
    std::uint64_t start_unix_nano;
    std::map<Attributes, Series> series;  // attributes sorted by key
  };

  mutable std::mutex mutex_;
  std::map<std::string, Instrument, std::less<>> instruments_;
};

}  // namespace platform::telemetry
