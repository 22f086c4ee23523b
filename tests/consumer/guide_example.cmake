# The host guide's listing of an example must be the example file, line for line: the one fenced
# C block that follows the marker line "<!-- NAME -->", NAME being the file's name (host_example.c,
# picture_band.c). -DGUIDE -DEXAMPLE
file(READ ${GUIDE} guide)
file(READ ${EXAMPLE} example)
get_filename_component(name ${EXAMPLE} NAME)
string(FIND "${guide}" "<!-- ${name} -->\n```c\n" start)
if(start LESS 0)
  message(FATAL_ERROR "${GUIDE}: no listing of ${name}")
endif()
string(LENGTH "<!-- ${name} -->\n```c\n" skip)
math(EXPR start "${start} + ${skip}")
string(SUBSTRING "${guide}" ${start} -1 rest)
string(FIND "${rest}" "\n```\n" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} listing)
if(NOT listing STREQUAL example)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/guide_listing.c "${listing}")
  message(FATAL_ERROR "the guide's listing differs from ${EXAMPLE}: "
                      "diff ${CMAKE_CURRENT_BINARY_DIR}/guide_listing.c ${EXAMPLE}")
endif()
