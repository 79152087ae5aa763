// The other readers of aggregation answers, from the bytes of a connection event: the log
// volume and the trace search summaries. The answer the driver keeps as bytes parses to the
// answer the generated parse of the whole event holds (the roads read that one). Each
// reader's outcome is compared with a second reading of its checks in their order: the
// same frame, cell by cell, or the same refusal text (for a JSON reader's error: a text that
// is none of the fixed ones). Where JSON readers may differ by their own limits (a byte-order
// mark, nesting beyond 127 levels, a whole number beyond 64 bits inside a container, "-0"
// read as a signed zero) the input is left to the other checks.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "calendar_oracle.hpp"
#include "event_verdict.hpp"
#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include "wire_mutator.hpp"
#include <backend/frame.hpp>
#include <prax_grafana/logs/log_volume.hpp>
#include <prax_grafana/traces/trace_search.hpp>
#include <store_client/connection_event.hpp>
#include <store_client/wire_decode.hpp>

// Decodes the fuzzed bytes by two routes that must agree, then holds the log volume and trace
// search readers to a model written here. The model walks the generated message, reads each JSON
// text with read_json and returns either the wanted frame or the refusal of the first fault it
// meets, so the order of its checks is part of what is compared. check_outcome sets that result
// against the reader's. Where read_json throws Unconstrained, the exception passes through the
// model to the entry point, which drops that one comparison and goes on.
FUZZ_WIRE_MUTATOR()

