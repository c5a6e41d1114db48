# cmake -DFROM=... -DTO=... -P CopySamples.cmake: the sample tables, without what runs leave
# beside them (recovery folders, temporary files, the maker's stamp).
file(GLOB files LIST_DIRECTORIES false "${FROM}/*")
foreach(f ${files})
  get_filename_component(name "${f}" NAME)
  if(NOT name MATCHES "^\\.")
    file(COPY "${f}" DESTINATION "${TO}")
  endif()
endforeach()
