prax_benchmark(query_data_bench ${CMAKE_CURRENT_SOURCE_DIR}/query_data_bench.cpp
  prax_grafana testing_host testing_store)
# The benchmark drives the real plugin binary and reuses the plugin tests' store answers.
target_include_directories(query_data_bench PRIVATE ${PROJECT_SOURCE_DIR}/prax-grafana/tests)
if(TARGET prax-grafana)
  target_compile_definitions(query_data_bench PRIVATE PRAX_GRAFANA_BINARY="$<TARGET_FILE:prax-grafana>")
  add_dependencies(query_data_bench prax-grafana)
endif()
