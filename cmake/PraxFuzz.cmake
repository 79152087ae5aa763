# Fuzz targets of the readers of outside bytes.
#
# With PRAX_FUZZ=ON (clang 19 with libFuzzer) every library is built with coverage
# instrumentation, AddressSanitizer and UBSan, and each target becomes a libFuzzer program
# fuzz_<name>; `cmake --build <dir> --target fuzz_targets` builds them all and nothing else.
# In every other build each target becomes a plain program fuzz_<name>_replay that runs its
# seed corpus once, as a ctest case, so the corpus is a regression suite of the normal and
# the sanitizer builds alike.
option(PRAX_FUZZ "Build the libFuzzer targets under fuzz/ (clang with libFuzzer)" OFF)

if(PRAX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PRAX_FUZZ needs clang with libFuzzer (CXX=clang++-19)")
  endif()
  # -O1 with line tables only, as fuzzing builds usually are: quick to build, fast enough
  # to run, and every report still names file and line.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -O1 -gline-tables-only)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
endif()

# prax_fuzz_target(<name> DEPS <libs...>)
#
# <name>.cpp in the calling folder defines LLVMFuzzerTestOneInput; corpus/<name>/ holds its
# seeds (and, once a fault was found, the input that showed it).
function(prax_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(PRAX_FUZZ)
    set(program fuzz_${name})
    add_executable(${program} ${source})
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${program})
  else()
    set(program fuzz_${name}_replay)
    add_executable(${program} ${source} ${PROJECT_SOURCE_DIR}/fuzz/support/replay_main.cpp)
    add_test(NAME fuzz.${name}.corpus COMMAND ${program} ${corpus})
    set_tests_properties(fuzz.${name}.corpus PROPERTIES TIMEOUT 120)
  endif()
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/support)
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
endfunction()
