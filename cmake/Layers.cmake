# The libraries form a line: readers, writers, the network, the API. A
# writer library takes features in memory or from sources its own headers
# define; the forms that read them off the streamed download live above it,
# each in its writer's folder (download/, a library of its own). A reader library reads into memory or
# into the readers' upload interface; the engine that sends it lives above
# it. These checks stop the configuration when a library of a writer
# package (tev-writers and every package in a folder under it, such as
# tev-writers/gltf) or of tev-parsers includes a tev_network header or
# links a tev_network target. A writer folder's face in the client
# (client/: its options, descriptor and the forms the descriptor names) is
# compiled into the client, above the network, and into no writer library.
# Tests and benchmarks are whole programs on top of every layer and may use
# the network to seed a server.

function(ferrox_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ferrox_targets_below(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# ferrox_writer_package_targets(<out>)
# Every target of the writer packages this build configures: tev-writers
# and each package in a folder under it (tev-writers/gltf).
function(ferrox_writer_package_targets out)
  set(targets "")
  foreach(pkg IN LISTS FERROX_ALL_PACKAGES)
    if(pkg MATCHES "^tev-writers(/|$)" AND EXISTS ${PROJECT_SOURCE_DIR}/${pkg}/CMakeLists.txt
       AND (NOT FERROX_PACKAGES OR pkg IN_LIST FERROX_PACKAGES))
      ferrox_targets_below(${PROJECT_SOURCE_DIR}/${pkg} found)
      list(APPEND targets ${found})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES targets)
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# ferrox_writer_libraries(<out>)
# The library of every writer folder (tev-writers/<format>, and the glTF
# package beside them): the libraries the writer factory links. The
# helpers of tev-writers itself (`tev_writers`, its style library) are not
# among them.
function(ferrox_writer_libraries out)
  set(found "")
  ferrox_writer_package_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(source ${t} SOURCE_DIR)
    if(type STREQUAL "STATIC_LIBRARY" AND t MATCHES "^tev_writers_" AND NOT source STREQUAL "${PROJECT_SOURCE_DIR}/tev-writers")
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# ferrox_network_faults(<out> TARGETS <target>... [MATCHING <regex>])
# The libraries among <target>... (those whose name matches <regex>, when
# given) that link a tev_network or tev::network target, or whose sources
# or public headers include a tev_network header: one line each.
function(ferrox_network_faults out)
  cmake_parse_arguments(arg "" "MATCHING" "TARGETS" ${ARGN})
  set(faults "")
  foreach(t IN LISTS arg_TARGETS)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "LIBRARY$")
      continue()
    endif()
    if(arg_MATCHING AND NOT t MATCHES "${arg_MATCHING}")
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links interface)
      if(l MATCHES "(^|[:<,])tev(_|::)network")
        list(APPEND faults "${t} links ${l}")
      endif()
    endforeach()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(files "")
    foreach(s IN LISTS sources)
      if(s MATCHES "^\\$<")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${s})
        set(s ${source_dir}/${s})
      endif()
      list(APPEND files ${s})
    endforeach()
    file(GLOB_RECURSE headers ${source_dir}/include/*.hpp ${source_dir}/include/*.h)
    list(APPEND files ${headers})
    list(REMOVE_DUPLICATES files)
    foreach(f IN LISTS files)
      if(EXISTS ${f})
        file(STRINGS ${f} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]tev_network/")
        if(hits)
          file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${f})
          list(APPEND faults "${t}: ${shown} includes a tev_network header")
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES faults)
  set(${out} ${faults} PARENT_SCOPE)
endfunction()

function(ferrox_check_writer_layer)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tev-writers/CMakeLists.txt OR NOT TARGET tev_writers)
    return()
  endif()
  ferrox_writer_package_targets(all)
  # A folder's download form (<writer>_download, made by
  # ferrox_writer_download from download/) is the one library of a writer
  # folder above the network; every other library of the package is held
  # below it.
  get_property(forms GLOBAL PROPERTY FERROX_WRITER_DOWNLOAD_LIBS)
  set(targets ${all})
  if(forms)
    list(REMOVE_ITEM targets ${forms})
  endif()
  ferrox_network_faults(faults TARGETS ${targets})
  # A writer folder's face (client/) is the client's code: it may name the
  # download forms, and so it is compiled into the client alone, never into
  # a library of the writer package; a download form's source (download/)
  # is compiled into its form's library alone, and no writer library links
  # a form.
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "LIBRARY$" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(source_dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${source_dir}/${s})
      endif()
      if(s MATCHES "/client/")
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${s})
        list(APPEND faults "${t} compiles the client's face ${shown}")
      elseif(s MATCHES "/download/")
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${s})
        list(APPEND faults "${t} compiles the download form ${shown} (ferrox_writer_download builds it)")
      endif()
    endforeach()
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links interface)
      if(l IN_LIST forms)
        list(APPEND faults "${t} links the download form ${l}")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " shown)
    message(FATAL_ERROR "The writer libraries sit below the network; a writer's download form belongs in its "
                        "folder's download/, built by ferrox_writer_download:\n  ${shown}")
  endif()
endfunction()

# The reader libraries (tev_parsers and tev_parsers_<format>) sit below the
# network too: a reader's upload form is written over the readers' upload
# interface (tev_parsers/upload_sink.hpp), which the upload engine
# implements. Their fuzz targets, tests and benchmarks are programs and may
# run the upload road through the engine.
function(ferrox_check_reader_layer)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tev-parsers/CMakeLists.txt OR NOT TARGET tev_parsers)
    return()
  endif()
  ferrox_targets_below(${PROJECT_SOURCE_DIR}/tev-parsers targets)
  ferrox_network_faults(faults TARGETS ${targets} MATCHING "^tev_parsers")
  if(faults)
    list(JOIN faults "\n  " shown)
    message(FATAL_ERROR "The reader libraries sit below the network; a reader's upload form goes over "
                        "tev_parsers/upload_sink.hpp, not the engine's senders:\n  ${shown}")
  endif()
endfunction()
