# Fuzz targets and sanitizer builds.
#
# Every reader of outside bytes (server replies, page requests, files) gets a
# fuzz target: a source file ending with
#
#   FERROX_FUZZ_TARGET(<name>, <its namespace>::test_one_input[, seeds[, initialize]]);
#
# (fuzz/fuzz_target.hpp), registered from its package with
#
#   if(COMMAND ferrox_add_fuzz_target)
#     ferrox_add_fuzz_target(NAME <name> SOURCES <files...> LIBS <targets...> CORPUS <dir>)
#   endif()
#
# CORPUS is relative to the calling directory unless absolute. What it makes:
#
# * In every build, one program `fuzz_replay` (in <build>/fuzz/) holding
#   every target's sources (collected here, made at the end of the
#   configuration), with a driver that runs each file of the given files or
#   directories through the named target once: `fuzz_replay <name> FILE|DIR...`.
#   CTest runs it over each corpus as `fuzz.replay.<name>`.
# * With FERROX_SANITIZE=ON, everything (so also the libraries the targets
#   link) is built with AddressSanitizer and UndefinedBehaviorSanitizer,
#   stopping at the first report.
# * With FERROX_FUZZ=ON (which implies FERROX_SANITIZE), also `fuzz_<name>`:
#   the target's sources alone under AFL++ (Debian's afl++), fed by GCC's
#   -fsanitize-coverage=trace-pc,trace-cmp. scripts/fuzz.sh builds and runs
#   these.
#
# The replays that CTest runs are sanitized without making the whole test
# build slow: a normal build (FERROX_SANITIZED_REPLAY, on by default)
# configures a second, small build in <build>/sanitize with FERROX_SANITIZE=ON
# and builds only the replay program there (test fixture
# `fuzz.sanitize.build`); the `fuzz.replay.<name>` tests run that.

