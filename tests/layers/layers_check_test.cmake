# The layer check itself (cmake/layers.cmake): configures a copy of the tree in which each case
# below adds one upward include, in every spelling the compiler accepts and in every folder that is
# compiled, and expects the configure step to fail with one whole refusal for each case and no
# other.
#
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> [-DGENERATOR=Ninja] -P layers_check_test.cmake

foreach(required SOURCE_DIR WORK_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "layers_check_test.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT GENERATOR)
  set(GENERATOR "Ninja")
endif()

set(tree "${WORK_DIR}/tree")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${tree}")
file(COPY "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/cmake" "${SOURCE_DIR}/src"
  DESTINATION "${tree}")
file(COPY "${SOURCE_DIR}/tests" DESTINATION "${tree}" PATTERN "node_modules" EXCLUDE)

# The headers the cases reach for: one of the top area, one of a component that text does not
# link, one among the top area's test helpers.
set(app_header "vilmep/app/layer_probe.hpp")
file(WRITE "${tree}/src/${app_header}" "#pragma once\n")
file(WRITE "${tree}/src/base/json/layer_probe.hpp" "#pragma once\n")
file(WRITE "${tree}/tests/vilmep/app/layer_probe.hpp" "#pragma once\n")

set(area_advice "that area is not below this one. Move what both need below both, or pass it in; \
the layers are in src/CMakeLists.txt and src/vilmep/README.md.")
set(base_advice "a component includes only the components its library links (its list in \
src/CMakeLists.txt, where a component below it may be added) and nothing of src/vilmep or the \
tests.")
set(test_advice "that is above what this test links. Move the test to the area it tests, or what \
it needs below it; the test support files that use an area are named in tests/CMakeLists.txt \
(CORE_SUPPORT).")
set(spelling "names a file of the project other than by its path from the include root")
set(unreadable "does not write out its path, so the layer check cannot see what it opens. Write \
the path in quotes, from the include root.")

# The cases: a file (added, or appended to when it exists), the text it gets, the line the
# refusal shows, and the rest of the refusal after "<file>: ".
set(cases)
function(layer_case file text line expected)
  list(LENGTH cases index)
  set(case_${index}_file "${file}" PARENT_SCOPE)
  set(case_${index}_text "${text}" PARENT_SCOPE)
  set(case_${index}_line "${line}" PARENT_SCOPE)
  set(case_${index}_expected "${expected}" PARENT_SCOPE)
  list(APPEND cases ${index})
  set(cases ${cases} PARENT_SCOPE)
endfunction()

set(up "#include \"${app_header}\"")
layer_case(src/vilmep/session/layer_probe_plain.cpp "${up}\n" "${up}"
  "area session includes vilmep/app (${up}): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_parent.cpp "#include \"../app/layer_probe.hpp\"\n"
  "#include \"../app/layer_probe.hpp\"" "the include (LINE) ${spelling}")
layer_case(src/vilmep/session/layer_probe_parent.hpp "#include \"../app/layer_probe.hpp\"\n"
  "#include \"../app/layer_probe.hpp\"" "the include (LINE) ${spelling}")
layer_case(tests/vilmep/session/layer_probe_parent_test.cpp
  "#include \"../../../src/vilmep/app/layer_probe.hpp\"\n"
  "#include \"../../../src/vilmep/app/layer_probe.hpp\"" "the include (LINE) ${spelling}")
layer_case(src/vilmep/session/layer_probe_angled.cpp "#include <${app_header}>\n"
  "#include <${app_header}>" "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_spaced.cpp "#  include \"${app_header}\"\n"
  "#  include \"${app_header}\"" "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_indented.hpp "  ${up}\n" "${up}"
  "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_tabs.cpp "\t#\tinclude\t\"${app_header}\"\n"
  "#\tinclude\t\"${app_header}\"" "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_digraph.cpp "%:include \"${app_header}\"\n"
  "%:include \"${app_header}\"" "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_next.cpp "#include_next <${app_header}>\n"
  "#include_next <${app_header}>" "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_comment.cpp
  "/* first */ # /* then */ include \"${app_header}\"\n"
  "/* first */ # /* then */ include \"${app_header}\""
  "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_continued.cpp "#include \\\n\"${app_header}\"\n"
  "#include \"${app_header}\"" "area session includes vilmep/app (LINE): ${area_advice}")
layer_case(src/vilmep/session/layer_probe_dots.cpp
  "#include \"vilmep/session/../app/layer_probe.hpp\"\n"
  "#include \"vilmep/session/../app/layer_probe.hpp\"" "the include (LINE) ${spelling}")
layer_case(tests/vilmep/session/layer_probe_src_test.cpp "#include \"src/${app_header}\"\n"
  "#include \"src/${app_header}\"" "the include (LINE) ${spelling}")
layer_case(src/vilmep/session/layer_probe_macro.cpp
  "#define LAYER_PROBE \"${app_header}\"\n#include LAYER_PROBE\n"
  "#include LAYER_PROBE" "the include (LINE) ${unreadable}")
layer_case(src/base/text/layer_probe_cycle.cpp "#include \"../json/layer_probe.hpp\"\n"
  "#include \"../json/layer_probe.hpp\"" "the include (LINE) ${spelling}")
layer_case(src/base/text/layer_probe_unlinked.hpp "#include \"base/json/layer_probe.hpp\"\n"
  "#include \"base/json/layer_probe.hpp\""
  "component text includes base/json (LINE): ${base_advice}")
layer_case(src/base/text/layer_probe_system.cpp "#include \"../../${app_header}\"\n"
  "#include \"../../${app_header}\"" "the include (LINE) ${spelling}")
layer_case(src/base/text/layer_probe_foundation.cpp "#include \"vilmep/enums.hpp\"\n"
  "#include \"vilmep/enums.hpp\""
  "component text includes vilmep/foundation (LINE): ${base_advice}")
# Session reaching the top area through a header of src/base: the header is refused.
layer_case(src/base/aio/layer_probe_bridge.hpp "${up}\n" "${up}"
  "component aio includes vilmep/app (LINE): ${base_advice}")
file(WRITE "${tree}/src/vilmep/session/layer_probe_bridged.cpp"
  "#include \"base/aio/layer_probe_bridge.hpp\"\n")
layer_case(tests/vilmep/session/layer_probe_up_test.cpp "${up}\n" "${up}"
  "a test of session includes vilmep/app (LINE): ${test_advice}")
layer_case(tests/vilmep/session/layer_probe_helper_test.cpp
  "#include \"tests/vilmep/app/layer_probe.hpp\"\n" "#include \"tests/vilmep/app/layer_probe.hpp\""
  "a test of session includes tests/vilmep/app (LINE): ${test_advice}")
layer_case(tests/vilmep/layer_probe_test.cpp "#include \"vilmep/session/state.hpp\"\n"
  "#include \"vilmep/session/state.hpp\""
  "a test of foundation includes vilmep/session (LINE): ${test_advice}")
layer_case(tests/support/layer_probe.hpp "#include \"vilmep/session/state.hpp\"\n"
  "#include \"vilmep/session/state.hpp\""
  "a test of src/base includes vilmep/session (LINE): ${test_advice}")
layer_case(tests/support/session_fixture.hpp "${up}\n" "${up}"
  "a test of session includes vilmep/app (LINE): ${test_advice}")
layer_case(tests/support/layer_probe_test.cpp "#include \"vilmep/ai/llm.hpp\"\n"
  "#include \"vilmep/ai/llm.hpp\"" "a test of session includes vilmep/ai (LINE): ${test_advice}")
layer_case(tests/programs/tui_demo.cpp "#include \"vilmep/session/state.hpp\"\n"
  "#include \"vilmep/session/state.hpp\""
  "a test of foundation includes vilmep/session (LINE): ${test_advice}")
layer_case(tests/base/json/layer_probe_test.cpp "#include \"tests/support/session_fixture.hpp\"\n"
  "#include \"tests/support/session_fixture.hpp\""
  "a test of src/base includes tests/support/session (LINE): ${test_advice}")
layer_case(src/main.cpp "#include \"tests/vilmep/app/layer_probe.hpp\"\n"
  "#include \"tests/vilmep/app/layer_probe.hpp\""
  "the program includes tests/vilmep/app (LINE): ${area_advice}")

foreach(index IN LISTS cases)
  file(APPEND "${tree}/${case_${index}_file}" "${case_${index}_text}")
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${tree}" -B "${tree}/build" -G "${GENERATOR}"
  -DVILMEP_BENCH=OFF RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(result EQUAL 0)
  message(FATAL_ERROR "The configure step took every upward include:\n${output}")
endif()

# CMake wraps and indents a message: compared with blanks run together.
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${errors}")
set(missing 0)
foreach(index IN LISTS cases)
  string(REPLACE "LINE" "${case_${index}_line}" expected "${case_${index}_expected}")
  string(REGEX REPLACE "[ \t\r\n]+" " " expected "${case_${index}_file}: ${expected}")
  string(FIND "${flat}" "${expected}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "No refusal for ${case_${index}_file}; expected:\n  ${expected}")
    math(EXPR missing "${missing} + 1")
  endif()
endforeach()
string(REGEX MATCHALL "CMake Error" refusals "${errors}")
list(LENGTH refusals refused)
list(LENGTH cases expected_count)
if(missing GREATER 0 OR NOT refused EQUAL expected_count)
  message(FATAL_ERROR "${refused} refusals for ${expected_count} cases; the output:\n${errors}")
endif()
message(STATUS "${expected_count} upward includes, each refused with one whole message")
