prax_benchmark(stored_records_bench ${CMAKE_CURRENT_SOURCE_DIR}/stored_records_bench.cpp prax_sorvik simdjson::simdjson)
