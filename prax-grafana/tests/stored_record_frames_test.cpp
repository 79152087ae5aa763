// Stored record payloads through decoding and the Logs and Trace frame builders: the JSON
// texts the frames carry and the encoded frames themselves, compared with the output
// this code produced for the same table of records. Any change in how record values are
// held or read must leave every byte as it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prax_grafana/logs/logs_frame.hpp"
#include "prax_grafana/traces/trace_frame.hpp"
#include "prax_sorvik/stored_log.hpp"
#include "prax_sorvik/stored_span.hpp"
#include <backend/arrow_ipc.hpp>

namespace prax::grafana {
namespace {

using platform::backend::Frame;

// Attribute values of every JSON kind: nested maps and arrays, integers at and beyond
// the exact-double limit, floats, escapes and text outside ASCII, empty values, keys out
// of order and repeated, and values that are not typed values at all.
constexpr std::string_view kRichAttributes =
    R"({"zeta":{"type":"string","value":"last key"},)"
    R"("alpha":{"type":"integer","value":9007199254740993},)"
    R"("neg.big":{"type":"integer","value":-9007199254740992},)"
    R"("small":{"type":"integer","value":-42},)"
    R"("u64.max":{"type":"integer","value":18446744073709551615},)"
    R"("i64.max":{"type":"integer","value":9223372036854775807},)"
    R"("not.integer.kind":{"type":"int","value":9007199254740993},)"
    R"("float":{"type":"double","value":1.5},)"
    R"("float.tiny":{"type":"double","value":5e-324},)"
    R"("float.huge":{"type":"double","value":1.7976931348623157e308},)"
    R"("float.whole":{"type":"double","value":100.0},)"
    R"("float.exp":{"type":"double","value":1E+21},)"
    R"("float.neg.zero":{"type":"double","value":-0.0},)"
    R"("float.third":{"type":"double","value":0.3333333333333333},)"
    R"("escapes":{"type":"string","value":"tab\there \"q\" back\\slash \/ nl\n cr\r ff\f bs\b ctl\u0001 nul\u0000!"},)"
    R"("unicode":{"type":"string","value":"\u00e9l\u00e0n \ud83d\ude00 caf\u00e9 \u2028 日本"},)"
    R"("raw.utf8":{"type":"string","value":"élan ☃ 😀"},)"
    R"("empty.text":{"type":"string","value":""},)"
    R"("empty.map":{"type":"map","value":{}},)"
    R"("empty.array":{"type":"array","value":[]},)"
    R"("map":{"type":"map","value":{"b":{"type":"integer","value":9007199254740992},"a":{"type":"array","value":[{"type":"string","value":"x"},{"type":"boolean","value":false},{"type":"map","value":{"deep":{"type":"double","value":2.5}}},7]},"c":"untyped"}},)"
    R"("array.of.arrays":{"type":"array","value":[{"type":"array","value":[{"type":"integer","value":1},{"type":"integer","value":-9223372036854775808}]},{"type":"array","value":"not an array"}]},)"
    R"("map.not.object":{"type":"map","value":[1,2]},)"
    R"("bool":{"type":"boolean","value":true},)"
    R"("null.value":{"type":"string","value":null},)"
    R"("no.value":{"type":"string"},)"
    R"("no.type":{"value":{"k":[1,{"z":null,"a":1.25}]}},)"
    R"("type.not.text":{"type":5,"value":"five"},)"
    R"("plain.number":12,)"
    R"("plain.array":[{"type":"string","value":"x"}],)"
    R"("bytes":{"type":"bytes","value":"AAEC"},)"
    R"("dup":{"type":"string","value":"first"},)"
    R"("dup":{"type":"string","value":"second"},)"
    R"("":{"type":"string","value":"empty key"},)"
    R"("k\u00e9y":{"type":"string","value":"escaped key"}})";

