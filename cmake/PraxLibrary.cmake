# prax_library(<target> DEPS <libs...> [TEST_DEPS <libs...>] [MAIN <file> EXECUTABLE <name>])
#
# A layer's library: sources under src/ (recursively), public headers under include/.
# When tests/ holds sources, they build into one GoogleTest program <target>_tests whose
# cases ctest runs one by one. With MAIN, that source file is left out of the library and
# built, once it exists, into the executable EXECUTABLE linked against the library.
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
  if(ARG_MAIN AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_MAIN})
    add_executable(${ARG_EXECUTABLE} ${ARG_MAIN})
    target_link_libraries(${ARG_EXECUTABLE} PRIVATE ${name})
  endif()
  prax_tests(${name}_tests DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${name} ${ARG_TEST_DEPS})
endfunction()

# prax_tests(<target> DIR <folder> DEPS <libs...>): one GoogleTest program from the
# folder's *.cpp files, if there are any. Test-support libraries that are not (yet)
# declared anywhere are skipped rather than failing the link.
function(prax_tests name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(tests)
    add_executable(${name} ${tests})
    target_include_directories(${name} PRIVATE ${ARG_DIR})
    foreach(dep ${ARG_DEPS})
      target_link_libraries(${name} PRIVATE $<TARGET_NAME_IF_EXISTS:${dep}>)
    endforeach()
    target_link_libraries(${name} PRIVATE GTest::gmock_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 120)
  endif()
endfunction()
