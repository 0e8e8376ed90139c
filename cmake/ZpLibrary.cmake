# zp_glob_library(NAME <target> [QT] [EXCLUDE <file>...] [LINKS <lib>...])
# A static library from every .cpp/.h of the calling folder (of a _posix/_win32 pair, the
# platform's source). QT runs moc on it (the headset tool's folders); ZP4's folders build
# without Qt's code generators.
function(zp_glob_library)
  cmake_parse_arguments(ARG "QT" "NAME" "EXCLUDE;LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  # A platform service is one header and a _posix or a _win32 source.
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_LINKS})
  if(ARG_QT)
    set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON)
  endif()
endfunction()

# zp_add_areas()
# Each subfolder of the calling folder with a CMakeLists.txt is one area. The headset tool's
# areas (hs_*, demo) need Qt and are left out of a build without it.
macro(zp_add_areas)
  file(GLOB zp_areas LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(f IN LISTS zp_areas)
    get_filename_component(area ${f} DIRECTORY)
    if(NOT BUILD_HEADSET_TOOL AND area MATCHES "^(hs_|demo$)")
      continue()
    endif()
    add_subdirectory(${area})
  endforeach()
endmacro()
