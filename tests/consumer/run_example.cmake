# Runs the example host on generated pictures, writing each picture as a PAM file and saving it
# back raw and run-length, and checks the counts: every picture that loads gets a PAM file and two
# saves that, read back, mean the same picture, but for those with no picture as meant.
#   -DGENERATOR   the program that writes the pictures into the folder it is given (with
#                 -DPYTHON, a Python script)
#   -DEXAMPLE -DWORK, and -DEMULATOR (its parts joined with "|") for cross builds
#   -DUNLOADED -DINCOMPLETE   how many pictures must fail to load, and how many load with no
#                 picture as meant
#   -DAS_MEANT    how many saves must be made as meant rather than at the file's depth (optional)
#   -DBAND_CHECK  the band example's check, run on the pictures and their PAM files (optional)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/pictures ${WORK}/saved ${WORK}/pam)
string(REPLACE "|" ";" emulator "${EMULATOR}")
if(PYTHON)
  set(generate ${PYTHON} ${GENERATOR})
else()
  set(generate ${emulator} ${GENERATOR})
endif()
execute_process(COMMAND ${generate} ${WORK}/pictures OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "generating the pictures failed: ${status}")
endif()
file(GLOB pictures ${WORK}/pictures/*.tga)
list(SORT pictures)
execute_process(
  COMMAND ${emulator} ${EXAMPLE} --save-dir ${WORK}/saved --pam-dir ${WORK}/pam ${pictures}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(WRITE ${WORK}/output.txt "${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "host_example failed (${status}): ${err}\n${out}")
endif()
string(REGEX MATCHALL "\nload 1 " loaded "\n${out}")
string(REGEX MATCHALL "\nno picture as meant" incomplete "\n${out}")
string(REGEX MATCHALL "\npam [^\n]* written " pams "\n${out}")
string(REGEX MATCHALL "\nsave raw 1 [^\n]*, picture kept" raw "\n${out}")
string(REGEX MATCHALL "\nsave rle 1 [^\n]*, picture kept" rle "\n${out}")
string(REGEX MATCHALL "\nsave [^\n]* as meant " meant "\n${out}")
foreach(list IN ITEMS pictures loaded incomplete pams raw rle meant)
  list(LENGTH ${list} ${list}Count)
endforeach()
math(EXPR loads "${picturesCount} - ${UNLOADED}")
math(EXPR saved "${loads} - ${INCOMPLETE}")
if(NOT loadedCount EQUAL loads OR NOT incompleteCount EQUAL INCOMPLETE OR
   NOT pamsCount EQUAL saved OR NOT rawCount EQUAL saved OR NOT rleCount EQUAL saved OR
   (DEFINED AS_MEANT AND NOT meantCount EQUAL AS_MEANT))
  message(FATAL_ERROR "${picturesCount} pictures: ${loadedCount} loaded (wanted ${loads}), "
                      "${incompleteCount} with no picture as meant (wanted ${INCOMPLETE}), "
                      "${pamsCount} PAM files, ${rawCount} raw and ${rleCount} run-length saves "
                      "kept the picture (wanted ${saved}), ${meantCount} saves as meant "
                      "(wanted ${AS_MEANT})\n${out}")
endif()
message(STATUS "${picturesCount} pictures, ${loadedCount} loaded, ${saved} written as PAM files "
               "and saved raw and run-length keeping the picture (${meantCount} saves as meant)")
if(BAND_CHECK)
  execute_process(COMMAND ${emulator} ${BAND_CHECK} ${WORK}/pam ${pictures}
    OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the band example differs from the example host's pictures:\n${out}")
  endif()
  message(STATUS "${out}")
endif()
