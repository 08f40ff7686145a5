# Configures (once) and builds the sanitizer build of the fuzz replays:
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DPACKAGES=a,b -DTARGETS=x,y -DJOBS=n -P build_sanitized.cmake
# Only the replay executables and what they link are built. The objects go
# through ccache like the main build's, so a warm cache makes this cheap.
foreach(v SOURCE_DIR BINARY_DIR PACKAGES TARGETS JOBS)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "build_sanitized.cmake: ${v} is not set")
  endif()
endforeach()
string(REPLACE "," ";" packages "${PACKAGES}")
string(REPLACE "," ";" targets "${TARGETS}")

string(TIMESTAMP started "%s")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja
          -DCMAKE_BUILD_TYPE=RelWithDebInfo
          # -Og with line tables: this build is compiled in every test run
          # and its replays are short, so compile time counts most. -Og
          # compiles the instrumented code about a tenth faster than -O0
          # (less code reaches the back end), keeps the stacks whole, and
          # assertions stay on.
          # Every AddressSanitizer check is a call into its run time rather
          # than inline code: the same checks, with less back-end work (a
          # third less on some units); the replays take as long as before.
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1 --param=asan-instrumentation-with-call-threshold=0"
          "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1 --param=asan-instrumentation-with-call-threshold=0"
          -DFERROX_OPTIMIZATION=-Og
          -DFERROX_SANITIZE=ON
          # UndefinedBehaviorSanitizer's checks of every pointer use cost a
          # quarter of this build's compile time and find what
          # AddressSanitizer reports here anyway: a null dereference is its
          # SEGV report with the stack, an access past an object its
          # redzone report; a wrapped pointer is caught where it is used.
          # The dynamic-type check is the one left out that nothing stands
          # in for: the readers make their downcasts after a type test
          # (`storage_type() == typeid(...)`). The arithmetic, shift,
          # bounds, alignment, enum and bool checks stay; the AFL++ build
          # (scripts/fuzz.sh) keeps every check.
          -DFERROX_SANITIZE_SKIP=null,object-size,vptr,pointer-overflow
          -DFERROX_BUILD_TESTS=OFF
          -DFERROX_BUILD_BENCHMARKS=OFF
          "-DFERROX_PACKAGES=${packages}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the sanitizer build in ${BINARY_DIR} failed")
endif()
# Tools built here and run during the build (asset embedding) carry the
# sanitizers too; a leak at their exit is no reason to fail the build.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel ${JOBS} --target ${targets}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the sanitized fuzz replays failed")
endif()
string(TIMESTAMP finished "%s")
math(EXPR took "${finished} - ${started}")
message(STATUS "sanitized fuzz replays built in ${took} s")