std::string log_payload(int index, std::string_view body, std::string_view resource, std::string_view scope,
                        std::string_view attributes) {
  return fmt::format(R"({{"schema_version":1,"signal":"log","record_id":"rec-{0}","collector_id":"col\u00e9-{0}",)"
                     R"("timestamp_ms":{1},"timestamp_ns":"{1}000000","observed_timestamp_ns":"{1}000500",)"
                     R"("severity_number":{2},"severity_text":"INFO","body_text":"body \"{0}\"\n\u00e9","body":{3},)"
                     R"("trace_id":"0af7651916cd43dd8448eb211c80319c","span_id":"b7ad6b71692033{0:02}","flags":1,)"
                     R"("resource":{4},"scope":{5},"attributes":{6},"dropped_attributes_count":0,"event_name":""}})",
                     index, 1'700'000'000'000 + index, 1 + index * 5, body, resource, scope, attributes);
}

std::vector<std::string> log_payloads() {
  const std::string rich(kRichAttributes);
  return {
      log_payload(
          0, R"({"type":"string","value":"hi"})",
          R"({"attributes":{"service.name":{"type":"string","value":"checkout"},"host.name":{"type":"string","value":"web-1"},"process.pid":{"type":"integer","value":4242}},"dropped_attributes_count":0})",
          R"({"name":"app.logger","version":"1.4.2","attributes":{"lang":{"type":"string","value":"c++"},"zeta":{"type":"double","value":0.1}}})",
          rich),
      log_payload(1, R"({"type":"map","value":{"k":{"type":"integer","value":1}}})", R"({})", R"({"attributes":{}})",
                  R"({})"),
      log_payload(2, "null", "null", R"([1,2])", R"([{"type":"string","value":"x"}])"),
      log_payload(3, R"("plain")", R"({"attributes":[1,2]})", R"({"attributes":"text"})",
                  R"({"resource.clash":{"type":"string","value":"from attributes"},"x":5})"),
      // Keys of the three collections that meet in one label name: the later one wins.
      log_payload(4, R"({"type":"string","value":""})",
                  R"({"attributes":{"same":{"type":"string","value":"resource"},"n":{"type":"integer","value":1}}})",
                  R"({"attributes":{"same":{"type":"string","value":"scope"}}})",
                  R"({"same":{"type":"string","value":"attributes"},"n":{"type":"double","value":2.0}})"),
  };
}

std::string span_payload(int index, std::string_view status, std::string_view resource, std::string_view scope,
                         std::string_view attributes, std::string_view events, std::string_view links) {
  return fmt::format(
      R"({{"schema_version":1,"signal":"span","collector_id":"c1","trace_id":"0123456789abcdef0123456789abcdef",)"
      R"("span_id":"s{0}","parent_span_id":"p{0}","trace_state":"ts=\u00e9","name":"GET /{0}","kind":"server",)"
      R"("start_ms":1700000000000,"end_ms":1700000000001,"start_ns":"170000000000000000{0}","end_ns":"1700000000001000000",)"
      R"("duration_ns":{1},"status":{2},"resource":{3},"scope":{4},"attributes":{5},"events":{6},"links":{7},)"
      R"("flags":0,"dropped_attributes_count":0,"dropped_events_count":0,"dropped_links_count":0}})",
      index, 1'500'000 + index * 333'333, status, resource, scope, attributes, events, links);
}

std::vector<std::string> span_payloads() {
  const std::string rich(kRichAttributes);
  return {
      span_payload(
          0, R"({"code":"error","message":"boom \u00e9"})",
          R"({"attributes":{"service.name":{"type":"string","value":"checkout"},"service.namespace":{"type":"string","value":"shop"},"z":{"type":"array","value":[{"type":"integer","value":9007199254740993}]}}})",
          R"({"name":"otel-lib","version":"1.2","attributes":{"library.language":{"type":"string","value":"cpp"}}})",
          rich,
          R"([{"name":"retry","timestamp_ns":"1500000","attributes":)" + rich +
              R"(},{"timestamp_ns":"+2000000","name":{"not":"text"}},{"name":"x","timestamp_ns":"0"}])",
          R"([{"trace_id":"t2","span_id":"s2","attributes":)" + rich +
              R"(},{"span_id":"s3"},"not an object",{"trace_id":7,"span_id":null,"attributes":[]}])"),
      span_payload(1, R"({"code":"ok"})", R"({"attributes":{"service.name":{"type":"integer","value":1}}})", R"({})",
                   R"({})", R"([])", R"([])"),
      span_payload(2, R"("error")", "null", R"([1])", R"("x")", R"([])", R"([{}])"),
      span_payload(3, R"({"code":"unset","message":7})",
                   R"({"attributes":{"service.name":{"type":"string","value":""},"service.namespace":{"value":"ns"}}})",
                   R"({"name":5,"version":"v\u00e9"})",
                   R"({"k":{"type":"map","value":{"a":{"type":"string","value":"b"}}}})",
                   R"([{"name":"e","timestamp_ns":"18446744073709551615"}])", R"([{"trace_id":"t","span_id":"s"}])"),
  };
}

// Every column of a frame as text: strings as they are, numbers in a form that keeps
// every bit, and the frame's metadata.
std::string frame_text(const Frame& frame) {
  std::string text = frame.name + "\n";
  for (const auto& field : frame.fields) {
    text += field.name + ":";
    std::visit(
        [&](const auto& column) {
          for (const auto& value : column) {
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, std::string>) {
              text += " " + value + " |";
            } else if constexpr (std::is_same_v<Value, double> || std::is_same_v<Value, std::int32_t>) {
              text += fmt::format(" {} |", value);
            } else if constexpr (std::is_same_v<Value, std::optional<platform::backend::TimeNs>>) {
              text += value ? fmt::format(" {} |", value->time_since_epoch().count()) : std::string(" null |");
            } else {
              text += " ? |";
            }
          }
        },
        field.values);
    text += "\n";
  }
  if (frame.meta && frame.meta->custom) text += "meta: " + frame.meta->custom->dump() + "\n";
  return text;
}

