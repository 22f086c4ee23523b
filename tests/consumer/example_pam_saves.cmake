# Runs the example host on the files of every origin and kind (example_pam_pictures), writing
# each picture as a PAM file and saving it back raw and run-length: every file must load, give a
# PAM, and be saved both ways as a file that, read back, means the same picture. Then, with
# -DBAND_CHECK, every band of those files loaded through the guide's band example must be those
# rows of the PAM. -DGENERATOR -DEXAMPLE -DWORK, and -DEMULATOR (its parts joined with "|") for
# cross builds.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/pictures ${WORK}/saved ${WORK}/pam)
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${GENERATOR} ${WORK}/pictures RESULT_VARIABLE status)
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
string(REGEX MATCHALL "\npam [^\n]* written " pams "\n${out}")
string(REGEX MATCHALL "\nsave (raw|rle) 1 [^\n]*, picture kept" kept "\n${out}")
string(REGEX MATCHALL "\nsave [^\n]* as meant " meant "\n${out}")
list(LENGTH pictures files)
list(LENGTH loaded loads)
list(LENGTH pams pamCount)
list(LENGTH kept keptCount)
list(LENGTH meant meantCount)
math(EXPR saves "2 * ${files}")
# Grey+alpha, the 16-bit alpha bit, premultiplied and ignored alpha cannot be saved at the file's
# depth: those files (4 origins x 2 compressions x 4 kinds) are saved as meant.
math(EXPR asMeant "2 * 4 * 2 * 4")
if(NOT loads EQUAL files OR NOT pamCount EQUAL files OR NOT keptCount EQUAL saves OR
   NOT meantCount EQUAL asMeant)
  message(FATAL_ERROR "${files} pictures: ${loads} loaded, ${pamCount} PAM files, ${keptCount} "
                      "saves of ${saves} kept the picture, ${meantCount} saved as meant (wanted "
                      "${asMeant})\n${out}")
endif()
message(STATUS "${files} pictures loaded, written as PAM and saved both ways keeping the picture")
if(BAND_CHECK)
  execute_process(COMMAND ${emulator} ${BAND_CHECK} ${WORK}/pam ${pictures}
    OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the band example differs from the example host's pictures:\n${out}")
  endif()
  message(STATUS "${out}")
endif()
