# Run by ctest (through the include file qf_discover_test_suites() writes), not by a configure: lists the
# GoogleTest suites of one test binary and adds one CTest test per suite, which runs that suite's cases
# in one process with --gtest_filter=<Suite>.*. The list is kept beside the include file and made anew
# only when the binary (or this script) is newer than it.
#
# Set by the include file:
#   qf_suites_binary       the test binary
#   qf_suites_list_file    where the generated add_test() lines are kept
#   qf_suites_label        the area label every suite gets
#   qf_suites_environment  ENVIRONMENT entries for every suite (a list; may be empty)
#   qf_suites_args         extra arguments after the filter (a list; may be empty)
#   qf_suites_settings_file  the include file itself (the list is made anew when it changes)
#   qf_suites_costs_file   tests/test_costs.txt: the seconds a suite takes, so a first run starts the long
#                          ones first (later runs use ctest's own measured costs)
#   qf_suites_today_below  the suites the costs file gives fewer seconds than this, or none, run a second
#                          time at today's date, together, as <binary>@today (label "today")

if(NOT EXISTS "${qf_suites_binary}")
  # The same answer gtest_discover_tests gives: a test that fails and names the missing binary.
  get_filename_component(qf_suites_name "${qf_suites_binary}" NAME)
  add_test("${qf_suites_name}_NOT_BUILT" "${qf_suites_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${qf_suites_list_file}"
    OR "${qf_suites_binary}" IS_NEWER_THAN "${qf_suites_list_file}"
    OR "${qf_suites_settings_file}" IS_NEWER_THAN "${qf_suites_list_file}"
    OR "${qf_suites_costs_file}" IS_NEWER_THAN "${qf_suites_list_file}"
    OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${qf_suites_list_file}")
  # Listing a sanitized binary on a busy machine can take seconds: a generous limit.
  execute_process(COMMAND "${qf_suites_binary}" --gtest_list_tests
    TIMEOUT 60
    OUTPUT_VARIABLE qf_suites_output
    ERROR_VARIABLE qf_suites_error
    RESULT_VARIABLE qf_suites_result)
  if(NOT qf_suites_result EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${qf_suites_binary} failed (${qf_suites_result}):\n"
      "${qf_suites_output}\n${qf_suites_error}")
  endif()

  # Suite lines start at the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), case lines
  # are indented. List separators and brackets in the comments of parameterised cases are of no use here.
  string(REGEX REPLACE "[][;\\\\]" "_" qf_suites_output "${qf_suites_output}")
  string(REPLACE "\n" ";" qf_suites_lines "${qf_suites_output}")
  set(qf_suites_names "")
  set(qf_suites_current "")
  foreach(qf_suites_line IN LISTS qf_suites_lines)
    if(qf_suites_line MATCHES "^([^ #.][^ .]*)\\.")
      set(qf_suites_current "${CMAKE_MATCH_1}")
      if(qf_suites_current MATCHES "^DISABLED_")
        set(qf_suites_current "")
      else()
        list(APPEND qf_suites_names "${qf_suites_current}")
        set(qf_suites_cases_${qf_suites_current} 0)
      endif()
    elseif(NOT qf_suites_current STREQUAL "" AND qf_suites_line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      math(EXPR qf_suites_cases_${qf_suites_current} "${qf_suites_cases_${qf_suites_current}} + 1")
    endif()
  endforeach()

  file(STRINGS "${qf_suites_costs_file}" qf_suites_cost_lines REGEX "^[0-9]+ [^ ]+$")
  foreach(qf_suites_line IN LISTS qf_suites_cost_lines)
    string(REGEX MATCH "^([0-9]+) (.+)$" qf_suites_match "${qf_suites_line}")
    set("qf_suites_cost_${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
  endforeach()

  set(qf_suites_script "# Generated from `${qf_suites_binary} --gtest_list_tests`. Do not edit.\n")
  set(qf_suites_today "")
  foreach(qf_suites_suite IN LISTS qf_suites_names)
    set(qf_suites_command "[==[${qf_suites_binary}]==] [==[--gtest_filter=${qf_suites_suite}.*]==]")
    foreach(qf_suites_arg IN LISTS qf_suites_args)
      string(APPEND qf_suites_command " [==[${qf_suites_arg}]==]")
    endforeach()
    # A suite runs all its cases in turn: each case keeps the five minutes a test gets on its own, up to
    # fifteen for the whole suite, so a hung case still ends the run in good time.
    math(EXPR qf_suites_timeout "240 + 60 * ${qf_suites_cases_${qf_suites_suite}}")
    if(qf_suites_timeout GREATER 900)
      set(qf_suites_timeout 900)
    endif()
    string(APPEND qf_suites_script
      "add_test([==[${qf_suites_suite}]==] ${qf_suites_command})\n"
      "set_tests_properties([==[${qf_suites_suite}]==] PROPERTIES LABELS [==[${qf_suites_label}]==]"
      " TIMEOUT ${qf_suites_timeout}")
    if(DEFINED "qf_suites_cost_${qf_suites_suite}")
      string(APPEND qf_suites_script " COST ${qf_suites_cost_${qf_suites_suite}}")
    endif()
    if(NOT qf_suites_environment STREQUAL "")
      string(APPEND qf_suites_script " ENVIRONMENT [==[${qf_suites_environment}]==]")
    endif()
    string(APPEND qf_suites_script ")\n")
    if(NOT DEFINED "qf_suites_cost_${qf_suites_suite}"
        OR qf_suites_cost_${qf_suites_suite} LESS qf_suites_today_below)
      list(APPEND qf_suites_today "${qf_suites_suite}.*")
    endif()
  endforeach()
  # Every test runs with the wall clock shifted ahead (the dev test preset's preload), where a date of the
  # coming year that the code takes as past goes unseen: the short suites run once more on the machine's own
  # clock, together in one process of the binary (starting a sanitized binary costs more than most of them
  # take), as <binary>@today. A test's own environment is set over ctest's, so that run is unshifted
  # whatever the preset or the caller asks. Each of its suites takes under qf_suites_today_below seconds
  # by the costs file (or is new): three times that each and five minutes bound it, and its cost is a
  # second a suite.
  if(qf_suites_today)
    get_filename_component(qf_suites_today_name "${qf_suites_binary}" NAME)
    list(JOIN qf_suites_today ":" qf_suites_today_filter)
    list(LENGTH qf_suites_today qf_suites_today_count)
    math(EXPR qf_suites_today_timeout "300 + 3 * ${qf_suites_today_below} * ${qf_suites_today_count}")
    set(qf_suites_today_environment ${qf_suites_environment} QF_TEST_WALL_CLOCK_AHEAD_DAYS=0)
    string(APPEND qf_suites_script
      "add_test([==[${qf_suites_today_name}@today]==] [==[${qf_suites_binary}]==]"
      " [==[--gtest_filter=${qf_suites_today_filter}]==]")
    foreach(qf_suites_arg IN LISTS qf_suites_args)
      string(APPEND qf_suites_script " [==[${qf_suites_arg}]==]")
    endforeach()
    string(APPEND qf_suites_script ")\n"
      "set_tests_properties([==[${qf_suites_today_name}@today]==] PROPERTIES"
      " LABELS [==[${qf_suites_label};today]==] TIMEOUT ${qf_suites_today_timeout} COST ${qf_suites_today_count}"
      " ENVIRONMENT [==[${qf_suites_today_environment}]==])\n")
  endif()
  file(WRITE "${qf_suites_list_file}" "${qf_suites_script}")
endif()

include("${qf_suites_list_file}")
