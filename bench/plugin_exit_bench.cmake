prax_benchmark(plugin_exit_bench ${CMAKE_CURRENT_SOURCE_DIR}/plugin_exit_bench.cpp testing_host)
# The OTLP receiver of the telemetry tests stands for the host's collector.
target_sources(plugin_exit_bench PRIVATE ${PROJECT_SOURCE_DIR}/platform/telemetry/tests/otlp_receiver.cpp)
target_include_directories(plugin_exit_bench PRIVATE ${PROJECT_SOURCE_DIR}/platform/telemetry/tests)
target_link_libraries(plugin_exit_bench PRIVATE platform_telemetry)
if(TARGET prax-grafana)
  target_compile_definitions(plugin_exit_bench PRIVATE PRAX_GRAFANA_BINARY="$<TARGET_FILE:prax-grafana>")
  add_dependencies(plugin_exit_bench prax-grafana)
endif()
