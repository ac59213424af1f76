# Runs the art script into a scratch folder and fails unless every image it
# makes is byte-identical to the committed one.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${PYTHON} ${ASSETS}/make_art.py ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_art.py failed: ${status}")
endif()
foreach(image filer.png game.png zipped.png folder.png loading.png)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${ASSETS}/${image} ${OUT}/${image}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${image} differs from what make_art.py makes now")
  endif()
endforeach()
