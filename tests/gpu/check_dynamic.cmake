# cmake -DFILE=<elf> -P check_dynamic.cmake: fails when the dynamic section
# names the HIP runtime or holds an RPATH or RUNPATH.
execute_process(COMMAND readelf -d ${FILE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${FILE} failed")
endif()
if(dynamic MATCHES "amdhip64")
  message(FATAL_ERROR "${FILE} links the HIP runtime:\n${dynamic}")
endif()
if(dynamic MATCHES "\\((RPATH|RUNPATH)\\)")
  message(FATAL_ERROR "${FILE} carries a run path:\n${dynamic}")
endif()
message(STATUS "${FILE}: no HIP runtime, no run path")
