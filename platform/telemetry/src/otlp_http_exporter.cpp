/*
 * Sends serialized OTLP bodies over HTTP with libcurl and retries failures that may pass.
 * export_body() sets the deadline, compresses once, then loops over attempt(), which makes one
 * POST and sorts the outcome into success, rejected or retry. abort_by() can be called from
 * another thread: it lowers an atomic abort time that is read before each attempt, by the progress
 * callback during a transfer, and by the wait between attempts. The curl handle is reused without
 * a lock, so one exporter must not run two exports at the same time.
 */
#include "telemetry/otlp_http_exporter.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <curl/curl.h>

#include "gzip.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp_env_parse.hpp"
#include "telemetry/resource.hpp"

namespace platform::telemetry {

namespace {

using Clock = OtlpHttpExporter::Clock;
using std::chrono::milliseconds;

const std::string kUserAgent = std::string("prax-telemetry-otlp/") + kSdkVersion;

// Collects one attempt's response. Both callbacks receive its address through the curl handle, so
// it has to outlive curl_easy_perform().
struct ResponseSink {
  std::string body;
  bool too_large = false;
  std::optional<std::string> retry_after;
};

// The size is tested before appending, so the stored body never exceeds kMaxResponseBytes. The
// too_large flag lets attempt() tell this deliberate stop from a network failure, which would be
// retried.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body.size() + bytes > kMaxResponseBytes) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, bytes);
  return bytes;
}

// libcurl passes one header line per call, without a terminating null, hence the explicit length.
// Header names are case-insensitive, so the name is lowered before comparing. The full byte count
// is returned for ignored lines too, as any other value would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && detail::lower(line.substr(0, colon)) == "retry-after") {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    sink->retry_after = std::string(detail::trim(value));
  }
  return bytes;
}

// Retry-After: delta-seconds or an HTTP-date.
std::optional<milliseconds> parse_retry_after(const std::string& value) {
  std::int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole text must be a number, otherwise it is tried as a date. Seconds are capped at one
  // day before the multiplication, which also rules out overflow: "120" gives 120000 ms, and a
  // huge number gives 86400000 ms.
  if (ec == std::errc{} && end == value.data() + value.size() && seconds >= 0) {
    return milliseconds(std::min<std::int64_t>(seconds, 24 * 3600) * 1000);
  }
  const std::time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const std::time_t now = std::time(nullptr);
  // A date that has already passed means no wait, not a negative one.
  return milliseconds(when > now ? std::min<std::int64_t>(when - now, 24 * 3600) * 1000 : 0);
}

Clock::time_point earliest(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// Saturating addition. The test subtracts from the maximum because adding first could overflow. A
// huge timeout thus becomes time_point::max(), which attempt() treats as no limit.
Clock::time_point after(Clock::time_point from, milliseconds span) {
  if (from > Clock::time_point::max() - span) return Clock::time_point::max();
  return from + span;
}

// Scales a pause to between half and all of its length, so that many clients failing together do
// not retry in step: a backoff of 1000 ms becomes 500 to 1000 ms. The generator is per thread and
// needs no lock.
double jitter_fraction() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

void log_partial_success(const std::string& body) {
  // Both Export*ServiceResponse messages carry partial_success = 1 with a count (1) and
  // a message (2), so one decoder reads either.
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse response;
  // An empty or undecodable body is ignored because the 2xx status has already decided the
  // outcome; partial success only leads to a warning and is not retried.
  if (body.empty() || !response.ParseFromString(body) || !response.has_partial_success()) return;
  const auto& partial = response.partial_success();
  if (partial.rejected_spans() == 0 && partial.error_message().empty()) return;
  detail::warn("OTLP export partially accepted: " + std::to_string(partial.rejected_spans()) +
               " rejected: " + partial.error_message().substr(0, 256));
}

}  // namespace

// The outcome of one POST. retry_after is filled only for a retry in which the server named a
// usable wait; otherwise export_body() uses its own backoff.
struct OtlpHttpExporter::Attempt {
  enum class Kind { success, rejected, retry } kind;
  std::optional<milliseconds> retry_after;
};

