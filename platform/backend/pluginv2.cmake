# The host's protocol (pluginv2) and the standard health service, compiled at build time.
prax_proto_library(backend_pluginv2_proto GRPC
  ROOT ${CMAKE_CURRENT_SOURCE_DIR}/proto
  PROTOS pluginv2/backend.proto grpc/health/v1/health.proto plugin/grpc_controller.proto)
list(APPEND BACKEND_DEPS backend_pluginv2_proto)

# A plugin binary served by this framework with a scripted fake service, which the serving
# tests start the way the host does. tests/*.cpp is not globbed recursively, so it is
# declared here; the tests find it through BACKEND_FAKE_PLUGIN_PATH.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugin/fake_plugin.cpp)
  add_executable(backend_fake_plugin ${CMAKE_CURRENT_SOURCE_DIR}/tests/plugin/fake_plugin.cpp)
  target_link_libraries(backend_fake_plugin PRIVATE platform_backend)

  # The test program is declared after this file runs: wire it up once the folder is done.
  function(_backend_wire_fake_plugin)
    if(TARGET platform_backend_tests)
      add_dependencies(platform_backend_tests backend_fake_plugin)
      target_compile_definitions(platform_backend_tests PRIVATE
        BACKEND_FAKE_PLUGIN_PATH="$<TARGET_FILE:backend_fake_plugin>")
    endif()
  endfunction()
  cmake_language(DEFER CALL _backend_wire_fake_plugin)
endif()
