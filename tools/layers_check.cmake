# Holds the sources to the layering: every folder uses only the folders its entry names, what
# those use in turn, and itself; and a folder names only folders listed above it, so the graph has
# no cycle. A use is an #include "folder/..." line of a source under SOURCE_DIR, or a link of one
# folder's library to another's. The list and the folders match: every folder that holds a source
# has an entry of its own (a folder inside a listed one is not part of it), every entry holds
# sources, and a folder inside another does not use it, so that it never stands above the folder
# it lies in. With FILE_SYSTEM_LAYER set, file system calls (POSIX and std::filesystem) are made
# only by sources of that folder, so that a test's file layer sees every one: a call elsewhere is
# named by its file and line, except in the files FILE_SYSTEM_EXCEPTIONS lists. Prints every fault
# and fails when there is one.
#   cmake -DLAYERS_FILE=<file> -DSOURCE_DIR=<dir> [-DFILE_SYSTEM_LAYER=<folder>
#         -DFILE_SYSTEM_EXCEPTIONS=<file;...>] -P layers_check.cmake
# LAYERS_FILE sets LAYERS, one "folder: used folder..." entry per folder in the order of the
# graph, and LINKS, one "folder>linked folder" entry per link between two folders' libraries.
cmake_minimum_required(VERSION 3.25)
foreach(required LAYERS_FILE SOURCE_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "layers_check.cmake: ${required} is not set")
  endif()
