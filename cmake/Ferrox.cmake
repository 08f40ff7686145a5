# Small helpers shared by every package's CMakeLists.

# ferrox_test(<name> SOURCES ... LIBS ... [TIMEOUT seconds] [COST weight])
# One GoogleTest executable; its cases are registered with CTest one by one.
# TIMEOUT bounds each case, for suites where a fault would be a hang. COST
# marks a program whose cases take minutes: CTest starts the costliest
# first when it has no times of its own yet (a fresh build folder), so that
# they do not end a parallel run alone on one core.
function(ferrox_test name)
  if(NOT FERROX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "WORKING_DIRECTORY;TIMEOUT;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main ferrox_warnings)
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE ${FERROX_TEST_UNITY_BATCH_SIZE})
  if(FERROX_TEST_OPTIMIZATION)
    target_compile_options(${name} PRIVATE ${FERROX_TEST_OPTIMIZATION})
  endif()
  if(FERROX_TEST_DEBUG_INFO)
    target_compile_options(${name} PRIVATE ${FERROX_TEST_DEBUG_INFO})
  endif()
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  # Property values pass through as a list: an empty LABELS value would
  # swallow the next property name, and a ';' inside ENVIRONMENT would cut
  # it short. So labels are passed only when there are some, and each
  # variable goes into a property of its own.
  set(props ENVIRONMENT "FERROX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "FERROX_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  set(case_props ${props})
  if(T_COST)
    list(APPEND case_props COST ${T_COST})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${case_props})
  # CTest runs each test in a process of its own. The tests that run a case
  # in a limited child (run_limited) run once more inside the whole program,
  # after every test registered before them, so one that passes only alone
  # cannot land (cmake/limited-in-program.py).
  set(limited_sources)
  foreach(source ${T_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    if(EXISTS ${path})
      file(READ ${path} text)
      string(FIND "${text}" "run_limited(" at)
      if(NOT at EQUAL -1)
        list(APPEND limited_sources ${path})
      endif()
    endif()
  endforeach()
  if(limited_sources)
    add_test(NAME ${name}.limited_tests_in_the_whole_program
      COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/cmake/limited-in-program.py $<TARGET_FILE:${name}>
        ${limited_sources}
      WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
    # One process for the limited cases of the whole program: longer than
    # any of them alone.
    if(T_COST)
      math(EXPR whole_cost "${T_COST} * 2")
    else()
      set(whole_cost 30)
    endif()
    set_tests_properties(${name}.limited_tests_in_the_whole_program PROPERTIES ${props} COST ${whole_cost})
  endif()
endfunction()

# ferrox_benchmark(<name> SOURCES ... LIBS ...)
function(ferrox_benchmark name)
  if(NOT FERROX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark ferrox_warnings)
endfunction()

# ferrox_proto_library(<target> PROTOS a.proto ... [IMPORT_DIR dir]
#                      [ENCODERS <function> ENCODER_INCLUDE <dir>])
# Compiles .proto files with protoc at build time into a static library of
# message classes. With ENCODERS, the library also gets the typed encoders
# that cmake/protoc-gen-encoders.py writes, reachable through <function>();
# ENCODER_INCLUDE is the include directory of tev_network/encoder_table.hpp.
function(ferrox_proto_library target)
  cmake_parse_arguments(P "" "IMPORT_DIR;ENCODERS;ENCODER_INCLUDE" "PROTOS;DEPENDS" ${ARGN})
  add_library(${target} STATIC ${P_PROTOS})
  # protoc gives every generated file the same file-local table names.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out})
  if(NOT P_IMPORT_DIR)
    set(P_IMPORT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/proto)
  endif()
  # APPEND_PATH names each file by its own directory ("common.proto"), so
  # the imports between the files resolve to the same names.
  protobuf_generate(TARGET ${target} LANGUAGE cpp APPEND_PATH
    IMPORT_DIRS ${P_IMPORT_DIR}
    PROTOC_OUT_DIR ${out})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPENDS})
  if(FERROX_SANITIZE)
    # protoc's own output runs on an uninstrumented protobuf runtime anyway;
    # instrumenting it doubles its compile time in every sanitized build and
    # checks none of our code. Our encoders below stay instrumented.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.pb\\.cc$")
    set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
  endif()
  if(P_ENCODERS)
    # One protoc run over all the library's files, so that the plugin sees
    # every type at once and writes one table.
    set(plugin ${PROJECT_SOURCE_DIR}/cmake/protoc-gen-encoders.py)
    set(generated ${out}/${P_ENCODERS}.cc)
    set(protos "")
    foreach(proto ${P_PROTOS})
      get_filename_component(abs ${proto} ABSOLUTE)
      list(APPEND protos ${abs})
    endforeach()
    add_custom_command(OUTPUT ${generated}
      COMMAND protobuf::protoc --plugin=protoc-gen-encoders=${plugin}
        --encoders_out=table=${P_ENCODERS}:${out} -I${P_IMPORT_DIR} ${protos}
      DEPENDS ${protos} ${plugin} protobuf::protoc
      COMMENT "Typed encoders of ${target}"
      VERBATIM)
    target_sources(${target} PRIVATE ${generated})
    target_include_directories(${target} PRIVATE ${P_ENCODER_INCLUDE})
  endif()
endfunction()

# ferrox_grpc_library(<target> MESSAGES <proto-library> PROTOS a.proto ...)
# grpc++ service code for the given .proto files, on top of a message
# library made by ferrox_proto_library. Only test peers use it: the
# program's own client speaks gRPC through tev-grpc.
function(ferrox_grpc_library target)
  cmake_parse_arguments(P "" "IMPORT_DIR;MESSAGES" "PROTOS" ${ARGN})
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  add_library(${target} STATIC ${P_PROTOS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  file(MAKE_DIRECTORY ${out})
  if(NOT P_IMPORT_DIR)
    set(P_IMPORT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/proto)
  endif()
  protobuf_generate(TARGET ${target} LANGUAGE grpc APPEND_PATH
    GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
    PLUGIN "protoc-gen-grpc=${GRPC_CPP_PLUGIN}"
    IMPORT_DIRS ${P_IMPORT_DIR}
    PROTOC_OUT_DIR ${out})
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC ${P_MESSAGES} PkgConfig::GRPCPP)
endfunction()

# ferrox_ifcpp_peer(<program> <source> <test> [CARVE])
# A program on IFC++ (Debian's libifcplusplus-dev, with its Carve geometry
# when CARVE is given) that the test program <test> runs as its independent
# IFC reader, and the en_US.UTF-8 locale IFC++ wants, made once in the build
# tree. Sets <program>_FOUND and FERROX_IFCPP_LOCALE_DIR in the caller;
# nothing is made without IFC++, Carve (when asked for) or localedef.
find_path(FERROX_IFCPP_INCLUDE ifcpp/reader/ReaderSTEP.h)
find_library(FERROX_IFCPP_LIBRARY IfcPlusPlus)
find_library(FERROX_CARVE_LIBRARY carve PATH_SUFFIXES ifcplusplus)
find_program(FERROX_LOCALEDEF localedef)
function(ferrox_ifcpp_peer program source test)
  cmake_parse_arguments(P "CARVE" "" "" ${ARGN})
  set(${program}_FOUND OFF PARENT_SCOPE)
  if(NOT TARGET ${test} OR NOT FERROX_IFCPP_INCLUDE OR NOT FERROX_IFCPP_LIBRARY OR NOT FERROX_LOCALEDEF)
    return()
  endif()
  if(P_CARVE AND NOT FERROX_CARVE_LIBRARY)
    return()
  endif()
  add_executable(${program} ${source})
  target_include_directories(${program} SYSTEM PRIVATE ${FERROX_IFCPP_INCLUDE} ${FERROX_IFCPP_INCLUDE}/ifcpp)
  target_link_libraries(${program} PRIVATE ${FERROX_IFCPP_LIBRARY})
  if(P_CARVE)
    target_link_libraries(${program} PRIVATE ${FERROX_CARVE_LIBRARY})
  endif()
  target_compile_options(${program} PRIVATE -w)
  set(locale_dir ${PROJECT_BINARY_DIR}/ifcpp-locale)
  if(NOT TARGET ferrox_ifcpp_locale)
    add_custom_command(OUTPUT ${locale_dir}/en_US.UTF-8/LC_CTYPE
      COMMAND ${CMAKE_COMMAND} -E make_directory ${locale_dir}
      COMMAND ${FERROX_LOCALEDEF} -i en_US -f UTF-8 ${locale_dir}/en_US.UTF-8 || test -f ${locale_dir}/en_US.UTF-8/LC_CTYPE
      VERBATIM)
    add_custom_target(ferrox_ifcpp_locale DEPENDS ${locale_dir}/en_US.UTF-8/LC_CTYPE)
  endif()
  add_dependencies(${test} ${program} ferrox_ifcpp_locale)
  set(FERROX_IFCPP_LOCALE_DIR ${locale_dir} PARENT_SCOPE)
  set(${program}_FOUND ON PARENT_SCOPE)
endfunction()
