# Writes the sample pages into DIR and has CHECKER parse every one strictly.
# Run as cmake -DSAMPLES=<program> -DPYTHON=<python3> -DCHECKER=<script>
# -DDIR=<dir> -P valid_check.cmake; ends with the checker's status, so that
# its 77 (no parser to check with) reaches CTest as a skip.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${SAMPLES} ${DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SAMPLES} ended with ${status}")
endif()
file(GLOB pages ${DIR}/*.html)
list(LENGTH pages count)
if(count LESS 1)
  message(FATAL_ERROR "no sample page was written")
endif()
execute_process(COMMAND ${PYTHON} ${CHECKER} ${pages} RESULT_VARIABLE status)
if(status EQUAL 77)
  # CTest reads the skip from the status of this process.
  cmake_language(EXIT 77)
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR "${count} pages checked: not all valid (status ${status})")
endif()
message(STATUS "${count} pages valid")