std::unique_ptr<OtlpHttpExporter> OtlpHttpExporter::create(OtlpExporterConfig config) {
  static std::once_flag global_init;
  static bool global_ok = false;
  // Global libcurl set-up runs once per process, however many exporters are created. Its result is
  // kept, so after a failure later calls also return nullptr.
  std::call_once(global_init, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return nullptr;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  return std::unique_ptr<OtlpHttpExporter>(new OtlpHttpExporter(std::move(config), curl));
}

OtlpHttpExporter::OtlpHttpExporter(OtlpExporterConfig config, void* curl)
    : config_(std::move(config)), curl_(curl), abort_at_(Clock::time_point::max().time_since_epoch().count()) {}

OtlpHttpExporter::~OtlpHttpExporter() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// The abort time only moves earlier, so a later or repeated call with a longer limit cannot extend
// it. It is also permanent: once it has passed, further exports fail before sending. The mutex
// closes the gap in which export_body() has read the old time but is not yet waiting, where the
// notification would be lost.
void OtlpHttpExporter::abort_by(Clock::time_point when) {
  {
    std::lock_guard lock(pause_mutex_);
    Clock::rep current = abort_at_.load();
    // A failed exchange reloads current, so the loop ends either when the new time is stored or
    // when an earlier one is already there.
    while (when.time_since_epoch().count() < current &&
           !abort_at_.compare_exchange_weak(current, when.time_since_epoch().count())) {
    }
  }
  pause_cv_.notify_all();
}

// libcurl calls this during a transfer, and a nonzero result stops it. This is how an abort time
// set from another thread reaches a request that is already running.
int OtlpHttpExporter::on_progress(void* self, long long, long long, long long, long long) {
  auto* exporter = static_cast<OtlpHttpExporter*>(self);
  return Clock::now().time_since_epoch().count() >= exporter->abort_at_.load() ? 1 : 0;
}

OtlpHttpExporter::Attempt OtlpHttpExporter::attempt(const std::string& payload, bool gzipped, Clock::time_point until) {
  CURL* curl = static_cast<CURL*>(curl_);
  // The reset also clears every option, so all of them have to be set again for each attempt.
  curl_easy_reset(curl);  // keeps the connection cache, so keep-alive survives

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-protobuf");
  if (gzipped) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  // An empty Expect: stops libcurl from waiting on "100 Continue" for large bodies.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [key, value] : config_.headers) {
    headers = curl_slist_append(headers, (key + ": " + value).c_str());
  }

  ResponseSink sink;
  curl_easy_setopt(curl, CURLOPT_URL, config_.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run in a
  // multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so payload must stay alive and unchanged
  // until the transfer ends. The explicit size is needed because the binary body may contain zero
  // bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  // Progress reporting is off by default, and on_progress would not be called without this.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  if (!config_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
  if (!config_.client_cert.empty()) curl_easy_setopt(curl, CURLOPT_SSLCERT, config_.client_cert.c_str());
  if (!config_.client_key.empty()) curl_easy_setopt(curl, CURLOPT_SSLKEY, config_.client_key.c_str());
  if (until != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    // libcurl reads a timeout of 0 as unlimited, so a deadline that has just passed becomes 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left, 1)));
  }

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // The handle outlives this call, so it must not keep a pointer to the freed header list.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  if (rc != CURLE_OK) {
    // An oversized answer or an unusable URL would fail the same way again, so neither is retried.
    if (sink.too_large) return {Attempt::Kind::rejected, std::nullopt};
    if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) return {Attempt::Kind::rejected, std::nullopt};
    return {Attempt::Kind::retry, std::nullopt};  // refused, reset, timed out, no answer
  }
  if (status >= 200 && status < 300) {
    log_partial_success(sink.body);
    return {Attempt::Kind::success, std::nullopt};
  }
  // These two statuses honour Retry-After. An absent or unreadable header leaves wait empty, and
  // the normal backoff applies.
  if (status == 429 || status == 503) {
    std::optional<milliseconds> wait;
    if (sink.retry_after) wait = parse_retry_after(*sink.retry_after);
    return {Attempt::Kind::retry, wait};
  }
  if (status == 502 || status == 504) return {Attempt::Kind::retry, std::nullopt};
  detail::warn("OTLP export refused with HTTP status " + std::to_string(status) + " (" +
               std::to_string(sink.body.size()) + " byte body); batch dropped");
  return {Attempt::Kind::rejected, std::nullopt};
}

ExportResult OtlpHttpExporter::export_body(const std::string& body, Clock::time_point deadline) {
  if (body.size() > kMaxRequestBytes) {
    detail::warn("OTLP export body over 64 MiB; batch dropped");
    return ExportResult::rejected;
  }
  const auto start = Clock::now();
  // The configured timeout covers the whole export, including retries and pauses, not each
  // attempt. It can only shorten the caller's deadline; zero leaves that deadline as it is.
  if (config_.timeout.count() > 0) deadline = earliest(deadline, after(start, config_.timeout));

  std::optional<std::string> compressed;
  if (config_.gzip) {
    compressed = detail::gzip_compress(body);
    if (!compressed) detail::warn("gzip failed; sending the OTLP body uncompressed");
  }
  // A reference to either string, so the body is not copied, and each retry sends the same bytes.
  const std::string& payload = compressed ? *compressed : body;

  milliseconds backoff = config_.retry.initial_backoff;
  for (int attempt_no = 1;; ++attempt_no) {
    const auto until = earliest(deadline, Clock::time_point(Clock::duration(abort_at_.load())));
    if (Clock::now() >= until) return ExportResult::failed;
    const Attempt result = attempt(payload, compressed.has_value(), until);
    if (result.kind == Attempt::Kind::success) return ExportResult::success;
    if (result.kind == Attempt::Kind::rejected) return ExportResult::rejected;
    // max_attempts includes the first try: a value of 5 allows four retries.
    if (attempt_no >= config_.retry.max_attempts) return ExportResult::failed;

    // A wait named by the server replaces the backoff and gets no jitter. The backoff still grows
    // for the next round: from 1000 ms with a multiplier of 2 and a maximum of 3000 ms, the steps
    // are 1000, 2000, 3000, 3000.
    const milliseconds pause = result.retry_after.value_or(
        milliseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * jitter_fraction())));
    backoff = std::min(
        config_.retry.max_backoff,
        milliseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * config_.retry.multiplier)));
    const auto resume = after(Clock::now(), pause);
    // A pause that would end past the deadline cannot lead to a delivered batch.
    if (resume >= until) return ExportResult::failed;
    std::unique_lock lock(pause_mutex_);
    for (;;) {
      // abort_by() may move the abort time earlier during the pause; it notifies.
      const auto wake = earliest(resume, Clock::time_point(Clock::duration(abort_at_.load())));
      // The clock is checked again after each wake-up, so a spurious one only waits again. If the
      // abort time ended the pause, the check at the top of the outer loop returns failed.
      if (Clock::now() >= wake) break;
      pause_cv_.wait_until(lock, wake);
    }
  }
}

}  // namespace platform::telemetry
