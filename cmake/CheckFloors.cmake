# The engine's floors, lowest first: a file of the engine may include the headers of its own part
# and of the floors below it, never of one above (nor check and salvage, which stand side by side,
# each other's). Run as a step of the build, which fails on an include that runs up a floor:
#   cmake -DENGINE=<platform/engine> -P CheckFloors.cmake
# The floor of a file is its folder under the engine; files at the engine's top are the table's.
# The headers of the engine's face lie under include/engine/, each in the folder of its part.
#
# With ROOT (the repository) and HELD (folders under it, separated by commas), the same step holds
# the code above the engine to the face: a file in those folders may include an engine header only
# when the header lies under <ENGINE>/include/engine/. REACHING names the files (under ROOT, by
# commas) that still reach past the face, each for a reason its caller gives.
cmake_policy(SET CMP0057 NEW)
set(floor_base 0)
set(floor_storage 1)
set(floor_format 2)
set(floor_table 3)
set(floor_check 4)
set(floor_salvage 4)
set(floor_runtime 5)
set(floor_repair 6)

function(floor_of relative out)
  string(REGEX REPLACE "^include/engine/" "" relative "${relative}")
  string(REGEX MATCH "^([a-z_]+)/" m "${relative}")
  set(f table)
  if(m AND DEFINED floor_${CMAKE_MATCH_1})
    set(f ${CMAKE_MATCH_1})
  endif()
  set(${out} ${f} PARENT_SCOPE)
endfunction()

if(NOT ENGINE)
  message(FATAL_ERROR "CheckFloors: ENGINE (the engine's folder) is not given")
endif()
file(GLOB_RECURSE sources RELATIVE ${ENGINE} ${ENGINE}/*.h ${ENGINE}/*.cpp)
set(wrong "")
foreach(source ${sources})
  floor_of(${source} own)
  get_filename_component(dir ${ENGINE}/${source} DIRECTORY)
  file(STRINGS ${ENGINE}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]+)[>\"].*" "\\1" named "${line}")
    # Where the compiler finds it: a quoted name beside the including file first ("beside.h",
    # "../salvage/structure.h"), then under the include folders ("engine/...", and from the
    # repository's root "platform/engine/..."). A header outside the engine has no floor here.
    set(header "")
    if(line MATCHES "\"" AND EXISTS ${dir}/${named})
      get_filename_component(full ${dir}/${named} ABSOLUTE)
      file(RELATIVE_PATH relative ${ENGINE} ${full})
      if(NOT relative MATCHES "^\\.\\./")
        set(header ${relative})
      endif()
    elseif(named MATCHES "^(platform/)?engine/(.+)$")
      set(header ${CMAKE_MATCH_2})
    endif()
    if(header STREQUAL "")
      continue()
    endif()
    floor_of(${header} theirs)
    if(NOT theirs STREQUAL own AND NOT floor_${theirs} LESS floor_${own})
      string(APPEND wrong "\n  ${source} (${own}) includes ${named} (${theirs})")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "includes that run up the engine's floors (base < storage < format < table < check, salvage < runtime < repair):${wrong}")
endif()

if(NOT ROOT)
  return()
endif()
string(REPLACE "," ";" HELD "${HELD}")
string(REPLACE "," ";" REACHING "${REACHING}")
set(outside "")
foreach(folder ${HELD})
  file(GLOB_RECURSE found RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  list(APPEND outside ${found})
endforeach()
foreach(source ${outside})
  if(REACHING AND source IN_LIST REACHING)
    continue()
  endif()
  # Any spelling of an engine header: "engine/x.h", <engine/x.h>, "../platform/engine/x.h".
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*/)?engine/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]*/)?engine/([^>\"]+)[>\"].*" "\\2" header "${line}")
    if(NOT EXISTS ${ENGINE}/include/engine/${header})
      string(APPEND wrong "\n  ${source} includes engine/${header}")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "includes of headers that are the engine's own, not of its face (${ENGINE}/include/engine/):${wrong}")
endif()
