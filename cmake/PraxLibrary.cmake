# prax_library(<target> DEPS <libs...> [TEST_DEPS <libs...>] [MAIN <file> EXECUTABLE <name>])
#
# A layer's library: sources under src/ (recursively), public headers under include/.
# When tests/ holds sources, they build into one GoogleTest program <target>_tests whose
# cases ctest runs one by one. With MAIN, that source file is left out of the library and
# built into the executable EXECUTABLE linked against the library.
function(prax_library name)
  cmake_parse_arguments(ARG "" "MAIN;EXECUTABLE" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_MAIN)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MAIN})
  endif()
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
  if(ARG_MAIN)
    add_executable(${ARG_EXECUTABLE} ${ARG_MAIN})
    target_link_libraries(${ARG_EXECUTABLE} PRIVATE ${name})
  endif()
  prax_tests(${name}_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${name} ${ARG_TEST_DEPS})
endfunction()

# prax_tests(<target> DIR <folder> DEPS <libs...>): one GoogleTest program from the
# folder's *.cpp files, if there are any. Every dependency must be a declared target or an
# imported one: a misspelt or missing test library fails the configuration.
function(prax_tests name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(tests)
    add_executable(${name} ${tests})
    target_include_directories(${name} PRIVATE ${ARG_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock_main)
    # Test libraries may be declared by a later layer: prax_check_test_dependencies()
    # checks them once the whole tree is read.
    set_property(GLOBAL APPEND PROPERTY PRAX_TEST_DEPENDENCIES ${ARG_DEPS})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Fails the configuration when a test program names a dependency no CMakeLists.txt
# declares, instead of leaving it to the linker's "cannot find -l..." later.
function(prax_check_test_dependencies)
  get_property(deps GLOBAL PROPERTY PRAX_TEST_DEPENDENCIES)
  list(REMOVE_DUPLICATES deps)
  foreach(dep ${deps})
    # Names with :: are imported targets, which CMake itself checks.
    if(NOT dep MATCHES "::" AND NOT TARGET ${dep})
      message(FATAL_ERROR "a test program depends on ${dep}, which no CMakeLists.txt declares")
    endif()
  endforeach()
endfunction()
