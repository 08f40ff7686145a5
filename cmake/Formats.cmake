# The format registry. A format lives in its folder: the folder's
# CMakeLists names the format (its `FileFormat` number, fixed by the storage
# and the page and never renumbered) and, for a reader, the source that
# holds its descriptors; the client generates from these calls the
# `FileFormat` enumeration, the table of the formats' names and the one
# table that calls every folder's descriptor function. Nothing rests on
# static initialisers, which the linker would drop from a static library.
#
# ferrox_file_formats(FORMATS NAME=VALUE ...
#                     [READERS <source> FUNCTION <name> LIBS <targets>...])
# READERS: the folder's reader descriptors, `std::span<const ReaderDescriptor>
# tev3_api::formats::<FUNCTION>()` in <source>; every format of FORMATS is
# then read, and has exactly one descriptor there (the registry test holds
# this). The source is compiled into the client (it names the factory's arm
# of the client's options and sinks), which links LIBS. Without READERS the
# formats are only ever written.
function(ferrox_file_formats)
  cmake_parse_arguments(F "" "READERS;FUNCTION" "FORMATS;LIBS" ${ARGN})
  set(reads 0)
  if(F_READERS)
    set(reads 1)
    if(NOT F_FUNCTION)
      message(FATAL_ERROR "ferrox_file_formats: reader descriptors need their FUNCTION")
    endif()
    set_property(GLOBAL APPEND PROPERTY FERROX_READER_DESCRIPTOR_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${F_READERS})
    set_property(GLOBAL APPEND PROPERTY FERROX_READER_DESCRIPTOR_FUNCTIONS ${F_FUNCTION})
    set_property(GLOBAL APPEND PROPERTY FERROX_FORMAT_LIBS ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY FERROX_READER_FOLDERS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(entry IN LISTS F_FORMATS)
    if(NOT entry MATCHES "^([A-Z][A-Z0-9_]*)=([0-9]+)$")
      message(FATAL_ERROR "ferrox_file_formats: `${entry}` is not NAME=VALUE")
    endif()
    set_property(GLOBAL APPEND PROPERTY FERROX_FILE_FORMATS "${CMAKE_MATCH_2}:${CMAKE_MATCH_1}:${reads}")
  endforeach()
endfunction()

# ferrox_reader_upload(<reader library> SOURCES <files>... [LIBS <targets>...])
# A reader's upload form, the reader over the readers' upload interface
# (tev_parsers/upload_sink.hpp), as a library of its own:
# <reader library>_upload, in the reader's folder. It stays out of the
# reader's library so that what links the reader alone (its tests, the fuzz
# replays and their sanitized build) does not compile the form. LIBS are
# what the form's sources need beyond the reader (the reader's private
# libraries, a shared upload sink, another form's sink). The upload rows link every form made
# here (FERROX_READER_UPLOAD_LIBS), so a new one joins them unasked.
function(ferrox_reader_upload reader)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT U_SOURCES)
    message(FATAL_ERROR "ferrox_reader_upload(${reader}): no SOURCES")
  endif()
  set(lib ${reader}_upload)
  add_library(${lib} STATIC ${U_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_include_directories(${lib} PRIVATE src)
  endif()
  target_link_libraries(${lib} PUBLIC ${reader} ${U_LIBS} PRIVATE ferrox_warnings)
  set_property(GLOBAL APPEND PROPERTY FERROX_READER_UPLOAD_LIBS ${lib})
endfunction()

# ferrox_reader_upload_tests(SOURCES <files>... [LIBS <targets>...]
#                            [INCLUDES <dirs>...] [DEFINITIONS <NAME=value>...])
# A reader folder's tests of its upload form (tests/<reader>_upload_test.cpp,
# beside the reader's own tests): the form run into the test storage
# server, the stored feature read back and compared with the file read into
# memory. They need the upload engine, the client's upload and the test
# server, all configured after the readers, so the folder does not build
# them: every folder's join the upload engine's test program
# (tev_network_sending_geometry_tests in tev-network/sending_geometry), one
# program so that its unity build compiles the network's headers once, and
# with the engine's own tests, whose harness (upload_harness.hpp) they use.
# INCLUDES (relative to the folder) and DEFINITIONS are given to that
# program, which links LIBS.
function(ferrox_reader_upload_tests)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "ferrox_reader_upload_tests: no SOURCES")
  endif()
  foreach(s IN LISTS T_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      message(FATAL_ERROR "ferrox_reader_upload_tests: ${s} is missing in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set_property(GLOBAL APPEND PROPERTY FERROX_READER_UPLOAD_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  foreach(d IN LISTS T_INCLUDES)
    set_property(GLOBAL APPEND PROPERTY FERROX_READER_UPLOAD_TEST_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FERROX_READER_UPLOAD_TEST_LIBS ${T_LIBS})
  set_property(GLOBAL APPEND PROPERTY FERROX_READER_UPLOAD_TEST_DEFINITIONS ${T_DEFINITIONS})
endfunction()

# ferrox_writer_download(<writer library> SOURCES <files>... [LIBS <targets>...])
# A writer's form over the streamed download, as a library of its own:
# <writer library>_download, in the writer's folder (download/, its header
# under download/include/tev_network/writer_downloads/). It reads the
# feature off the stream as it arrives and feeds the writer's streamed
# entry, so it sits above the network while the writer's library stays
# below it (the layer check, cmake/Layers.cmake, holds both). It links the
# forms' shared core (tev_network_writer_downloads: a part taken while it
# arrives, the stream pump) and LIBS beyond the writer. The client links
# every form made here (FERROX_WRITER_DOWNLOAD_LIBS), so a new one joins
# unasked.
function(ferrox_writer_download writer)
  cmake_parse_arguments(D "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT D_SOURCES)
    message(FATAL_ERROR "ferrox_writer_download(${writer}): no SOURCES")
  endif()
  foreach(s IN LISTS D_SOURCES)
    if(NOT s MATCHES "^download/")
      message(FATAL_ERROR "ferrox_writer_download(${writer}): ${s} is not in the folder's download/")
    endif()
  endforeach()
  set(lib ${writer}_download)
  add_library(${lib} STATIC ${D_SOURCES})
  target_include_directories(${lib} PUBLIC download/include)
  target_link_libraries(${lib} PUBLIC ${writer} tev_network_writer_downloads ${D_LIBS} PRIVATE ferrox_warnings)
  set_property(GLOBAL APPEND PROPERTY FERROX_WRITER_DOWNLOAD_LIBS ${lib})
endfunction()

# ferrox_writer_face(TYPES <options type>... [HEADER <header>]
#                    [SOURCES <files>...] [LIBS <targets>...])
# A writer folder's face in the client: its options types, each with its
# `writer_descriptor` (tev3_api/feature_api/writer_record.hpp), in HEADER
# (default client/tev3_api/writers/<folder>.hpp), and the functions the
# descriptors name in SOURCES (default every client/*.cpp). The build
# makes the `WriterOptions` variant of every folder's TYPES, in the order
# the folders register, and includes every HEADER after it; the SOURCES
# are compiled into the client, which links LIBS. Nothing dispatches on a
# type's place in the variant.
function(ferrox_writer_face)
  cmake_parse_arguments(W "" "HEADER" "TYPES;SOURCES;LIBS" ${ARGN})
  if(NOT W_TYPES)
    message(FATAL_ERROR "ferrox_writer_face: no TYPES")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT W_HEADER)
    set(W_HEADER client/tev3_api/writers/${folder}.hpp)
  endif()
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${W_HEADER})
    message(FATAL_ERROR "ferrox_writer_face: ${W_HEADER} is missing in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT W_HEADER MATCHES "^(.*)/(tev3_api/writers/[^/]+\\.hpp)$")
    message(FATAL_ERROR "ferrox_writer_face: ${W_HEADER} is not <dir>/tev3_api/writers/<name>.hpp")
  endif()
  set_property(GLOBAL APPEND PROPERTY FERROX_WRITER_INCLUDE_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/${CMAKE_MATCH_1})
  set_property(GLOBAL APPEND PROPERTY FERROX_WRITER_HEADERS ${CMAKE_MATCH_2})
  if(NOT W_SOURCES)
    file(GLOB W_SOURCES RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/client/*.cpp)
  endif()
  foreach(s IN LISTS W_SOURCES)
    set_property(GLOBAL APPEND PROPERTY FERROX_WRITER_FACE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  foreach(t IN LISTS W_TYPES)
    if(NOT t MATCHES "^[A-Z][A-Za-z0-9]*$")
      message(FATAL_ERROR "ferrox_writer_face: `${t}` is not a type name")
    endif()
    set_property(GLOBAL APPEND PROPERTY FERROX_WRITER_TYPES ${t})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FERROX_FORMAT_LIBS ${W_LIBS})
endfunction()

# ferrox_write_file_formats(<directory>)
# Writes, under <directory>, `tev3_api/file_format.hpp` (the enumeration and
# the names, in the order of their numbers) and `format_tables.cpp` (the
# calls of every registered descriptor function). Sets
# FERROX_FORMAT_TABLE_SOURCE, FERROX_FORMAT_DESCRIPTOR_SOURCES and
# FERROX_FORMAT_LIBS in the caller. A number or a name registered twice, or
# a reader folder without a fuzz target, stops the configuration.
function(ferrox_write_file_formats directory)
  get_property(formats GLOBAL PROPERTY FERROX_FILE_FORMATS)
  list(SORT formats COMPARE NATURAL)
  set(values "")
  set(names "")
  set(enumerators "")
  set(rows "")
  foreach(entry IN LISTS formats)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 value)
    list(GET parts 1 name)
    list(GET parts 2 reads)
    if(value IN_LIST values OR name IN_LIST names)
      message(FATAL_ERROR "ferrox_file_formats: ${name}=${value} is registered twice (by number or by name)")
    endif()
    if(value GREATER 255)
      message(FATAL_ERROR "ferrox_file_formats: ${name}=${value} does not fit the enumeration's byte")
    endif()
    list(APPEND values ${value})
    list(APPEND names ${name})
    string(APPEND enumerators "    ${name} = ${value},\n")
    set(read_text false)
    if(reads)
      set(read_text true)
    endif()
    string(APPEND rows "    FileFormatName{FileFormat::${name}, \"${name}\", ${read_text}},\n")
  endforeach()
  list(LENGTH formats count)
  file(CONFIGURE OUTPUT ${directory}/tev3_api/file_format.hpp CONTENT [=[#pragma once

// Generated by ferrox_write_file_formats (cmake/Formats.cmake) from the
// ferrox_file_formats calls of the format folders: edit those, not this.

#include <array>
#include <cstdint>
#include <string_view>

namespace tev3_api::client_helper {

// The storage's and the page's numbers of the file formats.
enum class FileFormat : std::uint8_t {
@enumerators@};

struct FileFormatName {
    FileFormat format;
    std::string_view name;
    // Registered with reader descriptors (otherwise only ever written).
    bool read;
};

// Every format, in the order of its number.
inline constexpr std::array<FileFormatName, @count@> kFileFormatNames{{
@rows@}};

} // namespace tev3_api::client_helper
]=] @ONLY)

  get_property(reader_functions GLOBAL PROPERTY FERROX_READER_DESCRIPTOR_FUNCTIONS)
  set(declarations "")
  set(reader_calls "")
  foreach(function IN LISTS reader_functions)
    string(APPEND declarations "std::span<const ReaderDescriptor> ${function}();\n")
    string(APPEND reader_calls "        &${function},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${directory}/format_tables.cpp CONTENT [=[// Generated by ferrox_write_file_formats (cmake/Formats.cmake): the
// descriptor functions of every registered format folder.

#include "tev3_api/formats/registry.hpp"

namespace tev3_api::formats {

@declarations@
std::span<const ReaderFolder> reader_folders() {
    static constexpr ReaderFolder kFolders[] = {
@reader_calls@        nullptr,
    };
    return std::span<const ReaderFolder>(kFolders, std::size(kFolders) - 1);
}

} // namespace tev3_api::formats
]=] @ONLY)
  # Every reader folder replays hostile input through a fuzz target of its
  # own (ferrox_add_fuzz_target, cmake/Fuzz.cmake).
  get_property(reader_folders GLOBAL PROPERTY FERROX_READER_FOLDERS)
  get_property(fuzz_folders GLOBAL PROPERTY FERROX_FUZZ_FOLDERS)
  foreach(folder IN LISTS reader_folders)
    if(NOT folder IN_LIST fuzz_folders)
      file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${folder})
      message(FATAL_ERROR "ferrox_file_formats: the reader folder ${shown} has no fuzz target (ferrox_add_fuzz_target)")
    endif()
  endforeach()
  # The writers' options: every folder's types in one variant, declared
  # before the folders' faces so that a face may name the variant.
  get_property(writer_types GLOBAL PROPERTY FERROX_WRITER_TYPES)
  get_property(writer_headers GLOBAL PROPERTY FERROX_WRITER_HEADERS)
  if(NOT writer_types)
    message(FATAL_ERROR "ferrox_write_file_formats: no writer registered its face (ferrox_writer_face)")
  endif()
  set(seen "")
  set(declarations "")
  foreach(t IN LISTS writer_types)
    if(t IN_LIST seen)
      message(FATAL_ERROR "ferrox_writer_face: ${t} is registered twice")
    endif()
    list(APPEND seen ${t})
    string(APPEND declarations "struct ${t};\n")
  endforeach()
  list(JOIN writer_types ",\n    " alternatives)
  file(CONFIGURE OUTPUT ${directory}/tev3_api/feature_api/writer_variant.hpp CONTENT [=[#pragma once

// Generated by ferrox_write_file_formats (cmake/Formats.cmake) from the
// ferrox_writer_face calls of the writer folders: edit those, not this.

#include <variant>

namespace tev3_api::feature_api::writer_options {

@declarations@
// The output format of a download into files with its settings: one
// alternative per writer, each defined in its folder.
using WriterOptions = std::variant<
    @alternatives@>;

} // namespace tev3_api::feature_api::writer_options
]=] @ONLY)
  set(includes "")
  foreach(h IN LISTS writer_headers)
    string(APPEND includes "#include \"${h}\"\n")
  endforeach()
  file(CONFIGURE OUTPUT ${directory}/tev3_api/feature_api/writer_options.hpp CONTENT [=[#pragma once

// Generated by ferrox_write_file_formats (cmake/Formats.cmake): every
// writer folder's options types and descriptors (ferrox_writer_face).

#include "tev3_api/feature_api/writer_record.hpp"

@includes@]=] @ONLY)
  get_property(writer_dirs GLOBAL PROPERTY FERROX_WRITER_INCLUDE_DIRS)
  get_property(writer_sources GLOBAL PROPERTY FERROX_WRITER_FACE_SOURCES)
  set(FERROX_WRITER_INCLUDE_DIRS ${writer_dirs} PARENT_SCOPE)
  get_property(reader_sources GLOBAL PROPERTY FERROX_READER_DESCRIPTOR_SOURCES)
  list(APPEND reader_sources ${writer_sources})
  get_property(libs GLOBAL PROPERTY FERROX_FORMAT_LIBS)
  # The descriptors bind their readers' upload forms too.
  get_property(upload_forms GLOBAL PROPERTY FERROX_READER_UPLOAD_LIBS)
  list(APPEND libs ${upload_forms})
  # And the faces name their writers' download forms.
  get_property(download_forms GLOBAL PROPERTY FERROX_WRITER_DOWNLOAD_LIBS)
  list(APPEND libs ${download_forms})
  set(FERROX_FORMAT_TABLE_SOURCE ${directory}/format_tables.cpp PARENT_SCOPE)
  set(FERROX_FORMAT_DESCRIPTOR_SOURCES ${reader_sources} PARENT_SCOPE)
  set(FERROX_FORMAT_LIBS ${libs} PARENT_SCOPE)
endfunction()
