# prax_library(<target> DEPS <libs...> [TEST_DEPS <libs...>])
#
# A layer's library: sources under src/ (recursively), public headers under include/.
# When tests/ holds sources, they build into one GoogleTest program <target>_tests whose
# cases ctest runs one by one.
function(prax_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  prax_tests(${name}_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${name} ${ARG_TEST_DEPS})
endfunction()

# prax_tests(<target> DIR <folder> DEPS <libs...>): one GoogleTest program from the
# folder's *.cpp files, if there are any.
function(prax_tests name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(tests)
    add_executable(${name} ${tests})
    target_include_directories(${name} PRIVATE ${ARG_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
