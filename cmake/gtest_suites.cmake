# Registers one CTest test per GoogleTest suite of a test program, run by CTest before the tests
# (a test include file, see vilmep_test_executable in tests/CMakeLists.txt). A suite's tests run
# in one process, one after another: starting a sanitized test program costs more than most of
# its tests, and a failure still names its test in the output. Expects `program` (the test
# program), `directory` (where its tests run) and `timeout` (seconds per suite). A suite name that
# two programs share stops CTest with an error naming both.
#
# The suites named in `split_suites` take minutes: each of their tests is a CTest test of its
# own, named <suite>.<test>, and these start before all others (their COST), so that a run on few
# cores does not end waiting on one long suite.
if(NOT EXISTS "${program}")
  message(FATAL_ERROR "Test program ${program} is missing: build the tests first.")
endif()
execute_process(COMMAND "${program}" --gtest_list_tests WORKING_DIRECTORY "${directory}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${program} failed (${result}):\n${listing}${errors}")
endif()
# Only the suite and test lines matter, and a parameter shown after a test may hold a semicolon.
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# The high cost that starts the split suites' tests first, whatever the earlier runs measured.
set(split_cost 100000)
set(split -1)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    # CTest names a test by its suite alone: two programs may not share a suite name.
    set(owner "vilmep_suite_program_${suite}")
    if(DEFINED "${owner}" AND NOT "${${owner}}" STREQUAL "${program}")
      message(FATAL_ERROR "The suite ${suite} is in two test programs, ${${owner}} and "
        "${program}: rename it in one of them.")
    endif()
    set("${owner}" "${program}")
    list(FIND split_suites "${suite}" split)
    if(split GREATER -1)
      continue()
    endif()
    set(name "${suite}")
    set(filter "${suite}.*")
    set(cost 0)
  elseif(line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)( |$)" AND split GREATER -1)
    set(name "${suite}.${CMAKE_MATCH_1}")
    set(filter "${name}")
    set(cost ${split_cost})
  else()
    continue()
  endif()
  add_test("${name}" "${program}" "--gtest_filter=${filter}")
  # Commands run confined get a home folder of their own per project in the cache folder: the
  # tests' projects keep theirs in the build folder, not in the user's cache.
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${directory}" TIMEOUT ${timeout}
    ENVIRONMENT "XDG_CACHE_HOME=${directory}/cache")
  if(cost)
    set_tests_properties("${name}" PROPERTIES COST ${cost})
  endif()
endforeach()
