# Every third-party library comes from Debian's packages (see scripts/setup).
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(simdjson CONFIG REQUIRED)
find_package(FlatBuffers CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)

find_program(PROTOC_EXECUTABLE protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(FLATC_EXECUTABLE flatc REQUIRED)

# Asio as this code base uses it: Boost's header-only Asio with C++20 coroutines.
add_library(prax_asio INTERFACE)
target_link_libraries(prax_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(prax_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
add_library(prax::asio ALIAS prax_asio)