namespace {

using fuzz::frame_time;
using fuzz::in_calendar;

namespace v1 = sorvik::v1;
using platform::backend::Field;
using platform::backend::Frame;
using platform::backend::TimeNs;

// Thrown to leave an input whose outcome the readers may choose.
struct Unconstrained {};

// One value_json or key_json as the second reading sees it: the value, or nothing when it
// is not JSON. Throws Unconstrained where JSON readers may legitimately differ.
std::optional<fuzz::json::Value> read_json(std::string_view text) {
  // Tested before the parse, so the outcome does not hang on how fuzz::json::read itself treats
  // the mark.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") throw Unconstrained{};
  std::optional<fuzz::json::Value> value;
  try {
    value = fuzz::json::read(text);
  } catch (const fuzz::json::BeyondDoubleRange&) {
    // Such a number leaves the comparison undecided instead of counting as text that is not JSON.
    throw Unconstrained{};
  }
  if (!value) return value;
  if (value->depth > 127) throw Unconstrained{};
  // Only a bare -0 matters here: the model takes nothing but top-level numbers and strings, so a
  // container is refused whatever signed zero it holds.
  if (value->kind == fuzz::json::Kind::number && value->number.raw == "-0") throw Unconstrained{};
  // A whole number beyond 64 bits inside a container.
  std::vector<const fuzz::json::Value*> pending;
  // The walk starts at the children, not at the value itself. A bare 99999999999999999999 is
  // therefore returned and later refused by whole_i64 or whole_u64, while [99999999999999999999]
  // throws. The difference shows in the refusal text: one JSON reader may reject the container as
  // invalid, another may parse it and find the wrong kind. The stack holds pointers into value,
  // which must not change during the walk.
  for (const auto& item : value->items) pending.push_back(&item);
  while (!pending.empty()) {
    const fuzz::json::Value* next = pending.back();
    pending.pop_back();
    if (next->kind == fuzz::json::Kind::number && next->number.integer_syntax && !next->number.exact) {
      throw Unconstrained{};
    }
    for (const auto& item : next->items) pending.push_back(&item);
  }
  return value;
}

// The refusal the second reading expects: a fixed text, or (empty) a JSON reader's error.
struct Refused {
  std::string text;
};

// The value is alternative 0 and the refusal alternative 1; expected_traces takes values out with
// std::get<0>, so the order must stay.
template <typename T>
using Expected = std::variant<T, Refused>;

// Gives nothing for a value that is not a number, is not written as an integer or does not fit.
// Negative numbers are held apart from the others, so only the unsigned side needs the range
// check: 9223372036854775807 passes, and 9223372036854775808 is refused because the cast could not
// keep its value.
std::optional<std::int64_t> whole_i64(const fuzz::json::Value& value) {
  if (value.kind != fuzz::json::Kind::number || !value.number.integer_syntax || !value.number.exact)
    return std::nullopt;
  if (value.number.is_negative) return value.number.negative;
  if (value.number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(value.number.unsigned_value);
}

// Unlike whole_i64 it takes the full unsigned range, up to 18446744073709551615, and refuses
// negative numbers.
std::optional<std::uint64_t> whole_u64(const fuzz::json::Value& value) {
  if (value.kind != fuzz::json::Kind::number || !value.number.integer_syntax || !value.number.exact ||
      value.number.is_negative) {
    return std::nullopt;
  }
  return value.number.unsigned_value;
}

// The first result of that name wins. If it has the wrong shape, a well-formed one of the same
// name further on does not help. The pointer leads into the message and is valid only as long as
// the message is; null means no such name.
template <typename List>
const v1::IndexAggregationResult* first_named(const List& results, std::string_view name) {
  for (const auto& result : results) {
    if (result.name() == name) return &result;
  }
  return nullptr;
}

// Together with kMoreVolumeTexts, these are the texts a JSON fault must not be reported with. A
// fixed text added to expected_volume belongs in one of the two arrays too, or its misuse for a
// JSON fault would go unnoticed.
constexpr std::array<std::string_view, 7> kVolumeTexts = {
    "log count result missing", "invalid log count result", "log count results are incomplete",
    "invalid log time group",   "invalid log timestamp",    "log count missing",
    "invalid log count metric"};
constexpr std::array<std::string_view, 2> kMoreVolumeTexts = {"log count value missing",
                                                              "log count exceeds exact Grafana Float64 precision"};

Expected<Frame> expected_volume(const v1::QueryRecordsResponse& answer) {
  const v1::IndexAggregationResult* volume = first_named(answer.aggregation_results(), "volume");
  if (volume == nullptr) return Refused{"log count result missing"};
  if (!volume->has_bucket()) return Refused{"invalid log count result"};
  if (!volume->bucket().next_page_token().empty()) return Refused{"log count results are incomplete"};
  platform::backend::NullableTimeColumn times;
  platform::backend::Float64Column counts;
  // An answer without entries passes through and gives a frame with two empty columns, not a
  // refusal.
  for (const v1::IndexAggregationEntry& entry : volume->bucket().entries()) {
    if (entry.key_json_size() != 1) return Refused{"invalid log time group"};
    const auto key = read_json(entry.key_json(0));
    const auto start = key ? whole_i64(*key) : std::nullopt;
    // Text that is not JSON and JSON that is not a signed 64-bit whole number, such as 1.5 or "a",
    // end alike in the empty refusal, which stands for any text outside the fixed ones.
    if (!start) return Refused{};
    // The time is judged before the children are looked at: an entry with a time out of range and
    // no count is refused for its time.
    if (!in_calendar(*start)) return Refused{"invalid log timestamp"};
    const v1::IndexAggregationResult* count = first_named(entry.children(), "count");
    if (count == nullptr) return Refused{"log count missing"};
    if (!count->has_metric()) return Refused{"invalid log count metric"};
    if (!count->metric().has_value_json()) return Refused{"log count value missing"};
    const auto value = read_json(count->metric().value_json());
    const auto number = value ? whole_u64(*value) : std::nullopt;
    if (!number) return Refused{};
    // The bound itself is allowed: 9007199254740992 passes, and 9007199254740993, which no double
    // can hold exactly, is refused.
    if (*number > (std::uint64_t{1} << 53)) return Refused{"log count exceeds exact Grafana Float64 precision"};
    // Both columns grow only after the entry has passed every check, which keeps them the same
    // length.
    times.push_back(frame_time(*start));
    counts.push_back(static_cast<double>(*number));
  }
  Frame frame;
  frame.name = "Log volume";
  frame.fields.push_back(Field{"Time", std::move(times), {}});
  frame.fields.push_back(Field{"Log count", std::move(counts), {}});
  return frame;
}

constexpr std::string_view kTooManyTraces =
    "trace search exceeds requested limit; narrow the search or increase the limit up to 1000";
// The last element is empty and matches nothing, since check_outcome passes over empty texts.
constexpr std::array<std::string_view, 16> kTraceTexts = {"trace groups missing",
                                                          "trace groups have wrong shape",
                                                          kTooManyTraces,
                                                          "trace group key has wrong shape",
                                                          "trace aggregate missing",
                                                          "trace aggregate has wrong shape",
                                                          "trace aggregate value missing",
                                                          "invalid trace aggregate value",
                                                          "invalid first span timestamp",
                                                          "invalid last span timestamp",
                                                          "first span timestamp outside Grafana range",
                                                          "last span timestamp outside Grafana range",
                                                          "invalid span count",
                                                          "trace summary exceeds dimension limit",
                                                          "trace dimension is not a string",
                                                          ""};

// The value of one summary scalar of a trace group, or its refusal.
Expected<fuzz::json::Value> summary_scalar(const v1::IndexAggregationEntry& entry, std::string_view name) {
  const v1::IndexAggregationResult* result = first_named(entry.children(), name);
  if (result == nullptr) return Refused{"trace aggregate missing"};
  if (!result->has_metric()) return Refused{"trace aggregate has wrong shape"};
  if (!result->metric().has_value_json()) return Refused{"trace aggregate value missing"};
  auto value = read_json(result->metric().value_json());
  // Here text that is not JSON has a fixed refusal of its own, unlike the log count, where it
  // gives the empty one.
  if (!value) return Refused{"invalid trace aggregate value"};
  return std::move(*value);
}

Expected<std::optional<TimeNs>> summary_time(const v1::IndexAggregationEntry& entry, std::string_view name,
                                             std::string invalid, std::string outside) {
  auto value = summary_scalar(entry, name);
  // A refusal from summary_scalar goes on unchanged. The caller's own two texts apply only once
  // the scalar is valid JSON: `invalid` for a value like 1.5 or a string, `outside` for a whole
  // number that in_calendar rejects.
  if (auto* refused = std::get_if<Refused>(&value)) return *refused;
  const auto ms = whole_i64(std::get<fuzz::json::Value>(value));
  if (!ms) return Refused{std::move(invalid)};
  if (!in_calendar(*ms)) return Refused{std::move(outside)};
  return frame_time(*ms);
}

Expected<std::string> summary_list(const v1::IndexAggregationEntry& entry, std::string_view name) {
  const v1::IndexAggregationResult* result = first_named(entry.children(), name);
  if (result == nullptr) return Refused{"trace aggregate missing"};
  if (!result->has_metric()) return Refused{"trace aggregate has wrong shape"};
  // The size is checked before any value is read, so an overlong list with a non-string in it is
  // refused for its length. 999 values pass and 1000 do not.
  if (result->metric().top_values_size() >= 1000) return Refused{"trace summary exceeds dimension limit"};
  std::string joined;
  // A flag is used instead of testing joined for emptiness, because the first value may itself be
  // an empty string: "" and "b" must give ", b". A list with no values gives an empty string and
  // no refusal.
  bool first = true;
  for (const v1::IndexAggregationValueCount& top : result->metric().top_values()) {
    const auto value = read_json(top.value_json());
    if (!value || !value->is_string()) return Refused{"trace dimension is not a string"};
    if (!first) joined += ", ";
    first = false;
    joined += value->text;
  }
  return joined;
}

Expected<Frame> expected_traces(const v1::QueryRecordsResponse& answer, std::uint64_t limit) {
  const v1::IndexAggregationResult* traces = first_named(answer.aggregation_results(), "traces");
  if (traces == nullptr) return Refused{"trace groups missing"};
  if (!traces->has_bucket()) return Refused{"trace groups have wrong shape"};
  const v1::IndexAggregationBucketResult& groups = traces->bucket();
  // A further page and too many groups share one refusal. With a limit of 20, 20 groups pass if
  // there is no page token, and 21 do not. No JSON has been read at this point.
  if (!groups.next_page_token().empty() || static_cast<std::uint64_t>(groups.entries_size()) > limit) {
    return Refused{std::string(kTooManyTraces)};
  }
  platform::backend::StringColumn ids, services, operations;
  platform::backend::NullableTimeColumn firsts, lasts;
  platform::backend::UInt64Column counts;
  for (const v1::IndexAggregationEntry& entry : groups.entries()) {
    if (entry.key_json_size() != 1) return Refused{"trace group key has wrong shape"};
    const auto key = read_json(entry.key_json(0));
    if (!key || !key->is_string()) return Refused{};
    // The fields are read in a fixed order: first, last, span count, services, operations. A group
    // with several faults is refused for the earliest, so moving a check changes the expected
    // text.
    auto first =
        summary_time(entry, "first", "invalid first span timestamp", "first span timestamp outside Grafana range");
    if (auto* refused = std::get_if<Refused>(&first)) return *refused;
    auto last = summary_time(entry, "last", "invalid last span timestamp", "last span timestamp outside Grafana range");
    if (auto* refused = std::get_if<Refused>(&last)) return *refused;
    auto count = summary_scalar(entry, "span_count");
    if (auto* refused = std::get_if<Refused>(&count)) return *refused;
    const auto spans = whole_u64(std::get<fuzz::json::Value>(count));
    if (!spans) return Refused{"invalid span count"};
    auto service_list = summary_list(entry, "services");
    if (auto* refused = std::get_if<Refused>(&service_list)) return *refused;
    auto operation_list = summary_list(entry, "operations");
    if (auto* refused = std::get_if<Refused>(&operation_list)) return *refused;
    ids.push_back(key->text);
    firsts.push_back(std::get<0>(first));
    lasts.push_back(std::get<0>(last));
    counts.push_back(*spans);
    services.push_back(std::move(std::get<0>(service_list)));
    operations.push_back(std::move(std::get<0>(operation_list)));
  }
  Frame frame;
  frame.name = "Traces";
  frame.fields.push_back(Field{"TraceID", std::move(ids), {}});
  frame.fields.push_back(Field{"FirstSpan", std::move(firsts), {}});
  frame.fields.push_back(Field{"LastSpan", std::move(lasts), {}});
  frame.fields.push_back(Field{"SpanCount", std::move(counts), {}});
  frame.fields.push_back(Field{"Services", std::move(services), {}});
  frame.fields.push_back(Field{"Operations", std::move(operations), {}});
  return frame;
}

// N and M let the two text lists differ in length, and the second may be empty. The body needs
// fuzz::invariant_failed not to return: frames.error() is read straight after the branch that
// reports an unexpected success.
template <std::size_t N, std::size_t M>
void check_outcome(const prax::Result<std::vector<Frame>>& frames, const Expected<Frame>& expected,
                   const std::array<std::string_view, N>& fixed, const std::array<std::string_view, M>& more_fixed,
                   std::string_view reader) {
  const std::string name(reader);
  if (const auto* refused = std::get_if<Refused>(&expected)) {
    if (frames) fuzz::invariant_failed((name + " accepts where the second reading refuses: " + refused->text).c_str());
    const std::string& text = frames.error().message();
    // A named refusal must match to the letter. An empty one falls through to the lists below,
    // where any text passes that is not in them.
    if (!refused->text.empty()) {
      if (text != refused->text) {
        fuzz::invariant_failed((name + " refuses with \"" + text + "\", expected \"" + refused->text + "\"").c_str());
      }
      return;
    }
    // A JSON reader's error: none of the reader's fixed texts.
    for (std::string_view known : fixed) {
      if (!known.empty() && text == known)
        fuzz::invariant_failed((name + " gives a fixed text for a JSON fault: " + text).c_str());
    }
    for (std::string_view known : more_fixed) {
      if (!known.empty() && text == known)
        fuzz::invariant_failed((name + " gives a fixed text for a JSON fault: " + text).c_str());
    }
    return;
  }
  if (!frames)
    fuzz::invariant_failed((name + " refuses where the second reading accepts: " + frames.error().message()).c_str());
  FUZZ_CHECK(frames->size() == 1);
  FUZZ_CHECK(platform::backend::check_field_lengths(frames->front()).has_value());
  const Frame& frame = frames->front();
  const Frame& wanted = std::get<Frame>(expected);
  FUZZ_CHECK(frame.name == wanted.name);
  FUZZ_CHECK(!frame.meta.has_value());
  // The sizes must agree before the loop, which indexes the reader's fields by the model's count.
  FUZZ_CHECK(frame.fields.size() == wanted.fields.size());
  for (std::size_t i = 0; i < wanted.fields.size(); ++i) {
    if (!(frame.fields[i] == wanted.fields[i])) {
      fuzz::invariant_failed((name + " field " + wanted.fields[i].name + " differs from the second reading").c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto event = store_client::decode_server_connection_event(bytes);
  auto received = store_client::decode_received_connection_event(std::string(bytes));
  // The two decoders must agree before anything else is read, because the later use of received
  // rests on it having accepted whatever event accepted.
  fuzz::check_same_verdict(received, event);
  // An event of another kind also ends here: operation_result() then returns the default message,
  // which has no records answer.
  if (!event || !event->operation_result().has_query_records_response()) return 0;
  const v1::QueryRecordsResponse& answer = event->operation_result().query_records_response();
  FUZZ_CHECK(received->records_answer.has_value());
  auto kept = received->records_answer->parse();
  FUZZ_CHECK(kept.has_value());
  // Comparing the serialised bytes covers the whole message at once, with no list of fields to
  // keep up to date.
  FUZZ_CHECK(kept->SerializeAsString() == answer.SerializeAsString());

  // This comparison has its own try block, so an undecided log volume still leaves the trace
  // search to be checked.
  try {
    check_outcome(prax::grafana::decode_log_volume(answer), expected_volume(answer), kVolumeTexts, kMoreVolumeTexts,
                  "log volume");
  } catch (const Unconstrained&) {
  }
  // One answer is held to three limits: two groups are too many for 1 but not for 20 or 1000. The
  // try sits inside the loop because the limit can decide whether JSON is read at all: the refusal
  // at 1 comes before any key, while at 20 the same answer may throw Unconstrained.
  for (const std::uint64_t limit : {1, 20, 1000}) {
    try {
      check_outcome(prax::grafana::decode_trace_search(answer, limit), expected_traces(answer, limit), kTraceTexts,
                    std::array<std::string_view, 0>{}, "trace search");
    } catch (const Unconstrained&) {
    }
  }
  return 0;
}
