# How the installed programs link our own libraries. A backup starts some
# twenty short-lived processes, and each start paid the loader for every
# shared library: mapping it, applying its relocations and looking up each
# symbol it imports through all the others (two fifths of a start's
# processor time went to symbol lookups alone). So where the libraries'
# test forms are static archives of the same objects (the normal and
# Release builds) the programs link those: one object, its calls between
# modules direct. Two libraries stay shared: the table library (its own
# folder's choice) and seclib, which is loaded when first used
# (compat/seclib/README.md). The sanitizer build links the shared
# libraries, whose test forms there are shared too.
set(kd_static_linked_libraries trvfsp trvcv trvkd trvnp trvndmpcommon trvsvcd trvndmpd trvntds dmn)
if(KD_TEST_LIBRARY_TYPE STREQUAL "STATIC")
  set(KD_STATIC_PROGRAMS_DEFAULT ON)
else()
  set(KD_STATIC_PROGRAMS_DEFAULT OFF)
endif()
option(KD_STATIC_PROGRAMS "Link the installed programs with our libraries' static archives"
  ${KD_STATIC_PROGRAMS_DEFAULT})

# kd_link_programs_statically(<program>...): each of our shared libraries
# that a program links, itself or through a static library of the tree
# (the installation tools' common code, kdtar's archive code), is replaced
# by its static archive (<lib>_static), which brings the archives it
# depends on.
function(kd_static_link_list in out)
  set(result)
  foreach(lib IN LISTS in)
    string(REGEX REPLACE "^\\$<LINK_ONLY:([^>]+)>$" "\\1" only "${lib}")
    if(lib IN_LIST kd_static_linked_libraries)
      list(APPEND result ${lib}_static)
    elseif(NOT only STREQUAL lib AND only IN_LIST kd_static_linked_libraries)
      list(APPEND result "$<LINK_ONLY:${only}_static>")
    else()
      list(APPEND result "${lib}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The libraries a target's property (LINK_LIBRARIES of a program,
# INTERFACE_LINK_LIBRARIES of a static library, whose users inherit them)
# names become their archives, and so on through the tree's static libraries.
function(kd_link_static_through target property)
  get_target_property(libs ${target} ${property})
  if(NOT libs)
    return()
  endif()
  kd_static_link_list("${libs}" libs)
  set_property(TARGET ${target} PROPERTY ${property} "${libs}")
  foreach(lib IN LISTS libs)
    kd_link_static_library_dependencies("${lib}")
  endforeach()
endfunction()

# A static library of the tree, named plainly or inside $<LINK_LIBRARY:…>.
function(kd_link_static_library_dependencies item)
  string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,([^>]+)>$" "\\1" name "${item}")
  if(NOT TARGET ${name} OR name MATCHES "_static$")
    return()
  endif()
  get_target_property(imported ${name} IMPORTED)
  get_target_property(type ${name} TYPE)
  if(imported OR NOT type STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  kd_link_static_through(${name} INTERFACE_LINK_LIBRARIES)
endfunction()

function(kd_link_programs_statically)
  foreach(program IN LISTS ARGN)
    if(TARGET ${program})
      kd_link_static_through(${program} LINK_LIBRARIES)
    endif()
  endforeach()
endfunction()
