# The fuzz targets' shared support and their replay drivers (the targets without libFuzzer),
# included by fuzz/ and by tests/regressions/, whichever comes first.
set(TGA_FUZZ_TARGETS info load save codec)
set(TGA_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
include_guard(GLOBAL)  # the targets below once; the names above in every including folder
include(${CMAKE_CURRENT_LIST_DIR}/../tests/kit/kit.cmake)

add_library(fuzz_support STATIC ${TGA_FUZZ_DIR}/fuzz_support.cpp)
target_include_directories(fuzz_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(fuzz_support PUBLIC tga_test_kit hostkernel)
# Every program that uses it links the filter's objects (tga_core) itself: the exports are
# defined in the program, not imported from the plug-in.
target_compile_definitions(fuzz_support PRIVATE TGA_FILTER_BUILD)
target_compile_options(fuzz_support PRIVATE ${TGA_TEST_WARNINGS})
if(MINGW)
  # C99 printf formats (%zu, %lld) from the C run-time's printf family.
  target_compile_definitions(fuzz_support PUBLIC __USE_MINGW_ANSI_STDIO=1)
endif()

foreach(target ${TGA_FUZZ_TARGETS})
  add_executable(replay_${target} ${TGA_FUZZ_DIR}/fuzz_${target}.cpp ${TGA_FUZZ_DIR}/fuzz_main.cpp)
  target_compile_definitions(replay_${target} PRIVATE FUZZ_TARGET_NAME="${target}")
  target_link_libraries(replay_${target} PRIVATE fuzz_support tga_core)
  target_compile_options(replay_${target} PRIVATE ${TGA_TEST_WARNINGS})
endforeach()
