# Windows image (being written).
add_executable(dorix ${DORIX_SOURCES} ${DORIX_RC})
target_include_directories(dorix PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(dorix PRIVATE ${DORIX_PROGRAM_FLAGS} -municode)
target_link_options(dorix PRIVATE -municode)
