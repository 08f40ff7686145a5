# The front end's unit tests: make sure the packages are installed, then run
# Vitest once (no watch mode). Variables: SOURCE_DIR, NPM, NPX.
include("${CMAKE_CURRENT_LIST_DIR}/npm_ci.cmake")
set(ENV{CI} "true")
set(ENV{NO_COLOR} "1")
execute_process(
  COMMAND "${NPX}" --no-install vitest run
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: vitest failed (${rc})")
endif()
