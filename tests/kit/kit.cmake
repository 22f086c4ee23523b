# The test kit: what tests/, fuzz/ and bench/ build their inputs and expectations from (TGA
# files, the reference run-length codec, the load and save models, the save-host fake, the
# checked load). Free of GoogleTest, so the fuzz targets and the benchmark can use it.
# Included by every folder that uses it; the library is defined once.
include_guard(GLOBAL)

add_library(tga_test_kit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tga_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tga_areas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pictures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/failures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_model.cpp)
target_include_directories(tga_test_kit PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tga_test_kit PUBLIC hostkernel)
# The programs that use the kit link the filter's objects (tga_core) themselves: the exports
# the checked load calls are defined in the program, not imported from the plug-in.
target_compile_definitions(tga_test_kit PRIVATE TGA_FILTER_BUILD)
target_compile_options(tga_test_kit PRIVATE ${TGA_TEST_WARNINGS})
if(MINGW)
  # C99 printf formats (%zu, %lld) from the C run-time's printf family.
  target_compile_definitions(tga_test_kit PUBLIC __USE_MINGW_ANSI_STDIO=1)
endif()
