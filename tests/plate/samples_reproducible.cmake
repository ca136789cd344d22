# Runs the sample generator into WORK and compares every bundled sample file
# with what it wrote.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${GENERATOR} ${WORK} RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the generator failed: ${result}")
endif()
file(GLOB bundled RELATIVE ${SAMPLES} ${SAMPLES}/*.png)
foreach(name IN LISTS bundled)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SAMPLES}/${name} ${WORK}/${name}
    RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "samples/${name} is not what the generator writes")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
