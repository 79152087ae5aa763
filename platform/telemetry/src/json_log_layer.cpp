#include "telemetry/json_log_layer.hpp"

#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace platform::telemetry {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kReservedKeys = {"@level", "@message", "@timestamp", "target", "span"};

bool is_reserved(std::string_view key) {
  for (std::string_view reserved : kReservedKeys) {
    if (key == reserved) return true;
  }
  return false;
}

OrderedJson to_json(const FieldValue& value) {
  return std::visit([](const auto& v) { return OrderedJson(v); }, value);
}

// Later fields of the same name replace earlier ones in place (ordered_json keeps the
// first position), so a line never carries a key twice. `is_taken` names the keys the
// object already uses for itself.
template <typename IsTaken>
void put_fields(OrderedJson& object, const FieldList& fields, IsTaken is_taken) {
  for (const Field& field : fields) {
    if (is_taken(field.name)) {
      object["fields." + field.name] = to_json(field.value);
    } else {
      object[field.name] = to_json(field.value);
    }
  }
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // Floor division, so instants before 1970 still get a fraction in [0, 1e6).
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

void write_line_to_stderr(std::string_view line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log stream
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

JsonLogLayer::JsonLogLayer(LineWriter writer) : writer_(std::move(writer)) {}

std::string JsonLogLayer::format(const EventRecord& event, const Context& context) {
  OrderedJson line = OrderedJson::object();
  line["@level"] = std::string(level_name(event.level));
  line["@message"] = std::string(event.message.value_or(""));
  line["@timestamp"] = format_timestamp(event.timestamp);
  line["target"] = std::string(event.target);
  put_fields(line, event.fields, is_reserved);
  if (event.parent != kNoSpan) {
    if (auto metadata = context.span_metadata(event.parent)) {
      OrderedJson span = OrderedJson::object();
      span["name"] = metadata->name;
      if (auto fields = context.span_fields(event.parent))
        put_fields(span, *fields, [](std::string_view key) { return key == "name"; });
      line["span"] = std::move(span);
    }
  }
  // Invalid UTF-8 would otherwise make dump() throw; the line is still worth writing.
  std::string text = line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

void JsonLogLayer::on_event(const EventRecord& event, const Context& context) {
  std::string text = format(event, context);
  std::lock_guard lock(mutex_);
  if (writer_) writer_(text);
}

}  // namespace platform::telemetry
