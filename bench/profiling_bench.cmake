prax_benchmark(profiling_bench ${CMAKE_CURRENT_SOURCE_DIR}/profiling_bench.cpp
  prax_sorvik platform_telemetry)
