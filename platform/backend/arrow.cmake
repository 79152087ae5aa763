# C++ for our Arrow IPC flatbuffer schema, generated at build time into the build tree
# with the flatc that matches the installed flatbuffers headers (the generated header
# checks the runtime version).
set(_arrow_fbs ${CMAKE_CURRENT_SOURCE_DIR}/arrow/arrow_format.fbs)
set(_arrow_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/arrow_gen/backend/arrow)
if(TARGET flatbuffers::flatc)
  set(_arrow_flatc flatbuffers::flatc)
else()
  set(_arrow_flatc ${FLATC_EXECUTABLE})
endif()
file(MAKE_DIRECTORY ${_arrow_gen_dir})
add_custom_command(
  OUTPUT ${_arrow_gen_dir}/arrow_format_generated.h
  COMMAND ${_arrow_flatc} --cpp --scoped-enums --no-warnings -o ${_arrow_gen_dir} ${_arrow_fbs}
  DEPENDS ${_arrow_fbs}
  COMMENT "flatc arrow_format.fbs"
  VERBATIM)
add_custom_target(backend_arrow_format_gen DEPENDS ${_arrow_gen_dir}/arrow_format_generated.h)

# Header-only: include it as <backend/arrow/arrow_format_generated.h>.
add_library(backend_arrow_format INTERFACE)
add_dependencies(backend_arrow_format backend_arrow_format_gen)
target_include_directories(backend_arrow_format SYSTEM INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/arrow_gen)
target_link_libraries(backend_arrow_format INTERFACE flatbuffers::flatbuffers)

list(APPEND BACKEND_DEPS backend_arrow_format flatbuffers::flatbuffers)
