prax_benchmark(logs_frame_bench ${CMAKE_CURRENT_SOURCE_DIR}/logs_frame_bench.cpp prax_grafana)
