# The layers of the library as build targets, so that a layer that reaches up does not build.
#
#   Contracts/Ostrix        base        (pugixml, uriparser, libuuid, threads)
#   Contracts/KavraSupport  support     on base (sd-bus)
#   Platform                platform    on base (asio, Avahi)
#   Source/*                source      on base, support and platform
#
# Every layer is an object library whose one include directory is its own staging root,
# build/include/<layer>/, holding a symbolic link per folder of the layer (Ostrix ->
# Contracts/Ostrix, Advertising -> Source/Advertising, ...). A layer sees its own root and those
# of the layers it sits on, so `#include "Platform/..."` from the support layer finds no file.
# Every layer but the top one also links as a shared library of its own objects and those of the
# layers below it with --no-undefined, so a call into a layer above is an undefined symbol; the
# top layer is checked the same way by libkavra.so itself.

set(KAVRA_STAGE ${CMAKE_BINARY_DIR}/include)
set(KAVRA_LAYERS)

# Links link_name -> target in the staging root `root`, after dropping the links of an earlier
# configure run (a folder that was removed or renamed must not stay visible).
function(kavra_stage root)
  set(stage ${KAVRA_STAGE}/${root})
  file(MAKE_DIRECTORY ${stage})
  file(GLOB stale LIST_DIRECTORIES true ${stage}/*)
  if(stale)
    file(REMOVE ${stale})  # removes the links themselves, never what they point at
  endif()
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last} 2)
    math(EXPR j "${i} + 1")
    file(CREATE_LINK ${ARGV${j}} ${stage}/${ARGV${i}} SYMBOLIC)
  endforeach()
endfunction()

# kavra_layer(<name> DIRS <include-name>=<folder>... [FOLDERS_OF <folder>] [ON <layer>...]
#             [DEPS <library>...])
# FOLDERS_OF gives the layer every folder under <folder>, one include name each, found again at
# every build so that a new folder joins the layer without an edit here.
function(kavra_layer name)
  cmake_parse_arguments(L "" "FOLDERS_OF" "DIRS;ON;DEPS" ${ARGN})
  set(links)
  set(folders)
  foreach(pair IN LISTS L_DIRS)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 link)
    list(GET pair 1 folder)
    list(APPEND links ${link} ${CMAKE_SOURCE_DIR}/${folder})
    list(APPEND folders ${CMAKE_SOURCE_DIR}/${folder})
  endforeach()
  if(L_FOLDERS_OF)
    file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_FOLDERS_OF}/*)
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY ${entry})
        get_filename_component(link ${entry} NAME)
        list(APPEND links ${link} ${entry})
        list(APPEND folders ${entry})
      endif()
    endforeach()
  endif()
  kavra_stage(${name} ${links})

  set(sources)
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(kavra_${name} OBJECT ${sources})
  target_compile_options(kavra_${name} PRIVATE ${KAVRA_WARNINGS})
  # Only what KAVRA_EXPORT marks leaves libkavra.so (cmake/PublicHeaders.cmake).
  set_target_properties(kavra_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(kavra_${name} PUBLIC $<BUILD_INTERFACE:${KAVRA_STAGE}/${name}>)
  set(below)
  foreach(layer IN LISTS L_ON)
    target_link_libraries(kavra_${name} PUBLIC kavra_${layer})
    get_property(under GLOBAL PROPERTY KAVRA_BELOW_${layer})
    list(APPEND below ${layer} ${under})
  endforeach()
  list(REMOVE_DUPLICATES below)
  target_link_libraries(kavra_${name} PUBLIC ${L_DEPS})
  set_property(GLOBAL PROPERTY KAVRA_BELOW_${name} ${below})
  set_property(GLOBAL APPEND PROPERTY KAVRA_LAYERS ${name})
endfunction()

# The objects of the layers below `name`, for a target that links `name` itself (whose own
# objects come with it).
function(kavra_objects_below name out)
  get_property(below GLOBAL PROPERTY KAVRA_BELOW_${name})
  set(objects)
  foreach(layer IN LISTS below)
    list(APPEND objects $<TARGET_OBJECTS:kavra_${layer}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# Under the sanitizers and the fuzzer's coverage a shared library leaves the runtime's symbols to
# the program that loads it, so --no-undefined holds in the plain build only.
if(KAVRA_SANITIZE OR KAVRA_FUZZ OR KAVRA_TSAN)
  set(KAVRA_NO_UNDEFINED)
else()
  set(KAVRA_NO_UNDEFINED -Wl,--no-undefined)
endif()

# kavra_layer_link_check(<name>): the shared library that proves layer <name> calls nothing above it.
function(kavra_layer_link_check name)
  kavra_objects_below(${name} objects)
  add_library(kavra_${name}_linked SHARED ${objects})
  target_link_libraries(kavra_${name}_linked PRIVATE kavra_${name})
  target_link_options(kavra_${name}_linked PRIVATE ${KAVRA_NO_UNDEFINED})
  set_target_properties(kavra_${name}_linked PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
endfunction()
