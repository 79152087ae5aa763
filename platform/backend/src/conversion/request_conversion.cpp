/*
 * Converts fields of the host's protobuf requests into the backend's own types, with the time
 * arithmetic this needs. Values that cannot be represented come back as error text, which
 * convert_data_query_base wraps into a ConversionError naming the query. Calendar limits are
 * compared in whole days, computed at compile time.
 */
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/conversion.hpp"

namespace platform::backend {

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;
constexpr std::int64_t kMsPerDay = 86'400'000;

// Integer division in C++ truncates towards zero, which would put times just before 1970 on day 0.
// With rounding down, -1 ms falls on day -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil in
// 64-bit arithmetic, exact over the whole calendar range).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March so that a leap day comes last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years or 146097 days. Rounding down keeps yoe within 0 to 399 for negative years
  // too, so the unsigned arithmetic below holds.
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2000-03-01 era is 5 and doe is 0: 5 * 146097 - 719468 = 11017, the value asserted below.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kFirstCalendarDay = days_from_civil(kFirstCalendarYear, 1, 1);
constexpr std::int64_t kLastCalendarDay = days_from_civil(kLastCalendarYear, 12, 31);
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

std::expected<std::chrono::nanoseconds, std::string> nanoseconds_from_ms(std::int64_t ms) {
  // Checked before multiplying, since signed overflow is undefined. The largest accepted value is
  // 9223372036854 ms, about 292 years.
  if (ms > std::numeric_limits<std::int64_t>::max() / kNanosPerMilli ||
      ms < std::numeric_limits<std::int64_t>::min() / kNanosPerMilli) {
    return std::unexpected(std::to_string(ms) + " ms is out of range");
  }
  return std::chrono::nanoseconds(ms * kNanosPerMilli);
}

}  // namespace

bool in_calendar_range(std::int64_t epoch_ms) noexcept {
  // Comparing days rather than milliseconds includes the last calendar day up to its final
  // millisecond.
  const std::int64_t day = floor_div(epoch_ms, kMsPerDay);
  return day >= kFirstCalendarDay && day <= kLastCalendarDay;
}

std::expected<HostTime, std::string> calendar_time_from_epoch_ms(std::int64_t epoch_ms) {
  if (!in_calendar_range(epoch_ms)) {
    return std::unexpected(std::to_string(epoch_ms) + " ms is outside the years " + std::to_string(kFirstCalendarYear) +
                           " to " + std::to_string(kLastCalendarYear));
  }
  return HostTime(std::chrono::milliseconds(epoch_ms));
}

std::expected<std::chrono::nanoseconds, std::string> interval_from_ms(std::int64_t interval_ms) {
  // Zero is accepted. A large positive interval can still fail in the conversion to nanoseconds.
  if (interval_ms < 0) return std::unexpected("negative interval " + std::to_string(interval_ms) + " ms");
  return nanoseconds_from_ms(interval_ms);
}

std::string secure_settings_json(const std::map<std::string, std::string>& secure_settings) {
  // nlohmann's object is a std::map: members come out in ascending byte order of key.
  nlohmann::json object = nlohmann::json::object();
  // Building the object does not check the encoding; that happens in dump(), whose default handler
  // would throw on invalid UTF-8.
  for (const auto& [key, value] : secure_settings) object[key] = value;
  // The host's strings should be UTF-8; a stray byte is replaced rather than failing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The slash is added without looking at the input: "a/b" becomes "/a/b", and an empty URL becomes
// "/".
std::string resource_url(std::string_view host_url) {
  std::string url = "/";
  url += host_url;
  return url;
}

std::expected<DataQueryBase, ConversionError> convert_data_query_base(const pluginv2::DataQuery& query) {
  DataQueryBase base;
  base.ref_id = query.refid();
  // Reads base.ref_id when called, so the id has to be set before the first refusal.
  auto refuse = [&](std::string_view what, const std::string& why) {
    return std::unexpected(ConversionError{"invalid " + std::string(what) + " of query " + base.ref_id + ": " + why});
  };
  auto interval = interval_from_ms(query.intervalms());
  if (!interval) return refuse("interval", interval.error());
  base.time_range = TimeRange{HostTime(std::chrono::milliseconds(query.timerange().fromepochms())),
                              HostTime(std::chrono::milliseconds(query.timerange().toepochms()))};
  base.interval = *interval;
  base.max_data_points = query.maxdatapoints();
  base.json = query.json();
  return base;
}

void convert_resource_fields(const pluginv2::CallResourceRequest& proto, std::string& method, std::string& url,
                             ResourceRequestHeaders& headers, std::string& body) {
  method = proto.method();
  url = resource_url(proto.url());
  // The caller's map may hold headers of an earlier use; without clearing, names absent from this
  // request would remain.
  headers.clear();
  for (const auto& [name, values] : proto.headers()) {
    // A header may carry several values; they are all kept, in the order received.
    headers[name] = std::vector<std::string>(values.values().begin(), values.values().end());
  }
  body = proto.body();
}

}  // namespace platform::backend