endforeach()
include("${LAYERS_FILE}")
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(faults "")
set(folders "")
foreach(entry IN LISTS LAYERS)
  if(NOT entry MATCHES "^([^: ]+):(.*)$")
    message(FATAL_ERROR "layers_check.cmake: \"${entry}\" is not \"folder: used folder...\"")
  endif()
  set(folder "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "[^ ]+" uses "${CMAKE_MATCH_2}")
  # What the folder may use: itself, and each folder it names with everything that one may use.
  set(allowed "${folder}")
  foreach(used IN LISTS uses)
    if(NOT used IN_LIST folders)
      list(APPEND faults "${folder} names ${used}, which is not listed above it")
      continue()
    endif()
    list(APPEND allowed ${allowed_${used}})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  foreach(outer IN LISTS folders)
    if(folder MATCHES "^${outer}/" AND outer IN_LIST allowed)
      list(APPEND faults "${folder} lies inside ${outer} and may not use it")
    endif()
  endforeach()
  set(allowed_${folder} "${allowed}")
  list(APPEND folders "${folder}")
endforeach()

# The folder of a path: the longest folder of the graph it lies in; empty for none.
function(folder_of path out)
  set(found "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    string(LENGTH "${found}" found_length)
    if((path STREQUAL folder OR path MATCHES "^${folder}/") AND length GREATER found_length)
      set(found "${folder}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The file system calls. Names that other code also gives its own functions (a reader's open(),
# a writer's sync()) count only when called in the global namespace ("::open("); the others count
# however they are called, but as a member ("fs.fsync(", "fs->fsync(") or qualified by another
# namespace. The standard library's file streams and std::filesystem count as well. Calls on
# descriptors that need not be files (read, write, close, fcntl, dup) are left out.
set(global_only_calls "open|stat|rename|remove|link|access|sync|truncate|chmod|chown|utime|creat")
set(file_system_calls
    "openat|openat2|fopen|fdopen|freopen|opendir|fdopendir|readdir|scandir|closedir|rewinddir|lstat|fstat|fstatat|statx"
    "|statfs|fstatfs|statvfs|fstatvfs|faccessat|euidaccess|mkdir|mkdirat|mknod|mknodat|mkfifo|mkfifoat|renameat"
    "|renameat2|unlink|unlinkat|rmdir|linkat|symlink|symlinkat|readlink|readlinkat|realpath|fchmod|fchmodat|lchmod"
    "|fchown|fchownat|lchown|fsync|fdatasync|syncfs|sync_file_range|ftruncate|fallocate|posix_fallocate|lseek|lseek64"
    "|pread|pread64|pwrite|pwrite64|preadv|pwritev|flock|lockf|getxattr|lgetxattr|fgetxattr|setxattr|lsetxattr"
    "|fsetxattr|removexattr|lremovexattr|fremovexattr|listxattr|llistxattr|flistxattr|utimes|utimensat|futimens"
    "|mkstemp|mkostemp|mkdtemp|tmpfile|name_to_handle_at|open_by_handle_at|copy_file_range")
string(CONCAT file_system_calls ${file_system_calls})
set(std_filesystem_calls
    "exists|status|symlink_status|is_directory|is_regular_file|is_symlink|is_empty|is_fifo|is_socket|is_other"
    "|canonical|weakly_canonical|absolute|relative|proximate|equivalent|create_directory|create_directories"
    "|create_symlink|create_directory_symlink|create_hard_link|remove|remove_all|rename|copy|copy_file|copy_symlink"
    "|file_size|hard_link_count|last_write_time|permissions|read_symlink|resize_file|space|temp_directory_path"
    "|current_path|directory_iterator|recursive_directory_iterator")
string(CONCAT std_filesystem_calls ${std_filesystem_calls})
set(global_call_pattern "(^|[^A-Za-z0-9_:])::(${global_only_calls}|${file_system_calls})[ \t]*\\(")
set(plain_call_pattern "(^|[^A-Za-z0-9_:.>])(${file_system_calls})[ \t]*\\(")
set(std_call_pattern "std::filesystem::(${std_filesystem_calls})[ \t]*[({]")
set(stream_pattern "std::(ifstream|ofstream|fstream|filebuf|fopen|freopen|tmpfile)([^A-Za-z0-9_]|$)")

# Appends to `faults` each file system call of the source (relative to SOURCE_DIR), by line.
# Comments after "//" are left out; the rest of the line is searched whatever it holds.
function(check_file_system_calls source)
  file(STRINGS "${SOURCE_DIR}/${source}" candidates
       REGEX "(${global_only_calls}|${file_system_calls}|${std_filesystem_calls})[ \t]*[({]|std::[a-z]*f(stream|open|buf)")
  if(NOT candidates)
    return()
  endif()
  file(READ "${SOURCE_DIR}/${source}" text)
  # One list item a line: the characters that CMake lists give meaning to are put aside first.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(found "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "//.*$" "" code "${line}")
    foreach(pattern IN ITEMS "${global_call_pattern}" "${plain_call_pattern}" "${std_call_pattern}"
                             "${stream_pattern}")
      string(REGEX MATCHALL "${pattern}" calls "${code}")
      foreach(call IN LISTS calls)
        string(REGEX REPLACE "^[^A-Za-z:]*([A-Za-z_:]*[A-Za-z0-9_]).*$" "\\1" call "${call}")
        list(APPEND found "${source}:${number}: ${call} is a file system call outside ${FILE_SYSTEM_LAYER}")
      endforeach()
    endforeach()
  endforeach()
  set(faults ${faults} ${found} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.c")
if(NOT sources)
  message(FATAL_ERROR "layers_check.cmake: no sources under ${SOURCE_DIR}")
endif()
list(SORT sources)
set(holding "")
foreach(source IN LISTS sources)
  if(NOT source MATCHES "/")
    continue()  # the program's own main, above every folder
  endif()
  get_filename_component(folder "${source}" DIRECTORY)
  if(NOT folder IN_LIST folders)
    list(APPEND faults "${source}: its folder ${folder} is not in the layering")
    continue()
  endif()
  list(APPEND holding "${folder}")
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    folder_of("${included}" used)
    if(used AND NOT used IN_LIST allowed_${folder})
      list(APPEND faults "${source}: \"${included}\": ${folder} may not use ${used}")
    endif()
  endforeach()
  if(DEFINED FILE_SYSTEM_LAYER AND NOT source MATCHES "^${FILE_SYSTEM_LAYER}/" AND
     NOT source IN_LIST FILE_SYSTEM_EXCEPTIONS)
    check_file_system_calls("${source}")
  endif()
endforeach()

foreach(folder IN LISTS folders)
  if(NOT folder IN_LIST holding)
    list(APPEND faults "${folder} is in the layering but holds no sources")
  endif()
endforeach()

foreach(link IN LISTS LINKS)
  string(REPLACE ">" ";" ends "${link}")
  list(GET ends 0 folder)
  list(GET ends 1 used)
  if(NOT folder IN_LIST folders OR NOT used IN_LIST folders)
    list(APPEND faults "a library of ${folder} links one of ${used}: a folder not in the layering")
  elseif(NOT used IN_LIST allowed_${folder})
    list(APPEND faults "a library of ${folder} links one of ${used}: ${folder} may not use ${used}")
  endif()
endforeach()

list(LENGTH faults count)
if(count GREATER 0)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${count} faults in the layering:\n  ${text}")
endif()
list(LENGTH sources source_count)
list(LENGTH LINKS link_count)
message(STATUS "The layering holds: ${source_count} sources, ${link_count} links between folders")
