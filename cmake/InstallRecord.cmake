# The record of one install, read by `make uninstall` (cmake/Uninstall.cmake): every file and
# link it put there, the configuration file with the digest it had, and the folders it made.
# Included by the install script (cmake_install.cmake) at install time; XPS_INSTALL_SETTINGS
# names the file the configure step wrote with the destination folders and the record folder.
#
# CMake's own install_manifest.txt holds one install's files, in the build folder, whatever
# the destination: the next install anywhere (a package staged, a test's DESTDIR) writes over
# it. The record is kept per destination (DESTDIR and prefix) instead, so that uninstall
# removes what was put there and nothing else. It also knows the folders that did not exist
# before, which uninstall may remove when they are left empty: a folder that was there
# already (CUPS's filter folder, /usr/bin) is never removed.
cmake_policy(VERSION 3.25)
include("${XPS_INSTALL_SETTINGS}")

# One name for one destination; uninstall computes the same from its DESTDIR and PREFIX.
function(xps_install_record_file destdir prefix out)
  string(REGEX REPLACE "/+$" "" destdir "${destdir}")
  string(SHA256 key "${destdir}|${prefix}")
  string(SUBSTRING "${key}" 0 24 key)
  set(${out} "${XPS_INSTALL_RECORD_DIR}/${key}.txt" PARENT_SCOPE)
endfunction()

# A folder setting as the install places it: under the prefix when relative, under DESTDIR.
function(xps_install_destination folder out)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  cmake_path(NORMAL_PATH folder)
  string(REGEX REPLACE "(.)/+$" "\\1" folder "${folder}")
  set(${out} "$ENV{DESTDIR}${folder}" PARENT_SCOPE)
endfunction()

# Before anything is installed: the folders on the way to each destination that are not
# there yet, and what an earlier install to the same destination recorded (a folder it made
# is still ours though it exists now; a file it put that this one no longer puts is still
# its to remove).
function(xps_install_record_begin)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  cmake_path(NORMAL_PATH prefix)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  set(root "$ENV{DESTDIR}")
  string(REGEX REPLACE "/+$" "" root "${root}")
  set(made "")
  foreach(folder IN LISTS XPS_INSTALL_FOLDERS)
    xps_install_destination("${folder}" path)
    # The DESTDIR itself is the caller's, made or not.
    while(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}" AND NOT path STREQUAL root AND NOT path STREQUAL "/")
      list(APPEND made "${path}")
      cmake_path(GET path PARENT_PATH path)
    endwhile()
  endforeach()

  xps_install_record_file("$ENV{DESTDIR}" "${prefix}" record)
  set(earlier_files "")
  set(earlier_configs "")
  if(EXISTS "${record}")
    file(STRINGS "${record}" lines)
    # (A match's groups are read only after the if() that matched.)
    foreach(line IN LISTS lines)
      if(line MATCHES "^folder (.+)$")
        if(IS_DIRECTORY "${CMAKE_MATCH_1}")
          list(APPEND made "${CMAKE_MATCH_1}")
        endif()
      elseif(line MATCHES "^file (.+)$")
        if(EXISTS "${CMAKE_MATCH_1}" OR IS_SYMLINK "${CMAKE_MATCH_1}")
          list(APPEND earlier_files "${CMAKE_MATCH_1}")
        endif()
      elseif(line MATCHES "^config ([0-9a-f]+) (.+)$")
        if(EXISTS "${CMAKE_MATCH_2}")
          list(APPEND earlier_configs "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
        endif()
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES made)
  set_property(GLOBAL PROPERTY XPS_INSTALL_PREFIX "${prefix}")
  set_property(GLOBAL PROPERTY XPS_INSTALL_MADE_FOLDERS "${made}")
  set_property(GLOBAL PROPERTY XPS_INSTALL_EARLIER_FILES "${earlier_files}")
  set_property(GLOBAL PROPERTY XPS_INSTALL_EARLIER_CONFIGS "${earlier_configs}")
endfunction()

# The configuration file, installed only where there is none: an administrator's own (or
# edited) file is never replaced. Recorded with its digest as installed, so that uninstall
# removes it only while it is unchanged.
function(xps_install_configuration source destination)
  xps_install_destination("${destination}" path)
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Keeping: ${path} (a configuration file already there)")
    return()
  endif()
  cmake_path(GET path PARENT_PATH folder)
  cmake_path(GET path FILENAME name)
  # file(INSTALL) prefixes DESTDIR itself.
  string(LENGTH "$ENV{DESTDIR}" skip)
  string(SUBSTRING "${folder}" ${skip} -1 folder)
  file(INSTALL DESTINATION "${folder}" TYPE FILE RENAME "${name}" FILES "${source}")
  file(SHA256 "${path}" digest)
  set_property(GLOBAL APPEND PROPERTY XPS_INSTALL_CONFIGS "${digest} ${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# After everything is installed (the last install rule): the record written.
function(xps_install_record_end)
  get_property(prefix GLOBAL PROPERTY XPS_INSTALL_PREFIX)
  get_property(made GLOBAL PROPERTY XPS_INSTALL_MADE_FOLDERS)
  get_property(earlier_files GLOBAL PROPERTY XPS_INSTALL_EARLIER_FILES)
  get_property(earlier_configs GLOBAL PROPERTY XPS_INSTALL_EARLIER_CONFIGS)
  get_property(configs GLOBAL PROPERTY XPS_INSTALL_CONFIGS)
  set(config_paths "")
  foreach(entry IN LISTS configs earlier_configs)
    string(REGEX REPLACE "^[0-9a-f]+ " "" path "${entry}")
    list(APPEND config_paths "${path}")
  endforeach()
  # The manifest names each file where it will be used, without DESTDIR; the record names
  # each where it is.
  set(files "")
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    list(APPEND files "$ENV{DESTDIR}${path}")
  endforeach()
  list(APPEND files ${earlier_files})
  list(REMOVE_DUPLICATES files)
  set(content "destination $ENV{DESTDIR}|${prefix}\n")
  foreach(path IN LISTS files)
    if(NOT path IN_LIST config_paths)
      string(APPEND content "file ${path}\n")
    endif()
  endforeach()
  foreach(entry IN LISTS configs earlier_configs)
    string(APPEND content "config ${entry}\n")
  endforeach()
  foreach(folder IN LISTS made)
    if(IS_DIRECTORY "${folder}")
      string(APPEND content "folder ${folder}\n")
    endif()
  endforeach()
  xps_install_record_file("$ENV{DESTDIR}" "${prefix}" record)
  file(WRITE "${record}.new" "${content}")
  file(RENAME "${record}.new" "${record}")
endfunction()
