// The generated encoders against bytes computed from the official protocol definitions,
// so that a wrong field number or type in our .proto subset cannot hide behind a
// receiver built from the same subset.

#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "telemetry/attribute_value.hpp"

namespace platform::telemetry {
namespace {

namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

// Writes two lowercase digits per byte, high nibble first, so byte 0x7a becomes "7a". The loop
// variable has to be unsigned: as a signed char, byte 0xff would be -1 and the shift would index
// before the start of the digit table.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(OtlpEncodingTest, KeyValueStringAndNegativeInt) {
  EXPECT_EQ(hex(to_key_value("service.name", std::string("prax-grafana")).SerializeAsString()),
            "0a0c736572766963652e6e616d65120e0a0c707261782d67726166616e61");
  // A negative int64 is a varint of its 64-bit two's complement, so -1 takes ten bytes: nine ff
  // and a final 01. With the tag 18 that makes 11 bytes, hence the length 0b of the nested value.
  EXPECT_EQ(hex(to_key_value("n", std::int64_t{-1}).SerializeAsString()), "0a016e120b18ffffffffffffffffff01");
}

TEST(OtlpEncodingTest, SpanWithStatusAndFlags) {
  trace::Span span;
  std::string trace_id;
  for (int i = 1; i <= 16; ++i) trace_id.push_back(static_cast<char>(i));
  span.set_trace_id(trace_id);
  // The length 8 is needed because the literal begins with a NUL; built from the pointer alone,
  // the string would be empty.
  span.set_span_id(std::string("\0\0\0\0\0\0\0\1", 8));
  span.set_name("x");
  span.set_kind(trace::Span::SPAN_KIND_INTERNAL);
  span.set_start_time_unix_nano(1);
  span.set_end_time_unix_nano(2);
  span.mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  // Field 16 with the 32-bit wire type gives the tag 16 * 8 + 5 = 133, which no longer fits in one
  // varint byte and becomes 85 01. The value follows as four little-endian bytes, 01 01 00 00.
  span.set_flags(0x101);
  EXPECT_EQ(hex(span.SerializeAsString()),
            "0a100102030405060708090a0b0c0d0e0f10"
            "12080000000000000001"
            "2a0178"
            "3001"
            "390100000000000000"
            "410200000000000000"
            "7a021802"
            "850101010000");
}

TEST(OtlpEncodingTest, SpanEvent) {
  trace::Span::Event event;
  event.set_time_unix_nano(3);
  event.set_name("e");
  EXPECT_EQ(hex(event.SerializeAsString()), "090300000000000000120165");
}

// Both value kinds take eight bytes: as_int is a fixed 64-bit field under tag 31, not a varint,
// and as_double sits under tag 21. The start time left unset in the second point contributes no
// bytes at all.
TEST(OtlpEncodingTest, NumberDataPoints) {
  metrics::NumberDataPoint with_int;
  with_int.set_start_time_unix_nano(1);
  with_int.set_time_unix_nano(5);
  with_int.set_as_int(7);
  EXPECT_EQ(hex(with_int.SerializeAsString()), "110100000000000000190500000000000000310700000000000000");

  metrics::NumberDataPoint with_double;
  with_double.set_time_unix_nano(5);
  with_double.set_as_double(1.5);
  EXPECT_EQ(hex(with_double.SerializeAsString()), "19050000000000000021000000000000f83f");
}

// Repeated numbers are packed: 32 10 announces 16 bytes holding both bucket counts, so the zero
// count still occupies its eight bytes. The single bound follows as 3a 08 and the double 5.0.
TEST(OtlpEncodingTest, HistogramDataPointAndExplicitZeroSum) {
  metrics::HistogramDataPoint point;
  point.set_count(2);
  point.set_sum(13.0);
  point.add_bucket_counts(0);
  point.add_bucket_counts(2);
  point.add_explicit_bounds(5.0);
  EXPECT_EQ(hex(point.SerializeAsString()),
            "210200000000000000"
            "290000000000002a40"
            "321000000000000000000200000000000000"
            "3a080000000000001440");

  metrics::HistogramDataPoint zero_sum;
  // The sum tracks presence, so a zero that was set is still written, as tag 29 and eight zero
  // bytes. A plain proto3 field would drop it, and a receiver could not tell a sum of 0 from no
  // sum.
  zero_sum.set_sum(0.0);
  EXPECT_EQ(hex(zero_sum.SerializeAsString()), "290000000000000000");
}

TEST(OtlpEncodingTest, CumulativeMonotonicSum) {
  metrics::Sum sum;
  sum.set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum.set_is_monotonic(true);
  EXPECT_EQ(hex(sum.SerializeAsString()), "10021801");
}

// The outer 0a 07 wraps seven bytes: 08 03 for the rejected count and 12 03 plus "bad" for the
// message. A response with nothing set serializes to zero bytes.
TEST(OtlpEncodingTest, PartialSuccessResponse) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse response;
  response.mutable_partial_success()->set_rejected_spans(3);
  response.mutable_partial_success()->set_error_message("bad");
  EXPECT_EQ(hex(response.SerializeAsString()), "0a0708031203626164");
  EXPECT_EQ(opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse{}.SerializeAsString(), "");
}

}  // namespace
}  // namespace platform::telemetry
