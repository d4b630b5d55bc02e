# Each folder is one layer, and a library sees the headers of its own folder and of the
# libraries it links, nothing else: an include that points the wrong way fails to
# compile instead of waiting for a review.
#
# A folder's include root is a folder in the build tree holding one link, to that source
# folder alone: <build>/iroots/app/pages/app/pages -> <source>/app/pages. Includes keep
# their spelling ("app/pages/PageContext.h"), and a library that links another library
# inherits that library's roots, as with any PUBLIC include directory.
#   hushwarden_include_root(hw_pages)                       the calling CMakeLists.txt's folder
#   hushwarden_include_root(hw_x FOLDERS platform/codesign) these folders
function(hushwarden_include_root target)
  cmake_parse_arguments(ARG "" "" "FOLDERS" ${ARGN})
  if(NOT ARG_FOLDERS)
    file(RELATIVE_PATH ARG_FOLDERS ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  foreach(folder IN LISTS ARG_FOLDERS)
    set(root ${CMAKE_BINARY_DIR}/iroots/${folder})
    set(link ${root}/${folder})
    if(NOT IS_SYMLINK ${link})
      get_filename_component(parent ${link} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
  endforeach()
endfunction()
