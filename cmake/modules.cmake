# Adds every module folder below the current one that has a CMakeLists.txt, so that
# a new module needs no edit of a shared list. Module CMakeLists never call
# add_subdirectory themselves.
file(GLOB_RECURSE _lumbrel_module_lists CONFIGURE_DEPENDS
     RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
list(SORT _lumbrel_module_lists)
foreach(_list IN LISTS _lumbrel_module_lists)
  get_filename_component(_dir "${_list}" DIRECTORY)
  if(NOT _dir MATCHES "(^|/)(ui|node_modules|testdata)(/|$)")
    add_subdirectory("${_dir}")
  endif()
endforeach()
