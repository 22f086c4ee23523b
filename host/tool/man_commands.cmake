# Writes help2man's include file for tgahost(1): a COMMANDS section with the help of every
# command the tool's --help lists (so the page holds each command's options and cannot drift
# from the tool), then the static sections of host/tool/tgahost.h2m.
#   cmake -DTGAHOST=path/to/tgahost -DSTATIC=tgahost.h2m -DOUT=commands.h2m -P man_commands.cmake
execute_process(COMMAND ${TGAHOST} --help OUTPUT_VARIABLE usage RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tgahost --help failed: ${status}")
endif()
string(REGEX MATCHALL "\n  [a-z]+" names "${usage}")
set(text "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${TGAHOST} help ${name} OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tgahost help ${name} failed: ${status}")
  endif()
  # roff: backslashes doubled, and a line may not start with a dot or a quote.
  string(REPLACE "\\" "\\\\" help "${help}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
  string(APPEND text ".SS ${name}\n.nf\n${help}.fi\n")
endforeach()
file(READ ${STATIC} static)
file(WRITE ${OUT} "${text}${static}")
