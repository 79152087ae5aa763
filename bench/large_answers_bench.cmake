prax_benchmark(large_answers_bench ${CMAKE_CURRENT_SOURCE_DIR}/large_answers_bench.cpp
  prax_grafana testing_host testing_store)
# The benchmark drives the real plugin binary and reuses the plugin tests' store answers.
target_include_directories(large_answers_bench PRIVATE ${PROJECT_SOURCE_DIR}/prax-grafana/tests)
if(TARGET prax-grafana)
  target_compile_definitions(large_answers_bench PRIVATE PRAX_GRAFANA_BINARY="$<TARGET_FILE:prax-grafana>")
  add_dependencies(large_answers_bench prax-grafana)
endif()
