# Libraries named like our dependencies, planted in the folder a program is started from,
# are not loaded: `xpsfilter --version` and `xps-jxr-worker` run from a scratch folder
# holding a libdeflate.so.0 and a libjxrglue.so.0 whose constructors write a marker file.
#
#   cmake -DCOMPILER=<cc> -DSOURCE=PlantedLibrary.c -DCOMMAND=<xpsfilter> -DWORKER=<xps-jxr-worker>
#         -P PlantedLibraryCheck.cmake
#
# Each program also runs once with the scratch folder on LD_LIBRARY_PATH, where the planted
# libraries must be loaded: without that the check could pass because they never load at all
# (a program bound at start-up that fails on the first missing symbol, a library built wrong).
# A program that the build did not make (the ThreadSanitizer build makes some only) is left
# out, and the check says so as it is skipped.
cmake_minimum_required(VERSION 3.25)
foreach(variable COMPILER SOURCE COMMAND WORKER)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(temporary "$ENV{TMPDIR}")
if(NOT temporary)
  set(temporary /tmp)
endif()
string(RANDOM LENGTH 10 suffix)
set(scratch "${temporary}/xpsfilter-planted-${suffix}")
file(MAKE_DIRECTORY "${scratch}")
set(marker "${scratch}/loaded.txt")

set(faults "")
set(missing "")
foreach(library libdeflate.so.0 libjxrglue.so.0)
  execute_process(COMMAND "${COMPILER}" -shared -fPIC "-Wl,-soname,${library}" "-DXPS_PLANTED_NAME=\"${library}\""
    "-DXPS_PLANTED_MARKER=\"${marker}\"" -o "${scratch}/${library}" "${SOURCE}"
    RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE "${scratch}")
    message(FATAL_ERROR "cannot build the planted ${library}: ${error}")
  endif()
endforeach()

# Runs `program` from the scratch folder (with `environment` set) and gives what it loaded.
function(run_planted program arguments environment loaded)
  file(REMOVE "${marker}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${environment} "${program}" ${arguments}
    WORKING_DIRECTORY "${scratch}" INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  set(names "")
  if(EXISTS "${marker}")
    file(STRINGS "${marker}" names)
    list(REMOVE_DUPLICATES names)
    list(JOIN names ", " names)
  endif()
  set(${loaded} "${names}" PARENT_SCOPE)
endfunction()

# Both runs of `program`; what went wrong is added to `faults`.
function(check_program program arguments)
  get_filename_component(program "${program}" ABSOLUTE)
  get_filename_component(name "${program}" NAME)
  if(NOT EXISTS "${program}")
    set(missing "${missing};${name}" PARENT_SCOPE)
    return()
  endif()
  run_planted("${program}" "${arguments}" "" loaded)
  if(NOT loaded STREQUAL "")
    string(APPEND faults "  ${name}, run from the folder, loaded the planted ${loaded}\n")
  endif()
  run_planted("${program}" "${arguments}" "LD_LIBRARY_PATH=${scratch}" loaded)
  if(loaded STREQUAL "")
    string(APPEND faults "  ${name} did not load the planted libraries even from LD_LIBRARY_PATH: "
      "this check proves nothing\n")
  endif()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

check_program("${COMMAND}" --version)
check_program("${WORKER}" "")
file(REMOVE_RECURSE "${scratch}")

if(NOT faults STREQUAL "")
  message(FATAL_ERROR "libraries planted in the working directory:\n${faults}")
endif()
list(REMOVE_ITEM missing "")
if(NOT missing STREQUAL "")
  list(JOIN missing ", " missing)
  message(STATUS "${missing} not built: skipped")
else()
  message(STATUS "no planted library loaded")
endif()
