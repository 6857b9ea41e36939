# The library search paths of every program and shared library in a build tree: each entry
# of a DT_RPATH or DT_RUNPATH must be an absolute directory, $ORIGIN or below $ORIGIN. An empty
# or relative entry is resolved against the working directory, so whoever can put a library
# in the folder a program is started from could have it loaded.
#
#   cmake -DBUILD_DIR=<tree> [-DREADELF=<readelf>] -P SearchPathCheck.cmake
#
# Files are recognised by their ELF header (executables and shared objects; object files are
# left out). CMake's own folders are left out too: its compiler checks, its object files, and
# the copies it relinks for installation, which an install running beside this check may be
# writing.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR)
  message(FATAL_ERROR "BUILD_DIR is not set")
endif()
if(NOT READELF)
  find_program(READELF readelf REQUIRED)
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false "${BUILD_DIR}/*")
list(FILTER files EXCLUDE REGEX "/CMakeFiles/")

set(checked 0)
set(faults "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  # e_ident (16 bytes) and e_type (2, little-endian on the machines we build for). Read by a
  # command rather than file(READ), which stops the script on a file that is gone: tests
  # running beside this check make and remove scratch files in the tree.
  execute_process(COMMAND od -An -v -tx1 -N18 "${file}"
    RESULT_VARIABLE status OUTPUT_VARIABLE header ERROR_QUIET)
  if(NOT status EQUAL 0)
    continue()
  endif()
  string(REGEX REPLACE "[ \n]" "" header "${header}")
  if(NOT header MATCHES "^7f454c46")
    continue()
  endif()
  string(SUBSTRING "${header}" 32 4 type)
  if(NOT type STREQUAL "0200" AND NOT type STREQUAL "0300")
    continue()
  endif()
  execute_process(COMMAND "${READELF}" --dynamic --wide "${file}"
    RESULT_VARIABLE status OUTPUT_VARIABLE dynamic ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    if(EXISTS "${file}")
      string(APPEND faults "  ${file}: readelf failed: ${error}\n")
    endif()
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*\\[[^\n]*\\]" tags "${dynamic}")
  foreach(tag IN LISTS tags)
    string(REGEX MATCH "^\\(([A-Z]+)\\)" kind "${tag}")
    set(kind "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^[^[]*\\[(.*)\\]$" "\\1" path "${tag}")
    # A list of CMake's keeps empty elements when walked IN LISTS.
    string(REPLACE ";" "\\;" path_escaped "${path}")
    string(REPLACE ":" ";" entries "${path_escaped}")
    set(bad "")
    foreach(entry IN LISTS entries)
      if(entry MATCHES "^/" OR entry MATCHES "^\\$(ORIGIN|{ORIGIN})(/.*)?$")
        continue()
      endif()
      if(entry STREQUAL "")
        set(entry "(empty)")
      endif()
      list(APPEND bad "${entry}")
    endforeach()
    if(NOT bad STREQUAL "")
      list(REMOVE_DUPLICATES bad)
      list(JOIN bad ", " bad)
      string(APPEND faults "  ${file}: ${kind} [${path}]: ${bad}\n")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no program or shared library found in ${BUILD_DIR}")
endif()
if(faults)
  message(FATAL_ERROR "search path entries that resolve against the working directory:\n${faults}")
endif()
message(STATUS "${checked} programs and shared libraries, every search path entry absolute or under $ORIGIN")