option(FERROX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(FERROX_FUZZ "Also build the fuzz targets for AFL++ (implies FERROX_SANITIZE)" OFF)
option(FERROX_SANITIZED_REPLAY "CTest replays the fuzz corpora in a sanitizer build under <build>/sanitize" ON)
set(FERROX_SANITIZE_SKIP "" CACHE STRING
  "UndefinedBehaviorSanitizer checks a sanitizer build leaves out (the list of -fno-sanitize=)")

set(FERROX_FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)
set(FERROX_FUZZ_OUTPUT_DIR ${PROJECT_BINARY_DIR}/fuzz)

if(FERROX_FUZZ)
  set(FERROX_SANITIZE ON CACHE BOOL "" FORCE)
endif()

if(FERROX_SANITIZE)
  # Frame pointers keep the reports' stacks whole; recovery is off so that a
  # report fails the run instead of scrolling past.
  # GCC's maybe-uninitialized analysis misfires on instrumented code.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  if(FERROX_SANITIZE_SKIP)
    # After -fsanitize=undefined, which would otherwise turn them back on.
    add_compile_options(-fno-sanitize=${FERROX_SANITIZE_SKIP})
  endif()
endif()

if(FERROX_FUZZ)
  find_file(FERROX_AFL_RUNTIME afl-compiler-rt.o PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH)
  find_file(FERROX_AFL_DRIVER libAFLDriver.a PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH)
  if(NOT FERROX_AFL_RUNTIME OR NOT FERROX_AFL_DRIVER)
    message(FATAL_ERROR "FERROX_FUZZ needs Debian's afl++ (/usr/lib/afl/afl-compiler-rt.o and "
                        "libAFLDriver.a): run scripts/setup.sh")
  endif()
  # Coverage for the engine on everything but the engine's own hook.
  # (Debian's AFL++ GCC plugin refuses this GCC build, so the edges come from
  # GCC's own instrumentation; see fuzz/afl_coverage.cpp.)
  add_compile_options("$<$<NOT:$<BOOL:$<TARGET_PROPERTY:FERROX_NO_COVERAGE>>>:-fsanitize-coverage=trace-pc,trace-cmp>")
  add_library(ferrox_fuzz_engine STATIC ${FERROX_FUZZ_DIR}/afl_coverage.cpp)
  set_target_properties(ferrox_fuzz_engine PROPERTIES FERROX_NO_COVERAGE ON)
  # The AFL++ run time (fork server, shared map, comparison log) and its
  # libFuzzer-compatible main.
  target_link_libraries(ferrox_fuzz_engine INTERFACE ${FERROX_AFL_RUNTIME} ${FERROX_AFL_DRIVER} ${CMAKE_DL_LIBS} rt)
endif()

add_library(ferrox_fuzz_replay STATIC ${FERROX_FUZZ_DIR}/replay_main.cpp)
if(FERROX_FUZZ)
  # Replays in the fuzz build link instrumented libraries without the engine.
  target_sources(ferrox_fuzz_replay PRIVATE ${FERROX_FUZZ_DIR}/coverage_stubs.cpp)
  set_target_properties(ferrox_fuzz_replay PROPERTIES FERROX_NO_COVERAGE ON)
endif()
target_include_directories(ferrox_fuzz_replay PUBLIC ${FERROX_FUZZ_DIR})
# fuzz_target.hpp: the targets register themselves in the program's table.
target_compile_definitions(ferrox_fuzz_replay PUBLIC FERROX_FUZZ_REPLAY)
target_link_libraries(ferrox_fuzz_replay PRIVATE ferrox_warnings)

# Filled by ferrox_add_fuzz_target: names and corpora, for the fixture and
# for scripts/fuzz.sh.
set_property(GLOBAL PROPERTY FERROX_FUZZ_TARGETS "")
set_property(GLOBAL PROPERTY FERROX_FUZZ_SOURCES "")

function(ferrox_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "ferrox_add_fuzz_target: NAME, SOURCES and CORPUS are required")
  endif()
  if(F_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ferrox_add_fuzz_target(${F_NAME}): unknown arguments ${F_UNPARSED_ARGUMENTS}")
  endif()
  get_property(known GLOBAL PROPERTY FERROX_FUZZ_TARGETS)
  if(F_NAME IN_LIST known)
    message(FATAL_ERROR "ferrox_add_fuzz_target: a target named ${F_NAME} exists already")
  endif()
  get_filename_component(corpus "${F_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")

  set(sources "")
  foreach(source IN LISTS F_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources ${source})
  endforeach()
  # The replay program finds the target by the name its source declares.
  set(declared OFF)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" found REGEX "^FERROX_FUZZ_TARGET\\(${F_NAME}[,)]")
    if(found)
      set(declared ON)
    endif()
  endforeach()
  if(NOT declared)
    message(FATAL_ERROR "ferrox_add_fuzz_target(${F_NAME}): no source declares FERROX_FUZZ_TARGET(${F_NAME}, ...)")
  endif()
  # The format registry holds every reader folder to a fuzz target of its own.
  set_property(GLOBAL APPEND PROPERTY FERROX_FUZZ_FOLDERS ${CMAKE_CURRENT_SOURCE_DIR})

  # What the target's sources need, for the replay program made at the end
  # of the configuration: the libraries (whose names, imported ones too, are
  # known only here) and this directory's include directories.
  add_library(ferrox_fuzz_uses_${F_NAME} INTERFACE)
  target_link_libraries(ferrox_fuzz_uses_${F_NAME} INTERFACE ${F_LIBS})
  get_property(include_dirs DIRECTORY PROPERTY INCLUDE_DIRECTORIES)
  if(include_dirs)
    target_include_directories(ferrox_fuzz_uses_${F_NAME} INTERFACE ${include_dirs})
  endif()
  set_property(GLOBAL APPEND PROPERTY FERROX_FUZZ_SOURCES ${sources})

  if(FERROX_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_include_directories(fuzz_${F_NAME} PRIVATE ${FERROX_FUZZ_DIR})
    # fuzz_target.hpp: the libFuzzer entry points that AFL++'s driver calls.
    target_compile_definitions(fuzz_${F_NAME} PRIVATE FERROX_FUZZ_ENGINE)
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS} ferrox_fuzz_engine ferrox_warnings)
    set_target_properties(fuzz_${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FERROX_FUZZ_OUTPUT_DIR})
  endif()

  set_property(GLOBAL APPEND PROPERTY FERROX_FUZZ_TARGETS ${F_NAME})
  set_property(GLOBAL PROPERTY FERROX_FUZZ_CORPUS_${F_NAME} "${corpus}")
endfunction()

# Runs once the whole tree is configured: the manifest for scripts/fuzz.sh,
# the replay program, the `fuzz_all` build target and the CTest replays.
function(_ferrox_fuzz_finish)
  get_property(names GLOBAL PROPERTY FERROX_FUZZ_TARGETS)
  set(manifest "")
  set(uses "")
  set(engines "")
  foreach(name IN LISTS names)
    get_property(corpus GLOBAL PROPERTY FERROX_FUZZ_CORPUS_${name})
    string(APPEND manifest "${name}\t${corpus}\n")
    list(APPEND uses ferrox_fuzz_uses_${name})
    list(APPEND engines fuzz_${name})
  endforeach()
  file(MAKE_DIRECTORY ${FERROX_FUZZ_OUTPUT_DIR})
  file(CONFIGURE OUTPUT ${FERROX_FUZZ_OUTPUT_DIR}/targets.tsv CONTENT "${manifest}")
  if(NOT names)
    return()
  endif()

  # One replay program for every target: the headers the targets share
  # (the geometry types, Asio, the readers' templates) are compiled and
  # instrumented once per unity batch instead of once per target, and it
  # is one link.
  get_property(sources GLOBAL PROPERTY FERROX_FUZZ_SOURCES)
  add_executable(fuzz_replay ${sources})
  target_link_libraries(fuzz_replay PRIVATE ${uses} ferrox_fuzz_replay ferrox_warnings)
  set_target_properties(fuzz_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${FERROX_FUZZ_OUTPUT_DIR}
    UNITY_BUILD_BATCH_SIZE ${FERROX_FUZZ_UNITY_BATCH_SIZE})
  if(FERROX_SANITIZED_REPLAY AND NOT FERROX_SANITIZE AND FERROX_BUILD_TESTS)
    # CTest replays the sanitized build of the program; this one is built
    # only when asked for by name.
    set_target_properties(fuzz_replay PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(FERROX_FUZZ)
    add_custom_target(fuzz_all DEPENDS ${engines} fuzz_replay)
  endif()

  if(NOT FERROX_BUILD_TESTS)
    return()
  endif()
  set(replay_dir ${FERROX_FUZZ_OUTPUT_DIR})
  set(fixture "")
  if(FERROX_SANITIZED_REPLAY AND NOT FERROX_SANITIZE)
    # The packages the fuzz targets can link; the front end, the tools and
    # the cross-package tests are left out of the sanitizer build.
    set(packages ${FERROX_ALL_PACKAGES})
    list(FILTER packages EXCLUDE REGEX "^(frontend|tests|tools/.*)$")
    if(FERROX_PACKAGES)
      set(selected ${FERROX_PACKAGES})
      list(FILTER selected EXCLUDE REGEX "^(frontend|tests|tools/.*)$")
      set(packages ${selected})
    endif()
    string(REPLACE ";" "," packages "${packages}")
    # The cores this process may run on (nproc follows the CPU affinity, as
    # scripts/test.sh's parallelism does); the host's count would let the
    # build claim every test slot of a pinned run and keep the other tests
    # waiting behind it.
    execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE nproc_failed ERROR_QUIET)
    if(nproc_failed OR NOT cores MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    if(cores GREATER 4)
      set(cores 4)
    endif()
    add_test(NAME fuzz.sanitize.build
      COMMAND ${CMAKE_COMMAND}
              -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DBINARY_DIR=${PROJECT_BINARY_DIR}/sanitize
              -DPACKAGES=${packages}
              -DTARGETS=fuzz_replay
              -DJOBS=${cores}
              -P ${FERROX_FUZZ_DIR}/build_sanitized.cmake)
    # A cold build of the sanitized libraries on a small machine takes a
    # while; with ccache warm it is seconds.
    # Its cost puts it first in a run without timings of an earlier one, so
    # that it overlaps the other tests rather than trailing behind them.
    set_tests_properties(fuzz.sanitize.build PROPERTIES
      FIXTURES_SETUP ferrox_sanitized_replay LABELS "fuzz" TIMEOUT 3600
      COST 100000 PROCESSORS ${cores})
    set(replay_dir ${PROJECT_BINARY_DIR}/sanitize/fuzz)
    set(fixture ferrox_sanitized_replay)
  endif()
  foreach(name IN LISTS names)
    get_property(corpus GLOBAL PROPERTY FERROX_FUZZ_CORPUS_${name})
    add_test(NAME fuzz.replay.${name} COMMAND ${replay_dir}/fuzz_replay ${name} ${corpus})
    # Leaks count as failures; a report stops the run with its stack. The
    # memory budget (128 MiB) sits below the allocation ceiling: what the
    # budget lets a declared count make a reader hold then fits under the
    # ceiling, so a report means an allocation no check stood before, on
    # any machine (the budget would otherwise follow the machine's free
    # memory, far above the ceiling).
    set_tests_properties(fuzz.replay.${name} PROPERTIES
      LABELS "fuzz" TIMEOUT 600
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:max_allocation_size_mb=256:allocator_may_return_null=0:hard_rss_limit_mb=2048;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;FERROX_MEMORY_BUDGET=134217728")
    if(fixture)
      set_tests_properties(fuzz.replay.${name} PROPERTIES FIXTURES_REQUIRED ${fixture})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _ferrox_fuzz_finish)
