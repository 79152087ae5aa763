prax_benchmark(wire_decode_bench ${CMAKE_CURRENT_SOURCE_DIR}/wire_decode_bench.cpp store_client)
