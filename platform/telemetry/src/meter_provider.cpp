/*
 * Stamps each measurement with wall-clock time, in nanoseconds since the Unix epoch, and passes it
 * on to the store.
 */
#include "telemetry/meter_provider.hpp"

namespace platform::telemetry {

void MeterProvider::record(InstrumentKind kind, std::string_view name, MeasurementValue value, Attributes attributes) {
  const auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  store_->record(kind, name, value, std::move(attributes), static_cast<std::uint64_t>(now.count()));
}

}  // namespace platform::telemetry