// FNV-1a of the encoded frame: any byte that moves changes it.
std::string encoded_digest(const Frame& frame) {
  auto bytes = platform::backend::encode_arrow_ipc(frame, "A");
  if (!bytes) return "encoding failed: " + bytes.error();
  std::uint64_t hash = 14695981039346656037ull;
  for (const char byte : *bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211ull;
  }
  return fmt::format("{} bytes, fnv1a {:016x}", bytes->size(), hash);
}

// The failure and every cause under it.
std::string failure_chain(const prax::Error& error) {
  std::string text = error.message();
  for (const prax::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += " <- " + cause->message();
  }
  return text;
}

template <typename Row, typename Decode>
std::vector<Row> decode_all(const std::vector<std::string>& payloads, Decode decode) {
  std::vector<Row> rows;
  for (const std::string& payload : payloads) {
    auto row = decode(payload);
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message()) << "\n" << payload;
    if (row) rows.push_back(std::move(*row));
  }
  return rows;
}

// What the frame builders wrote for the tables above when this test was added.
constexpr std::string_view kLogsFrameText = R"golden(Logs
timestamp: 1700000000000000000 | 1700000000001000000 | 1700000000002000000 | 1700000000003000000 | 1700000000004000000 |
body: body "0"
é | body "1"
é | body "2"
é | body "3"
é | body "4"
é |
severity: trace | debug | info | warn | critical |
id: rec-0 | rec-1 | rec-2 | rec-3 | rec-4 |
labels: {"attributes.":"empty key","attributes.alpha":"9007199254740993","attributes.array.of.arrays":"[[1,\"-9223372036854775808\"],[]]","attributes.bool":"true","attributes.bytes":"AAEC","attributes.dup":"second","attributes.empty.array":"[]","attributes.empty.map":"{}","attributes.empty.text":"","attributes.escapes":"tab\there \"q\" back\\slash / nl\n cr\r ff\f bs\b ctl\u0001 nul\u0000!","attributes.float":"1.5","attributes.float.exp":"1e+21","attributes.float.huge":"1.7976931348623157e+308","attributes.float.neg.zero":"-0.0","attributes.float.third":"0.3333333333333333","attributes.float.tiny":"5e-324","attributes.float.whole":"100.0","attributes.i64.max":"9223372036854775807","attributes.kéy":"escaped key","attributes.map":"{\"a\":[\"x\",false,{\"deep\":2.5},null],\"b\":\"9007199254740992\",\"c\":null}","attributes.map.not.object":"{}","attributes.neg.big":"-9007199254740992","attributes.no.type":"{\"k\":[1,{\"a\":1.25,\"z\":null}]}","attributes.no.value":"null","attributes.not.integer.kind":"9007199254740993","attributes.null.value":"null","attributes.plain.array":"null","attributes.plain.number":"null","attributes.raw.utf8":"élan ☃ 😀","attributes.small":"-42","attributes.type.not.text":"five","attributes.u64.max":"18446744073709551615","attributes.unicode":"élàn 😀 café   日本","attributes.zeta":"last key","prax.collector.id":"colé-0","resource.host.name":"web-1","resource.process.pid":"4242","resource.service.name":"checkout","scope.lang":"c++","scope.zeta":"0.1"} | {"prax.collector.id":"colé-1"} | {"prax.collector.id":"colé-2"} | {"attributes.resource.clash":"from attributes","attributes.x":"null","prax.collector.id":"colé-3"} | {"attributes.n":"2.0","attributes.same":"attributes","prax.collector.id":"colé-4","resource.n":"1","resource.same":"resource","scope.same":"scope"} |
traceID: 0af7651916cd43dd8448eb211c80319c | 0af7651916cd43dd8448eb211c80319c | 0af7651916cd43dd8448eb211c80319c | 0af7651916cd43dd8448eb211c80319c | 0af7651916cd43dd8448eb211c80319c |
spanID: b7ad6b7169203300 | b7ad6b7169203301 | b7ad6b7169203302 | b7ad6b7169203303 | b7ad6b7169203304 |
meta: {"completeTrace":false,"hasMore":true,"nextPageToken":[116,111,107,101,110],"praxJsonFields":["labels"],"praxSignal":"logs"}
)golden";
constexpr std::string_view kLogsFrameDigest = "5378 bytes, fnv1a 965bac68b9d00dca";
constexpr std::string_view kTraceFrameText = R"golden(Trace
traceID: 0123456789abcdef0123456789abcdef | 0123456789abcdef0123456789abcdef | 0123456789abcdef0123456789abcdef | 0123456789abcdef0123456789abcdef |
spanID: s0 | s1 | s2 | s3 |
parentSpanID: p0 | p1 | p2 | p3 |
operationName: GET /0 | GET /1 | GET /2 | GET /3 |
serviceName: checkout |  |  |  |
serviceNamespace: shop |  |  | ns |
serviceTags: [{"key":"service.name","type":"string","value":"checkout"},{"key":"service.namespace","type":"string","value":"shop"},{"key":"z","type":"array","value":["9007199254740993"]}] | [{"key":"service.name","type":"integer","value":1}] | [] | [{"key":"service.name","type":"string","value":""},{"key":"service.namespace","type":null,"value":"ns"}] |
startTime: 1700000000000 | 1700000000000 | 1700000000000 | 1700000000000 |
duration: 1.5 | 1.833333 | 2.166666 | 2.499999 |
logs: [{"fields":[{"key":"","type":"string","value":"empty key"},{"key":"alpha","type":"integer","value":"9007199254740993"},{"key":"array.of.arrays","type":"array","value":[[1,"-9223372036854775808"],[]]},{"key":"bool","type":"boolean","value":true},{"key":"bytes","type":"bytes","value":"AAEC"},{"key":"dup","type":"string","value":"second"},{"key":"empty.array","type":"array","value":[]},{"key":"empty.map","type":"map","value":{}},{"key":"empty.text","type":"string","value":""},{"key":"escapes","type":"string","value":"tab\there \"q\" back\\slash / nl\n cr\r ff\f bs\b ctl\u0001 nul\u0000!"},{"key":"float","type":"double","value":1.5},{"key":"float.exp","type":"double","value":1e+21},{"key":"float.huge","type":"double","value":1.7976931348623157e+308},{"key":"float.neg.zero","type":"double","value":-0.0},{"key":"float.third","type":"double","value":0.3333333333333333},{"key":"float.tiny","type":"double","value":5e-324},{"key":"float.whole","type":"double","value":100.0},{"key":"i64.max","type":"integer","value":"9223372036854775807"},{"key":"kéy","type":"string","value":"escaped key"},{"key":"map","type":"map","value":{"a":["x",false,{"deep":2.5},null],"b":"9007199254740992","c":null}},{"key":"map.not.object","type":"map","value":{}},{"key":"neg.big","type":"integer","value":"-9007199254740992"},{"key":"no.type","type":null,"value":{"k":[1,{"a":1.25,"z":null}]}},{"key":"no.value","type":"string","value":null},{"key":"not.integer.kind","type":"int","value":9007199254740993},{"key":"null.value","type":"string","value":null},{"key":"plain.array","type":null,"value":null},{"key":"plain.number","type":null,"value":null},{"key":"raw.utf8","type":"string","value":"élan ☃ 😀"},{"key":"small","type":"integer","value":-42},{"key":"type.not.text","type":5,"value":"five"},{"key":"u64.max","type":"integer","value":18446744073709551615},{"key":"unicode","type":"string","value":"élàn 😀 café   日本"},{"key":"zeta","type":"string","value":"last key"},{"key":"event","value":"retry"}],"name":"retry","timestamp":1.5},{"fields":[{"key":"event","value":{"not":"text"}}],"name":{"not":"text"},"timestamp":2.0},{"fields":[{"key":"event","value":"x"}],"name":"x","timestamp":0.0}] | [] | [] | [{"fields":[{"key":"event","value":"e"}],"name":"e","timestamp":18446744073709.55}] |
references: [{"spanID":"s2","tags":[{"key":"","type":"string","value":"empty key"},{"key":"alpha","type":"integer","value":"9007199254740993"},{"key":"array.of.arrays","type":"array","value":[[1,"-9223372036854775808"],[]]},{"key":"bool","type":"boolean","value":true},{"key":"bytes","type":"bytes","value":"AAEC"},{"key":"dup","type":"string","value":"second"},{"key":"empty.array","type":"array","value":[]},{"key":"empty.map","type":"map","value":{}},{"key":"empty.text","type":"string","value":""},{"key":"escapes","type":"string","value":"tab\there \"q\" back\\slash / nl\n cr\r ff\f bs\b ctl\u0001 nul\u0000!"},{"key":"float","type":"double","value":1.5},{"key":"float.exp","type":"double","value":1e+21},{"key":"float.huge","type":"double","value":1.7976931348623157e+308},{"key":"float.neg.zero","type":"double","value":-0.0},{"key":"float.third","type":"double","value":0.3333333333333333},{"key":"float.tiny","type":"double","value":5e-324},{"key":"float.whole","type":"double","value":100.0},{"key":"i64.max","type":"integer","value":"9223372036854775807"},{"key":"kéy","type":"string","value":"escaped key"},{"key":"map","type":"map","value":{"a":["x",false,{"deep":2.5},null],"b":"9007199254740992","c":null}},{"key":"map.not.object","type":"map","value":{}},{"key":"neg.big","type":"integer","value":"-9007199254740992"},{"key":"no.type","type":null,"value":{"k":[1,{"a":1.25,"z":null}]}},{"key":"no.value","type":"string","value":null},{"key":"not.integer.kind","type":"int","value":9007199254740993},{"key":"null.value","type":"string","value":null},{"key":"plain.array","type":null,"value":null},{"key":"plain.number","type":null,"value":null},{"key":"raw.utf8","type":"string","value":"élan ☃ 😀"},{"key":"small","type":"integer","value":-42},{"key":"type.not.text","type":5,"value":"five"},{"key":"u64.max","type":"integer","value":18446744073709551615},{"key":"unicode","type":"string","value":"élàn 😀 café   日本"},{"key":"zeta","type":"string","value":"last key"}],"traceID":"t2"},{"spanID":"s3","tags":[],"traceID":null},{"spanID":null,"tags":[],"traceID":null},{"spanID":null,"tags":[],"traceID":7}] | [] | [{"spanID":null,"tags":[],"traceID":null}] | [{"spanID":"s","tags":[],"traceID":"t"}] |
tags: [{"key":"","type":"string","value":"empty key"},{"key":"alpha","type":"integer","value":"9007199254740993"},{"key":"array.of.arrays","type":"array","value":[[1,"-9223372036854775808"],[]]},{"key":"bool","type":"boolean","value":true},{"key":"bytes","type":"bytes","value":"AAEC"},{"key":"dup","type":"string","value":"second"},{"key":"empty.array","type":"array","value":[]},{"key":"empty.map","type":"map","value":{}},{"key":"empty.text","type":"string","value":""},{"key":"escapes","type":"string","value":"tab\there \"q\" back\\slash / nl\n cr\r ff\f bs\b ctl\u0001 nul\u0000!"},{"key":"float","type":"double","value":1.5},{"key":"float.exp","type":"double","value":1e+21},{"key":"float.huge","type":"double","value":1.7976931348623157e+308},{"key":"float.neg.zero","type":"double","value":-0.0},{"key":"float.third","type":"double","value":0.3333333333333333},{"key":"float.tiny","type":"double","value":5e-324},{"key":"float.whole","type":"double","value":100.0},{"key":"i64.max","type":"integer","value":"9223372036854775807"},{"key":"kéy","type":"string","value":"escaped key"},{"key":"map","type":"map","value":{"a":["x",false,{"deep":2.5},null],"b":"9007199254740992","c":null}},{"key":"map.not.object","type":"map","value":{}},{"key":"neg.big","type":"integer","value":"-9007199254740992"},{"key":"no.type","type":null,"value":{"k":[1,{"a":1.25,"z":null}]}},{"key":"no.value","type":"string","value":null},{"key":"not.integer.kind","type":"int","value":9007199254740993},{"key":"null.value","type":"string","value":null},{"key":"plain.array","type":null,"value":null},{"key":"plain.number","type":null,"value":null},{"key":"raw.utf8","type":"string","value":"élan ☃ 😀"},{"key":"small","type":"integer","value":-42},{"key":"type.not.text","type":5,"value":"five"},{"key":"u64.max","type":"integer","value":18446744073709551615},{"key":"unicode","type":"string","value":"élàn 😀 café   日本"},{"key":"zeta","type":"string","value":"last key"},{"key":"error","type":"boolean","value":true},{"key":"otel.scope.library.language","type":"string","value":"cpp"}] | [] | [] | [{"key":"k","type":"map","value":{"a":"b"}}] |
kind: server | server | server | server |
statusCode: 2 | 1 | 0 | 0 |
statusMessage: boom é |  |  |  |
instrumentationLibraryName: otel-lib |  |  |  |
instrumentationLibraryVersion: 1.2 |  |  | vé |
traceState: ts=é | ts=é | ts=é | ts=é |
meta: {"completeTrace":true,"hasMore":false,"nextPageToken":[],"praxJsonFields":["serviceTags","tags","logs","references"],"praxSignal":"traces"}
)golden";
constexpr std::string_view kTraceFrameDigest = "13346 bytes, fnv1a 029725ba968ad466";

