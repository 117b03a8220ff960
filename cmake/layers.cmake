# Libraries in layers: each names the libraries below it that it links, and its files may include
# what those reach and nothing else. Serves the components of src/base, the areas of src/vilmep,
# the test support and the tests of each area; the configure step refuses an include that points
# up.
#
# Every file is checked on its own against its own layer, so a header cannot carry an include
# past the check for the files that include it. An include is read in every form the compiler
# accepts (blanks before and after the "#", "%:", include_next, import, comments between) and
# resolved as the compiler does: a quoted path from the including file's folder first, then from
# the include roots. The check then knows the file the compiler opens; it refuses any spelling of
# a file of the project other than its path from the include root ("vilmep/...", "base/...",
# "tests/..."), and any include whose path it cannot read (a macro).

# Where the compiler looks after the including file's folder, and the folders the spellings of the
# project's files start from, most specific first: the generated headers, then src/ for the
# sources, then the top of the tree for the tests.
set(VILMEP_LAYER_ROOTS "${CMAKE_BINARY_DIR}/src/generated" "${CMAKE_BINARY_DIR}/tests/generated"
  "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}")

# vilmep_layer_reach(kind name below...): records what `name` of `kind` reaches (the libraries
# `below` and what they reach) and sets `reach` in the caller to it. Each of `below` must have been
# recorded first.
function(vilmep_layer_reach kind name)
  set(result ${ARGN})
  foreach(below IN LISTS ARGN)
    get_property(known GLOBAL PROPERTY VILMEP_${kind}_REACH_${below} SET)
    if(NOT known)
      message(FATAL_ERROR "${kind} ${name} links ${below}, which is not defined before it")
    endif()
    get_property(below_reach GLOBAL PROPERTY VILMEP_${kind}_REACH_${below})
    list(APPEND result ${below_reach})
  endforeach()
  list(REMOVE_DUPLICATES result)
  set_property(GLOBAL PROPERTY VILMEP_${kind}_REACH_${name} "${result}")
  set(reach ${result} PARENT_SCOPE)
endfunction()

# vilmep_layer_support(name area): the test support files tests/support/<name>.{hpp,cpp} serve
# `area` of src/vilmep and may use it; the others need only src/base.
function(vilmep_layer_support name area)
  set_property(GLOBAL PROPERTY VILMEP_LAYER_SUPPORT_${name} ${area})
endfunction()

