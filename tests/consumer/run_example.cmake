# Runs the example host on the generated pictures, saving each back raw and run-length, and
# checks that every picture that loaded was saved both ways. -DPYTHON -DGENERATOR -DEXAMPLE
# -DWORK, and -DEMULATOR (its parts joined with "|") for cross builds.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/pictures ${WORK}/saved)
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${WORK}/pictures RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "generating the pictures failed: ${status}")
endif()
file(GLOB pictures ${WORK}/pictures/*.tga)
list(SORT pictures)
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${EXAMPLE} --save-dir ${WORK}/saved ${pictures}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
file(WRITE ${WORK}/output.txt "${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "host_example failed (${status}): ${err}\n${out}")
endif()
string(REGEX MATCHALL "\nload 1 " loaded "\n${out}")
string(REGEX MATCHALL "\nno picture as meant" incomplete "\n${out}")
string(REGEX MATCHALL "\nsave raw 1 [^\n]*, picture kept" raw "\n${out}")
string(REGEX MATCHALL "\nsave rle 1 [^\n]*, picture kept" rle "\n${out}")
list(LENGTH pictures files)
list(LENGTH loaded loads)
list(LENGTH incomplete incompletes)
list(LENGTH raw raws)
list(LENGTH rle rles)
# All but the cut raw file and the file that is no TGA at all load. The cut run-length file
# loads too, its rows completed by the filter, but it has no picture to save; every other save,
# read back, must mean the picture it was made from.
math(EXPR expected "${files} - 2")
math(EXPR saved "${loads} - ${incompletes}")
if(NOT loads EQUAL expected OR NOT incompletes EQUAL 1 OR NOT raws EQUAL saved OR
   NOT rles EQUAL saved)
  message(FATAL_ERROR "${files} pictures: ${loads} loaded (wanted ${expected}), ${incompletes} "
                      "with no picture (wanted 1), ${raws} raw and ${rles} run-length saves kept "
                      "the picture (wanted ${saved})\n${out}")
endif()
message(STATUS "${files} pictures, ${loads} loaded, ${saved} saved raw and run-length as meant")