TEST(StoredRecordFramesTest, LogsFrameTextsAndBytesAreUnchanged) {
  auto rows = decode_all<prax::sorvik::StoredLog>(log_payloads(), prax::sorvik::decode_stored_log);
  ASSERT_EQ(rows.size(), 5u);
  auto frames = logs_frame(std::move(rows), "token");
  ASSERT_TRUE(frames.has_value()) << frames.error().message();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frame_text(frames->front()), kLogsFrameText);
  EXPECT_EQ(encoded_digest(frames->front()), kLogsFrameDigest);
}

TEST(StoredRecordFramesTest, TraceFrameTextsAndBytesAreUnchanged) {
  auto rows = decode_all<prax::sorvik::StoredSpan>(span_payloads(), prax::sorvik::decode_stored_span);
  ASSERT_EQ(rows.size(), 4u);
  auto frames = trace_frame(std::move(rows), "", true);
  ASSERT_TRUE(frames.has_value()) << frames.error().message();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frame_text(frames->front()), kTraceFrameText);
  EXPECT_EQ(encoded_digest(frames->front()), kTraceFrameDigest);
}

// The event refusals keep their texts.
TEST(StoredRecordFramesTest, EventTimestampRefusalsAreUnchanged) {
  const struct {
    std::string_view events;
    std::string_view failure;
  } cases[] = {
      {R"([{"name":"e"}])", "Span event timestamp missing"},
      {R"([{"name":"e","timestamp_ns":5}])", "Span event timestamp missing"},
      {R"([{"name":"e","timestamp_ns":"12x"}])", "Invalid span event timestamp <- invalid digit found in string"},
      {R"([{"name":"e","timestamp_ns":"18446744073709551616"}])",
       "Invalid span event timestamp <- number too large to fit in target type"},
  };
  for (const auto& test : cases) {
    auto rows = decode_all<prax::sorvik::StoredSpan>({span_payload(9, "{}", "{}", "{}", "{}", test.events, "[]")},
                                                     prax::sorvik::decode_stored_span);
    auto frames = trace_frame(std::move(rows), "", false);
    ASSERT_FALSE(frames.has_value()) << test.events;
    EXPECT_EQ(failure_chain(frames.error()), test.failure) << test.events;
  }
}

