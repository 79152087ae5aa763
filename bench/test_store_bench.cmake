prax_benchmark(test_store_bench ${CMAKE_CURRENT_SOURCE_DIR}/test_store_bench.cpp testing_store)