# vilmep_layer_unit(out_var path): the part of the project that `path` (a spelling from the
# include root) belongs to: base/<component>, vilmep/<area> (vilmep/foundation for the files at
# the top of src/vilmep), tests/vilmep/<area>, tests/base/<component>, tests/support/<area> or
# tests/support/base, "tests" for the generated paths of the tests, else the path itself.
function(vilmep_layer_unit out_var path)
  if(path MATCHES "^(base|vilmep|tests/vilmep|tests/base)/([^/]+)/")
    set(unit "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
  elseif(path MATCHES "^(vilmep|tests/vilmep)/[^/]+$")
    set(unit "${CMAKE_MATCH_1}/foundation")
  elseif(path MATCHES "^tests/support/([^/.]+)\\.[^/]+$")
    get_property(area GLOBAL PROPERTY VILMEP_LAYER_SUPPORT_${CMAKE_MATCH_1})
    if(area)
      set(unit "tests/support/${area}")
    else()
      set(unit "tests/support/base")
    endif()
  elseif(path MATCHES "^tests/[^/]+$")
    set(unit "tests")
  else()
    set(unit "${path}")
  endif()
  set(${out_var} "${unit}" PARENT_SCOPE)
endfunction()

# vilmep_layer_resolve(out_var source quoted path): the spelling from the include root of the file
# that `#include "path"` (`quoted` true) or `#include <path>` in `source` opens, "" for a file
# outside the project. A path of the project that names no file yet (a header generated later)
# stays as it is.
function(vilmep_layer_resolve out_var source quoted path)
  set(found "")
  if(quoted)
    get_filename_component(dir "${source}" DIRECTORY)
    if(EXISTS "${dir}/${path}" AND NOT IS_DIRECTORY "${dir}/${path}")
      set(found "${dir}/${path}")
    endif()
  endif()
  if(NOT found)
    foreach(root IN LISTS VILMEP_LAYER_ROOTS)
      if(EXISTS "${root}/${path}" AND NOT IS_DIRECTORY "${root}/${path}")
        set(found "${root}/${path}")
        break()
      endif()
    endforeach()
  endif()
  if(NOT found)
    # Not there now: a project path is taken as written, anything else is from outside.
    if(path MATCHES "^(vilmep|base|tests|src)/" OR path MATCHES "(^|/)\\.\\.?(/|$)")
      set(${out_var} "${path}" PARENT_SCOPE)
    else()
      set(${out_var} "" PARENT_SCOPE)
    endif()
    return()
  endif()
  cmake_path(NORMAL_PATH found)
  foreach(root IN LISTS VILMEP_LAYER_ROOTS)
    cmake_path(IS_PREFIX root "${found}" NORMALIZE inside)
    if(inside)
      file(RELATIVE_PATH spelled "${root}" "${found}")
      set(${out_var} "${spelled}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_var} "" PARENT_SCOPE)
endfunction()

# vilmep_layer_check(sources what allowed advice): fails the configure step for each include in
# `sources` (files of the layer `what`, e.g. "area ai") that opens a file of the project outside
# `allowed` (units as vilmep_layer_unit names them; "base/*" allows every component of src/base),
# that spells a file of the project other than from the include root, or whose path is not
# written out. Each refusal is one message: the file, the include, the rule and `advice`.
function(vilmep_layer_check sources what allowed advice)
  set(comment "(/\\*[^*\n]*\\*/[ \t]*)*")
  set(directive "[ \t]*${comment}(#|%:)[ \t]*${comment}(include_next|include|import)")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${source}")
    # The folders beside the file that a quoted path from the include root could also name.
    get_filename_component(dir "${source}" DIRECTORY)
    if(NOT DEFINED layer_nested_${dir})
      set(layer_nested_${dir})
      foreach(first IN ITEMS vilmep base tests)
        if(IS_DIRECTORY "${dir}/${first}")
          list(APPEND layer_nested_${dir} ${first})
        endif()
      endforeach()
    endif()
    set(nested ${layer_nested_${dir}})
    file(STRINGS "${source}" lines REGEX "^[ \t]*(/\\*|#|%:)|\\\\$")
    # A directive continued on the next line ("#include \" and the path below) is read whole.
    if(lines MATCHES "\\\\(;|$)")
      file(READ "${source}" text)
      string(REPLACE "\\\n" "" text "${text}")
      string(REPLACE ";" "," text "${text}")
      string(REPLACE "\n" ";" lines "${text}")
    endif()
    # Brackets would hold list items together: they never matter to an include.
    string(REPLACE "[" "(" lines "${lines}")
    string(REPLACE "]" ")" lines "${lines}")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^${directive}(.*)$")
        continue()
      endif()
      set(rest "${CMAKE_MATCH_5}")
      string(STRIP "${line}" line)
      if(rest MATCHES "^[ \t]*${comment}\"([^\"]+)\"")
        set(quoted TRUE)
      elseif(rest MATCHES "^[ \t]*${comment}<([^>]+)>")
        set(quoted FALSE)
      else()
        message(SEND_ERROR "${shown}: the include (${line}) does not write out its path, so the "
          "layer check cannot see what it opens. Write the path in quotes, from the include root.")
        continue()
      endif()
      set(path "${CMAKE_MATCH_2}")
      # The usual spelling, a plain path from the include root, is what the compiler opens unless
      # a quoted path also names a file beside the including one: then it is resolved in full.
      set(spelled "")
      if(NOT path MATCHES "(^|/)\\.\\.?(/|$)|//" AND path MATCHES "^(vilmep|base|tests)/")
        set(spelled "${path}")
        if(quoted AND CMAKE_MATCH_1 IN_LIST nested)
          set(spelled "")
        endif()
      endif()
      if(spelled STREQUAL "" AND NOT quoted)
        # An angled path opens the same file from every folder: resolved once per configure.
        get_property(known GLOBAL PROPERTY VILMEP_LAYER_ANGLED_${path} SET)
        if(known)
          get_property(spelled GLOBAL PROPERTY VILMEP_LAYER_ANGLED_${path})
        else()
          vilmep_layer_resolve(spelled "${source}" FALSE "${path}")
          set_property(GLOBAL PROPERTY VILMEP_LAYER_ANGLED_${path} "${spelled}")
        endif()
      elseif(spelled STREQUAL "")
        vilmep_layer_resolve(spelled "${source}" TRUE "${path}")
      endif()
      if(spelled STREQUAL "")
        continue()
      endif()
      if(NOT spelled STREQUAL path OR spelled MATCHES "^src/")
        message(SEND_ERROR "${shown}: the include (${line}) names a file of the project other "
          "than by its path from the include root (\"${spelled}\"), which the layer check reads. "
          "Write it as #include \"${spelled}\" (src/ and tests/ paths start at vilmep/, base/ or "
          "tests/).")
        continue()
      endif()
      if(layer_allowed_${spelled})
        continue()
      endif()
      vilmep_layer_unit(unit "${spelled}")
      if(unit IN_LIST allowed OR (unit MATCHES "^base/" AND "base/*" IN_LIST allowed))
        set(layer_allowed_${spelled} TRUE)
        continue()
      endif()
      message(SEND_ERROR "${shown}: ${what} includes ${unit} (${line}): ${advice}")
    endforeach()
  endforeach()
endfunction()

# vilmep_layer_area_units(out_var area): what a file of `area` of src/vilmep may include: every
# component of src/base, the area and what it reaches.
function(vilmep_layer_area_units out_var area)
  get_property(reach GLOBAL PROPERTY VILMEP_AREA_REACH_${area})
  set(units "base/*")
  foreach(name IN ITEMS ${area} ${reach})
    list(APPEND units "vilmep/${name}")
  endforeach()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# vilmep_layer_test_units(out_var area): what a test of `area` (and the support and programs
# that link the area) may include: the area's own units, the tests' generated paths, the support
# of src/base, and the support and test helpers of the area and of the areas it reaches. An empty
# `area` is the tests of src/base: src/base and its support.
function(vilmep_layer_test_units out_var area)
  set(units "base/*" "tests" "tests/support/base")
  if(area)
    vilmep_layer_area_units(area_units ${area})
    get_property(reach GLOBAL PROPERTY VILMEP_AREA_REACH_${area})
    list(APPEND units ${area_units})
    foreach(name IN ITEMS ${area} ${reach})
      list(APPEND units "tests/vilmep/${name}" "tests/support/${name}")
    endforeach()
  endif()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()
