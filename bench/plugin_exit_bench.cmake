# The loopback OTLP receiver of the test support stands for the host's collector.
prax_benchmark(plugin_exit_bench ${CMAKE_CURRENT_SOURCE_DIR}/plugin_exit_bench.cpp testing_host testing_telemetry)
if(TARGET prax-grafana)
  target_compile_definitions(plugin_exit_bench PRIVATE PRAX_GRAFANA_BINARY="$<TARGET_FILE:prax-grafana>")
  add_dependencies(plugin_exit_bench prax-grafana)
endif()
