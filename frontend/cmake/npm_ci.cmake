# Installs the front end's npm packages with `npm ci` when node_modules is
# missing or older than package-lock.json, and only then touches STAMP, so
# that the build step after it reruns only when the packages changed.
# Variables: SOURCE_DIR, NPM, STAMP (optional).
set(lock "${SOURCE_DIR}/package-lock.json")
set(installed "${SOURCE_DIR}/node_modules/.package-lock.json")
set(need FALSE)
if(NOT EXISTS "${installed}")
  set(need TRUE)
elseif("${lock}" IS_NEWER_THAN "${installed}")
  set(need TRUE)
endif()
if(need)
  message(STATUS "frontend: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
  # npm ci leaves the lock copy with its own time; make it newer than the lock.
  file(TOUCH "${installed}")
endif()
if(STAMP AND (need OR NOT EXISTS "${STAMP}"))
  file(TOUCH "${STAMP}")
endif()