// Numbers that neither 64-bit integers nor doubles hold, inside the attributes, the body
// and a member no record field names, are shown exactly as the record wrote them (a
// fraction too small for a double rounds to zero, as any fraction rounds).
constexpr std::string_view kWideNumberAttributes =
    R"({"big":{"type":"integer","value":18446744073709551616},)"
    R"("neg":{"type":"integer","value":-9223372036854775809},)"
    R"("huge":{"type":"double","value":1e400},)"
    R"("nested":{"type":"map","value":{"n":{"type":"integer","value":123456789012345678901234567890}}},)"
    R"("list":{"type":"array","value":[{"type":"integer","value":-18446744073709551616},{"type":"integer","value":7}]},)"
    R"("plain":{"value":[2E+999,-0.5e-999999]}})";

std::string_view string_column(const Frame& frame, std::string_view name, std::size_t row) {
  for (const auto& field : frame.fields) {
    if (field.name != name) continue;
    return std::get<platform::backend::StringColumn>(field.values).at(row);
  }
  return "<no such field>";
}

TEST(StoredRecordFramesTest, NumbersBeyondTheReadersTypesAreShownAsWritten) {
  std::string log = log_payload(0, "18446744073709551616", "null", "null", kWideNumberAttributes);
  log.insert(1, R"("unknown":[99999999999999999999999,{"x":-1e500}],)");
  auto rows = decode_all<prax::sorvik::StoredLog>({log}, prax::sorvik::decode_stored_log);
  ASSERT_EQ(rows.size(), 1u);
  auto logs = logs_frame(std::move(rows), "");
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(string_column(logs->front(), "labels", 0),
            R"({"attributes.big":"18446744073709551616","attributes.huge":"1e400",)"
            R"("attributes.list":"[-18446744073709551616,7]","attributes.neg":"-9223372036854775809",)"
            R"("attributes.nested":"{\"n\":123456789012345678901234567890}",)"
            R"("attributes.plain":"[2E+999,-0.0]","prax.collector.id":"colé-0"})");

  const std::string events =
      std::string(R"([{"name":"e","timestamp_ns":"1","attributes":)") + std::string(kWideNumberAttributes) + "}]";
  const std::string links =
      std::string(R"([{"trace_id":"t","span_id":"s","attributes":)") + std::string(kWideNumberAttributes) + "}]";
  auto spans = decode_all<prax::sorvik::StoredSpan>(
      {span_payload(0, "{}", R"({"attributes":{"w":{"type":"integer","value":-18446744073709551617}}})", "{}",
                    kWideNumberAttributes, events, links)},
      prax::sorvik::decode_stored_span);
  ASSERT_EQ(spans.size(), 1u);
  auto trace = trace_frame(std::move(spans), "", true);
  ASSERT_TRUE(trace) << trace.error().message();
  const std::string tags = R"([{"key":"big","type":"integer","value":18446744073709551616},)"
                           R"({"key":"huge","type":"double","value":1e400},)"
                           R"({"key":"list","type":"array","value":[-18446744073709551616,7]},)"
                           R"({"key":"neg","type":"integer","value":-9223372036854775809},)"
                           R"({"key":"nested","type":"map","value":{"n":123456789012345678901234567890}},)"
                           R"({"key":"plain","type":null,"value":[2E+999,-0.0]}])";
  EXPECT_EQ(string_column(trace->front(), "tags", 0), tags);
  EXPECT_EQ(string_column(trace->front(), "serviceTags", 0),
            R"([{"key":"w","type":"integer","value":-18446744073709551617}])");
  EXPECT_EQ(string_column(trace->front(), "logs", 0),
            R"([{"fields":)" + tags.substr(0, tags.size() - 1) +
                R"(,{"key":"event","value":"e"}],"name":"e","timestamp":1e-06}])");
  EXPECT_EQ(string_column(trace->front(), "references", 0), R"([{"spanID":"s","tags":)" + tags + R"(,"traceID":"t"}])");
}

}  // namespace
}  // namespace prax::grafana
