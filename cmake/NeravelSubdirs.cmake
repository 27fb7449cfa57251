# nv_add_subdirs(): adds every direct subfolder that has a CMakeLists.txt, so that a new
# package or fixture needs no edit of its parent.
function(nv_add_subdirs)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  foreach(d ${entries})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# nv_library(NAME [DEPS ...]): a static library of every .cpp in the folder except tests and
# fuzz targets; *.tests.cmake files in the folder then add its tests.
function(nv_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

macro(nv_include_tests)
  file(GLOB _nv_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.tests.cmake)
  list(SORT _nv_test_files)
  foreach(_f ${_nv_test_files})
    include(${_f})
  endforeach()
endmacro()
