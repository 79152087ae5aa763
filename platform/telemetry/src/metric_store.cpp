/*
 * Keeps running metric totals in memory and turns them into OTLP messages on request. A
 * measurement passes the input checks in record(), finds or creates its instrument by name, then
 * its series by sorted attribute set, and is folded into that series. collect() walks the same map
 * and builds one metric per instrument with one data point per series. Both take mutex_, so a
 * snapshot does not see a half-applied measurement. Collecting resets nothing, which is why sums
 * and histograms are marked cumulative and keep the instrument's start time.
 */
#include "telemetry/metric_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::telemetry {

namespace {

namespace metrics = opentelemetry::proto::metrics::v1;

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit was crossed. For example, the maximum plus 1 stays at the maximum instead of
// wrapping to a negative total.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

double as_double(const MeasurementValue& v) {
  return std::holds_alternative<double>(v) ? std::get<double>(v) : static_cast<double>(std::get<std::int64_t>(v));
}

// Casting a double outside the int64 range is undefined behaviour, so values at or beyond 9.2e18,
// just under 2^63, are clamped before the cast. Inside that range the fraction is cut toward zero:
// 2.9 gives 2 and -2.9 gives -2.
std::int64_t as_int(const MeasurementValue& v) {
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  const double d = std::get<double>(v);
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// Series identity does not depend on the order the fields came in.
Attributes canonical(Attributes attributes) {
  // The sort must be stable: equal keys have to stay in arrival order for the loop below to keep
  // the last one. The fields b=1, a=2, b=3 become a=2, b=3.
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last value of a repeated key, as a later field overrides an earlier one.
  Attributes unique;
  for (auto& kv : attributes) {
    if (!unique.empty() && unique.back().first == kv.first) {
      unique.back().second = std::move(kv.second);
    } else {
      unique.push_back(std::move(kv));
    }
  }
  return unique;
}

void add_attributes(const Attributes& attributes,
                    google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* out) {
  for (const auto& [key, value] : attributes) *out->Add() = to_key_value(key, value);
}

}  // namespace

void MetricStore::record(InstrumentKind kind, std::string_view name, MeasurementValue value, Attributes attributes,
                         std::uint64_t now_unix_nano) {
  // NaN or infinity would poison a cumulative total for the rest of the process.
  if (std::holds_alternative<double>(value) && !std::isfinite(std::get<double>(value))) return;
  if (name.empty()) return;
  // Counters are exported as monotonic, so a negative step is dropped here before it can lower a
  // total.
  if (kind == InstrumentKind::counter && as_double(value) < 0) return;

  std::lock_guard lock(mutex_);
  auto it = instruments_.find(name);
  if (it == instruments_.end()) {
    // The first measurement fixes the instrument's kind, number type and start time. If a counter
    // starts with an integer, a later 2.5 is added as 2; if it starts with a double, later
    // integers are widened. Histograms are double from the start. Series that appear later share
    // this start time.
    it = instruments_
             .emplace(std::string(name),
                      Instrument{kind,
                                 std::holds_alternative<double>(value) || kind == InstrumentKind::histogram,
                                 now_unix_nano,
                                 {}})
             .first;
  }
  Instrument& instrument = it->second;
  // A name reused with another kind is ignored, because the existing series hold state for the
  // first kind.
  if (instrument.kind != kind) return;

  // The zero must hold the alternative that is_double announces, since the std::get calls here and
  // in collect() throw on a mismatch. try_emplace leaves an existing series and its total
  // untouched.
  const MeasurementValue zero = instrument.is_double ? MeasurementValue(0.0) : MeasurementValue(std::int64_t{0});
  auto [series_it, inserted] = instrument.series.try_emplace(canonical(std::move(attributes)), Series{zero, {}});
  Series& series = series_it->second;
  switch (kind) {
    case InstrumentKind::counter:
    case InstrumentKind::up_down_counter:
      if (instrument.is_double) {
        series.value = std::get<double>(series.value) + as_double(value);
      } else {
        series.value = saturating_add(std::get<std::int64_t>(series.value), as_int(value));
      }
      break;
    case InstrumentKind::gauge:
      series.value = instrument.is_double ? MeasurementValue(as_double(value)) : MeasurementValue(as_int(value));
      break;
    case InstrumentKind::histogram: {
      const double v = as_double(value);
      HistogramState& h = series.histogram;
      // lower_bound finds the first bound not less than v, so a bound belongs to the bucket it
      // closes. With bounds 5 and 10, the value 5 goes to bucket 0, 7 to bucket 1 and 11 to bucket
      // 2. bucket_counts therefore needs one slot more than there are bounds.
      const auto bucket = std::lower_bound(kDefaultHistogramBounds.begin(), kDefaultHistogramBounds.end(), v) -
                          kDefaultHistogramBounds.begin();
      ++h.bucket_counts[static_cast<std::size_t>(bucket)];
      // Both limits look at h.count before it is incremented, so the first value seeds them and
      // the initial field contents never take part.
      h.min = h.count == 0 ? v : std::min(h.min, v);
      h.max = h.count == 0 ? v : std::max(h.max, v);
      ++h.count;
      h.sum += v;
      if (v < 0) h.saw_negative = true;
      break;
    }
  }
}

std::vector<OtlpMetric> MetricStore::collect(std::uint64_t now_unix_nano) const {
  std::vector<OtlpMetric> out;
  std::lock_guard lock(mutex_);
  out.reserve(instruments_.size());
  for (const auto& [name, instrument] : instruments_) {
    if (instrument.series.empty()) continue;
    OtlpMetric& metric = out.emplace_back();
    metric.set_name(name);
    auto fill_number = [&](metrics::NumberDataPoint* point, const Attributes& attributes, const Series& series,
                           bool with_start) {
      add_attributes(attributes, point->mutable_attributes());
      // Gauges pass false here: their point is a last value at one time, not a total built up
      // since a start.
      if (with_start) point->set_start_time_unix_nano(instrument.start_unix_nano);
      point->set_time_unix_nano(now_unix_nano);
      if (instrument.is_double) {
        point->set_as_double(std::get<double>(series.value));
      } else {
        point->set_as_int(std::get<std::int64_t>(series.value));
      }
    };
    switch (instrument.kind) {
      case InstrumentKind::counter:
      case InstrumentKind::up_down_counter: {
        auto* sum = metric.mutable_sum();
        sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(instrument.kind == InstrumentKind::counter);
        for (const auto& [attributes, series] : instrument.series) {
          fill_number(sum->add_data_points(), attributes, series, true);
        }
        break;
      }
      case InstrumentKind::gauge: {
        auto* gauge = metric.mutable_gauge();
        for (const auto& [attributes, series] : instrument.series) {
          fill_number(gauge->add_data_points(), attributes, series, false);
        }
        break;
      }
      case InstrumentKind::histogram: {
        auto* histogram = metric.mutable_histogram();
        histogram->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        for (const auto& [attributes, series] : instrument.series) {
          const HistogramState& h = series.histogram;
          auto* point = histogram->add_data_points();
          add_attributes(attributes, point->mutable_attributes());
          point->set_start_time_unix_nano(instrument.start_unix_nano);
          point->set_time_unix_nano(now_unix_nano);
          point->set_count(h.count);
          // A sum over negative values has no meaning for a histogram's consumers.
          if (!h.saw_negative) point->set_sum(h.sum);
          for (auto count : h.bucket_counts) point->add_bucket_counts(count);
          for (double bound : kDefaultHistogramBounds) point->add_explicit_bounds(bound);
          if (h.count > 0) {
            point->set_min(h.min);
            point->set_max(h.max);
          }
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace platform::telemetry
