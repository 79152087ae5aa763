# OTLP/HTTP export: our own protobuf subset of the OTLP messages, libcurl for HTTP and
# zlib for gzip bodies. Included by CMakeLists.txt before the library is declared.
prax_proto_library(platform_telemetry_otlp_proto
  ROOT ${CMAKE_CURRENT_SOURCE_DIR}/proto
  PROTOS
    opentelemetry/proto/common/v1/common.proto
    opentelemetry/proto/resource/v1/resource.proto
    opentelemetry/proto/trace/v1/trace.proto
    opentelemetry/proto/metrics/v1/metrics.proto
    opentelemetry/proto/collector/trace/v1/trace_service.proto
    opentelemetry/proto/collector/metrics/v1/metrics_service.proto
    google/rpc/status.proto)

list(APPEND TELEMETRY_DEPS platform_telemetry_otlp_proto CURL::libcurl ZLIB::ZLIB Threads::Threads)
