# Helpers that keep each area's CMakeLists short.
#   qf_library(<name> SOURCES ... [DEPS ...] [UNITY_EXCLUDE ...] [NO_UNITY])
#                                                    builds the static library quillfence_<name>
#   qf_test(<name> LABEL <area> SOURCES ... [DEPS ...] [OWN_EXECUTABLE] [UNITY_EXCLUDE ...] [NO_UNITY])
#                                                    GoogleTest sources run through CTest (see below)
#   qf_finalize_tests()                              links one test binary per area; tests/ calls it last
#   qf_discover_test_suites(<target> LABEL <area> [ENVIRONMENT ...] [ARGS ...])
#                                                    one CTest test per GoogleTest suite of a binary
#   qf_bench(<name> [QT_MAIN] SOURCES ... [DEPS ...])  builds a Google Benchmark binary (QT_MAIN: with
#                                                      the shared main() that starts a Qt event loop)

# Unity builds (QF_UNITY_BUILD, on in the dev preset): the sources of each qf_library and qf_test
# target are compiled in batches of up to QF_UNITY_BATCH_SIZE files, each batch one translation unit,
# so the Qt, QCoro, GoogleTest and standard headers are parsed once per batch rather than once per file.
# Files of one batch share their anonymous namespaces and file-level `using` declarations, so two files
# of the same target that both define, say, a file-local `failure()` or `kBinding` no longer compile
# together. When that happens to your target, list the later file after UNITY_EXCLUDE (it is then
# compiled on its own), or give the target NO_UNITY to compile all of its files separately:
#   qf_library(security_account SOURCES a.cpp b.cpp DEPS ... UNITY_EXCLUDE b.cpp)
# Renaming the file-local helper works too. Configure with -DQF_UNITY_BUILD=OFF to check a target
# file by file (every file must still compile on its own: include what you use).
option(QF_UNITY_BUILD "Compile the sources of each library and test target in batches" OFF)
set(QF_UNITY_BATCH_SIZE 8 CACHE STRING "Most source files per unity batch")

function(qf_unity_build target no_unity excluded)
  if(NOT QF_UNITY_BUILD OR no_unity)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QF_UNITY_BATCH_SIZE})
  # GCC warns about anonymous-namespace types used by non-local types only outside the main file, and
  # in a batch every source is outside the main file: the warning would fire for every coroutine that
  # awaits a file-local helper.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(excluded)
    set_source_files_properties(${excluded} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# Every test binary is linked with AddressSanitizer and debug information, so linking dominates a cold
# build when each test file gets a binary of its own. qf_test therefore compiles its sources into an
# object library called <name> (so target_compile_definitions(<name> ...) and add_dependencies(<name>
# ...) keep working) and qf_finalize_tests() links all object libraries of one LABEL into a single
# binary, quillfence_<label>_tests.
#
# CTest runs one test per GoogleTest suite (see qf_discover_test_suites), labelled with its area, so
# `ctest -L storage` and `ctest -R Keychain` work as before. Starting a sanitized area binary costs
# about a second, more than most cases take, so the cases of a suite share one process: the cases of
# a suite must not depend on the order they run in nor leave state behind for the next one. To run a
# single case, run the area binary with --gtest_filter=Suite.Case.
#
# OWN_EXECUTABLE gives a test a binary of its own instead. Use it only for a test that must have a
# process to itself when the binary is run by hand (for instance one that has to pick the D-Bus session
# bus before anything else in the process does).
function(qf_test name)
  cmake_parse_arguments(ARG "OWN_EXECUTABLE;NO_UNITY" "LABEL" "SOURCES;DEPS;UNITY_EXCLUDE" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "qf_test(${name}) needs a LABEL: the area its tests belong to")
  endif()
  get_property(finalized GLOBAL PROPERTY QF_TESTS_FINALIZED)
  if(finalized)
    message(FATAL_ERROR "qf_test(${name}) comes after qf_finalize_tests()")
  endif()
  if(ARG_OWN_EXECUTABLE)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE quillfence_test_support ${ARG_DEPS})
    qf_unity_build(${name} "${ARG_NO_UNITY}" "${ARG_UNITY_EXCLUDE}")
    qf_discover_test_suites(${name} LABEL ${ARG_LABEL})
    return()
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  # PUBLIC: the area binary that links these objects also needs their libraries.
  target_link_libraries(${name} PUBLIC quillfence_test_support ${ARG_DEPS})
  qf_unity_build(${name} "${ARG_NO_UNITY}" "${ARG_UNITY_EXCLUDE}")
  set_property(GLOBAL APPEND PROPERTY QF_TEST_LABELS ${ARG_LABEL})
  set_property(GLOBAL APPEND PROPERTY QF_TESTS_${ARG_LABEL} ${name})
endfunction()

function(qf_finalize_tests)
  set_property(GLOBAL PROPERTY QF_TESTS_FINALIZED TRUE)
  get_property(labels GLOBAL PROPERTY QF_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(parts GLOBAL PROPERTY QF_TESTS_${label})
    set(binary quillfence_${label}_tests)
    add_executable(${binary})
    # No sources of its own, so nothing for moc to scan.
    set_target_properties(${binary} PROPERTIES AUTOMOC OFF)
    # Linking an object library directly puts its objects into the binary.
    target_link_libraries(${binary} PRIVATE ${parts})
    # The environment the tests need is set by tests/support itself (offscreen platform, sanitizer
    # options), so a test binary behaves the same under ctest and when run by hand.
    qf_discover_test_suites(${binary} LABEL ${label})
  endforeach()
endfunction()

# Adds one CTest test per GoogleTest suite of <target>: `<target> --gtest_filter=<Suite>.* ARGS...`,
# named after the suite and labelled <area>. The suites are listed when ctest starts, from the binary
# as built (cmake/QuillfenceTestSuiteList.cmake), so adding a suite needs no configure. ENVIRONMENT
# entries (NAME=value, several allowed) are set for every suite of the binary.
set(QF_TEST_SUITE_LIST_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuillfenceTestSuiteList.cmake)
function(qf_discover_test_suites target)
  cmake_parse_arguments(ARG "" "LABEL" "ENVIRONMENT;ARGS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "qf_discover_test_suites(${target}) needs a LABEL: the area its tests belong to")
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(qf_suites_binary [==[$<TARGET_FILE:${target}>]==])
set(qf_suites_list_file [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(qf_suites_label [==[${ARG_LABEL}]==])
set(qf_suites_environment [==[${ARG_ENVIRONMENT}]==])
set(qf_suites_args [==[${ARG_ARGS}]==])
set(qf_suites_settings_file [==[${include_file}]==])
include([==[${QF_TEST_SUITE_LIST_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

function(qf_bench name)
  cmake_parse_arguments(ARG "QT_MAIN" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_QT_MAIN)
    list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/bench/support/qt_benchmark_main.cpp)
    list(APPEND ARG_DEPS Qt6::Core)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# One static library, quillfence_<name>; every library joins the probe's link line.
function(qf_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS;UNITY_EXCLUDE" ${ARGN})
  add_library(quillfence_${name} STATIC ${ARG_SOURCES})
  qf_unity_build(quillfence_${name} "${ARG_NO_UNITY}" "${ARG_UNITY_EXCLUDE}")
  target_include_directories(quillfence_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(quillfence_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QF_LIBRARIES quillfence_${name})
endfunction()
