# Libraries in layers: each names the libraries below it that it links, and its sources may
# include what those reach and nothing else. Serves the components of src/base, the areas of
# src/vilmep and the tests of each area; the configure step refuses an include that points up.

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

# vilmep_refuse_includes(sources pattern self allowed advice): fails the configure step for each
# line of `sources` that matches `pattern` (a regular expression whose second group names what is
# included) and names neither `self` nor one of `allowed`, with the file, the line and `advice`.
function(vilmep_refuse_includes sources pattern self allowed advice)
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "${pattern}")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "${pattern}" match "${line}")
      set(used "${CMAKE_MATCH_2}")
      if(NOT used STREQUAL self AND NOT used IN_LIST allowed)
        file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${source}")
        message(SEND_ERROR "${shown}: ${self} includes ${used} (${line}): ${advice}")
      endif()
    endforeach()
  endforeach()
endfunction()
