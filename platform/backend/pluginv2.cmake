# The host's protocol (pluginv2) and the standard health service, compiled at build time.
prax_proto_library(backend_pluginv2_proto GRPC
  ROOT ${CMAKE_CURRENT_SOURCE_DIR}/proto
  PROTOS pluginv2/backend.proto grpc/health/v1/health.proto plugin/grpc_controller.proto)
list(APPEND BACKEND_DEPS backend_pluginv2_proto)
