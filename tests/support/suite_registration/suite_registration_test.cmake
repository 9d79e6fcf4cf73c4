# The suites' registration (cmake/QuillfenceTestSuiteList.cmake) as ctest reads it, over a stand-in test
# binary: one CTest test per suite, and one more, <binary>@today (labelled "today"), that runs in one process
# every suite the costs file gives fewer seconds than the bound (or none), with the suites' environment and
# the wall clock unshifted whatever the caller's environment asks. The stand-in's DatedTest fails only at
# today's date, as code that takes a date of the coming year as past does: its own test passes, the run at
# today's date fails, and so does the run that holds both.
#   cmake -DQF_SUITES_LIST_SCRIPT=<cmake/QuillfenceTestSuiteList.cmake> -DWORK=<scratch folder> -P <this>
cmake_minimum_required(VERSION 3.25)
foreach(required QF_SUITES_LIST_SCRIPT WORK)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# The stand-in lists four suites (one disabled) as GoogleTest does and runs those --gtest_filter names.
file(WRITE "${WORK}/suites" [==[#!/bin/sh
case "$1" in
  --gtest_list_tests)
    printf 'ShortTest.\n  Works\nLongTest.\n  Works\n  AlsoWorks\nDatedTest.\n  ExpiresNextYear\n'
    printf 'DISABLED_OldTest.\n  Works\n' ;;
  *DatedTest.*) [ "$QF_TEST_WALL_CLOCK_AHEAD_DAYS" != 0 ] && [ "$SUITE_SETTING" = kept ] ;;
  *) [ "$SUITE_SETTING" = kept ] ;;
esac
]==])
file(CHMOD "${WORK}/suites" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${WORK}/costs.txt" "# seconds a suite takes\n45 LongTest\n3 DatedTest\n")
file(WRITE "${WORK}/suites_include.cmake" "set(qf_suites_binary [==[${WORK}/suites]==])
set(qf_suites_list_file [==[${WORK}/suites.cmake]==])
set(qf_suites_label storage)
set(qf_suites_environment SUITE_SETTING=kept)
set(qf_suites_args \"\")
set(qf_suites_settings_file [==[${WORK}/suites_include.cmake]==])
set(qf_suites_costs_file [==[${WORK}/costs.txt]==])
set(qf_suites_today_below 10)
include([==[${QF_SUITES_LIST_SCRIPT}]==])
")
file(WRITE "${WORK}/CTestTestfile.cmake" "include([==[${WORK}/suites_include.cmake]==])\n")

function(run_ctest result output)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env QF_TEST_WALL_CLOCK_AHEAD_DAYS=365 ${CMAKE_CTEST_COMMAND} ${ARGN}
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

set(failures "")
# Notes a difference between what was found and what was expected (strings; a list is compared whole).
macro(expect_equal what found expected)
  if(NOT "${found}" STREQUAL "${expected}")
    string(APPEND failures "\n  ${what}: ${found} (expected ${expected})")
  endif()
endmacro()

# The tests and the properties ctest gives them.
run_ctest(code json --show-only=json-v1)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests:\n${json}")
endif()
string(JSON count LENGTH "${json}" tests)
set(seen "")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${json}" tests ${index} name)
  list(APPEND seen "${name}")
  string(MAKE_C_IDENTIFIER "${name}" key)  # ShortTest@today: ShortTest_today
  set(environment_${key} "")
  set(labels_${key} "")
  string(JSON arguments LENGTH "${json}" tests ${index} command)
  math(EXPR last_argument "${arguments} - 1")
  string(JSON command_${key} GET "${json}" tests ${index} command ${last_argument})
  string(JSON properties LENGTH "${json}" tests ${index} properties)
  math(EXPR last_property "${properties} - 1")
  foreach(property RANGE ${last_property})
    string(JSON property_name GET "${json}" tests ${index} properties ${property} name)
    if(property_name STREQUAL "ENVIRONMENT" OR property_name STREQUAL "LABELS")
      string(JSON values GET "${json}" tests ${index} properties ${property} value)
      string(JSON entries LENGTH "${values}")
      math(EXPR last_entry "${entries} - 1")
      foreach(entry RANGE ${last_entry})
        string(JSON value GET "${values}" ${entry})
        string(TOLOWER "${property_name}" field)
        list(APPEND ${field}_${key} "${value}")
      endforeach()
    endif()
  endforeach()
endforeach()
list(SORT seen)
expect_equal("tests" "${seen}" "DatedTest;LongTest;ShortTest;suites@today")
foreach(name ShortTest LongTest DatedTest)
  expect_equal("${name} labels" "${labels_${name}}" "storage")
  expect_equal("${name} environment" "${environment_${name}}" "SUITE_SETTING=kept")
  expect_equal("${name} filter" "${command_${name}}" "--gtest_filter=${name}.*")
endforeach()
expect_equal("suites@today labels" "${labels_suites_today}" "storage;today")
expect_equal("suites@today environment" "${environment_suites_today}"
  "SUITE_SETTING=kept;QF_TEST_WALL_CLOCK_AHEAD_DAYS=0")
expect_equal("suites@today filter" "${command_suites_today}" "--gtest_filter=ShortTest.*:DatedTest.*")

# What the stand-in does under each test, with the caller's clock a year ahead.
foreach(case "^ShortTest$;0" "^LongTest$;0" "^DatedTest$;0" "^suites@today$;8" "today;8" ".;8")
  list(GET case 0 selection)
  list(GET case 1 expected)
  if(selection STREQUAL "today")
    run_ctest(code out -L today)
  else()
    run_ctest(code out -R "${selection}")
  endif()
  if(NOT code EQUAL expected)
    string(APPEND failures "\n  ctest ${selection} exited ${code} (expected ${expected}):\n${out}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the suites' registration:${failures}")
endif()
