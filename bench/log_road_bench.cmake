prax_benchmark(log_road_bench ${CMAKE_CURRENT_SOURCE_DIR}/log_road_bench.cpp prax_grafana prax_sorvik testing_store)
