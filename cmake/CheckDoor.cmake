# One door to the file system: every file is opened, made, moved, linked and removed through the
# engine's storage layer (platform/engine/storage: pinned.h, the file layer), relative to a held
# folder and through the descriptor it checked. Run as a step of the build, which fails on a call
# that goes round it anywhere else:
#   cmake -DROOT=<repository> -DHELD=<folders under it, by commas> [-DEXCEPT=<paths, by commas>]
#         -P CheckDoor.cmake
# The door's own folder is never held. EXCEPT names files or folders (under ROOT) that may go round
# it, each for a reason its caller gives: the tests, the benchmarks and the fuzz targets, which plant
# what they attack and make what they measure, and the tools that run at build time in the build
# folder.
#
# Refused: fopen and the streams of <fstream> (on a path), open and openat, rename, remove, unlink
# and rmdir, mkdir, link and symlink, the calls of std::filesystem that write, and the Windows
# API's calls that open, make, move or remove files by name. Comments and string literals are not
# read.
cmake_policy(SET CMP0057 NEW)
if(NOT ROOT OR NOT HELD)
  message(FATAL_ERROR "CheckDoor: ROOT (the repository) and HELD (the folders to hold) are needed")
endif()
string(REPLACE "," ";" HELD "${HELD}")
string(REPLACE "," ";" EXCEPT "${EXCEPT}")

set(door platform/engine/storage/)
# Each a call as the code spells it; a member function (x.open, p->remove) or a name that merely
# ends so (native::Open, rtl::Rename) is none of them.
set(before "(^|[^A-Za-z0-9_.>:]|std::|::)")
set(calls
  "${before}(fopen|freopen|_wfopen|_wfreopen|fdopen)[ \t]*\\("
  "std::(basic_)?(o|i)?fstream"
  "${before}(open|openat|open64|creat|_open|_wopen)[ \t]*\\("
  "${before}(rename|renameat|renameat2|_wrename)[ \t]*\\("
  "${before}(remove|unlink|unlinkat|rmdir|_unlink|_wunlink|_wremove|_rmdir|_wrmdir)[ \t]*\\("
  "${before}(mkdir|mkdirat|_mkdir|_wmkdir|mkfifo|mknod|link|linkat|symlink|symlinkat)[ \t]*\\("
  "(std::filesystem::|fs::)(create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|copy|copy_file|copy_symlink|remove|remove_all|rename|resize_file|permissions|last_write_time)[ \t]*\\("
  "${before}(CreateFile2|(CreateFile|DeleteFile|MoveFile|MoveFileEx|CopyFile|CopyFileEx|ReplaceFile|CreateDirectory|CreateDirectoryEx|RemoveDirectory|CreateHardLink|CreateSymbolicLink)[AW])[ \t]*\\(")

# Above the engine the storage layer's calls by path are refused too: the layers above go through
# the door's folders and files, or through the engine's own calls.
set(engine platform/engine/)
set(above
  "native::(Open|Remove|Rename|RenameNoReplace|Link|MakeFolder|MakeUniqueFolder|RemoveTree)[ \t]*\\("
  "Files\\(\\)[ \t]*\\.[ \t]*(WriteNewFile|WriteNewFileBy|CopyNewFile|WriteAt|WriteAtMany|Rename|RenameNoReplace|Remove|Link|SyncFile)[ \t]*\\(")

set(sources "")
foreach(folder ${HELD})
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  list(APPEND sources ${found})
endforeach()
set(wrong "")
foreach(source ${sources})
  string(FIND "${source}" "${door}" inDoor)
  if(inDoor EQUAL 0)
    continue()
  endif()
  set(excepted FALSE)
  foreach(e ${EXCEPT})
    string(FIND "${source}" "${e}" at)
    if(at EQUAL 0)
      set(excepted TRUE)
    endif()
  endforeach()
  if(excepted)
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} lines)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    # Without its string literals and its comment.
    string(REGEX REPLACE "\\\\." "" code "${line}")
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" code "${code}")
    string(REGEX REPLACE "'[^']*'" "''" code "${code}")
    string(REGEX REPLACE "//.*$" "" code "${code}")
    string(REGEX REPLACE "^[ \t]*\\*.*$" "" code "${code}")
    set(refused ${calls})
    string(FIND "${source}" "${engine}" inEngine)
    if(NOT inEngine EQUAL 0)
      list(APPEND refused ${above})
    endif()
    foreach(call ${refused})
      if(code MATCHES "${call}")
        string(STRIP "${line}" shown)
        string(APPEND wrong "\n  ${source}:${n}: ${shown}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "files opened, made, moved or removed outside the storage layer's door (${door}pinned.h):${wrong}")
endif()
