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
# 32 keeps nearly every target in one batch (a larger batch costs little more to compile than a small
# one, since most of its time goes to the headers it shares), so file-local names must be unique
# across all files of a library or test target.
set(QF_UNITY_BATCH_SIZE 32 CACHE STRING "Most source files per unity batch")

# Precompiled headers (QF_PRECOMPILE_HEADERS, on by default with clang): after unity batches, much of
# the compile time of a batch still went to parsing Qt, QCoro, nlohmann/json and GoogleTest once per
# batch. Two headers are precompiled once per build and every library or test target reuses one of
# them: one with the standard library, Qt Core, QCoro and nlohmann/json for the libraries, one that
# adds Qt Widgets and GoogleTest for the tests. A reused header is only valid when the target compiles
# with the same code generation options (sanitizers, position-independent code, language standard,
# threads) and defines no macro differently from the header's build; other definitions, warnings and
# the debug level may differ. clang refuses a header that does not match, so a mismatch fails the
# build instead of going unnoticed. The headers come first in every file of the target: a source must
# not define macros that change them. Off for g++, where the mapped header cost as much as it saved.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(qf_pch_default ON)
else()
  set(qf_pch_default OFF)
endif()
option(QF_PRECOMPILE_HEADERS "Precompile the Qt, QCoro, nlohmann/json and GoogleTest headers once" ${qf_pch_default})
# ccache caches the objects of a target that uses a precompiled header only when told that the macros
# and time macros it cannot see through the header do not matter, and the header carries no build time.
if(QF_PRECOMPILE_HEADERS AND QF_CCACHE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${QF_CCACHE})
  endforeach()
endif()
set(QF_LIBRARY_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <optional> <set> <stdexcept>
  <string> <string_view> <utility> <variant> <vector>
  <QByteArray> <QDateTime> <QDir> <QFile> <QList> <QObject> <QPointer> <QRegularExpression> <QString>
  <QStringList> <QTimer> <QUrl>
  <QCoroTask> <QCoroFuture> <QCoroTimer>
  <nlohmann/json.hpp>)
set(QF_TEST_PCH_HEADERS ${QF_LIBRARY_PCH_HEADERS}
  <QCoreApplication> <QTemporaryDir> <QApplication> <QImage> <QLabel> <QPainter> <QPushButton> <QWidget>
  <gtest/gtest.h>)

# Creates the target <host> that compiles the precompiled header <headers> with the options of <deps>.
function(qf_precompiled_header_host host headers deps)
  set(source ${PROJECT_BINARY_DIR}/${host}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated: the target that compiles the precompiled header ${host}.\n")
  add_library(${host} OBJECT ${source})
  set_target_properties(${host} PROPERTIES AUTOMOC OFF)
  target_link_libraries(${host} PRIVATE ${deps})
  target_precompile_headers(${host} PRIVATE ${headers})
  # The libraries found through pkg-config (GLib, GStreamer, libsecret) add -D_REENTRANT and -pthread,
  # which the C library's headers test: the header and every user of it have both, so that they match.
  target_compile_definitions(${host} PRIVATE _REENTRANT)
  target_compile_options(${host} PRIVATE -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${host} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# Makes <target> reuse the library (KIND library) or test (KIND test) precompiled header.
function(qf_reuse_precompiled_header target kind)
  if(NOT QF_PRECOMPILE_HEADERS)
    return()
  endif()
  if(kind STREQUAL "test")
    if(NOT TARGET quillfence_test_pch)
      qf_precompiled_header_host(quillfence_test_pch "${QF_TEST_PCH_HEADERS}" quillfence_test_support)
    endif()
    target_precompile_headers(${target} REUSE_FROM quillfence_test_pch)
  else()
    if(NOT TARGET quillfence_library_pch)
      qf_precompiled_header_host(quillfence_library_pch "${QF_LIBRARY_PCH_HEADERS}"
        "Qt6::Core;QCoro6::Core;nlohmann_json::nlohmann_json")
    endif()
    target_precompile_headers(${target} REUSE_FROM quillfence_library_pch)
  endif()
  target_compile_definitions(${target} PRIVATE _REENTRANT)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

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
  # AUTOMOC compiles the moc output of a target's headers as a translation unit of its own
  # (mocs_compilation.cpp), which parses Qt, QCoro and those headers once more: about a fifth of the
  # compile time of a cold build went there. Compiled as the last member of a batch, where the headers are already parsed, it
  # costs only the moc code. The file only exists once the target's moc step has run, which always
  # comes before its sources are compiled.
  get_target_property(automoc ${target} AUTOMOC)
  if(automoc)
    set(mocs ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp)
    set_source_files_properties(${mocs} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    set(in_batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_mocs_in_batch.cpp)
    file(CONFIGURE OUTPUT ${in_batch} CONTENT "// Generated by qf_unity_build(): the moc output of ${target}.\n#include \"${mocs}\"\n")
    target_sources(${target} PRIVATE ${in_batch})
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
    qf_reuse_precompiled_header(${name} test)
    qf_discover_test_suites(${name} LABEL ${ARG_LABEL})
    return()
  endif()
  add_library(${name} OBJECT ${ARG_SOURCES})
  # PUBLIC: the area binary that links these objects also needs their libraries.
  target_link_libraries(${name} PUBLIC quillfence_test_support ${ARG_DEPS})
  qf_unity_build(${name} "${ARG_NO_UNITY}" "${ARG_UNITY_EXCLUDE}")
  qf_reuse_precompiled_header(${name} test)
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
# The seconds the longest tests take, so that a first run on a fresh machine (no measured costs yet)
# starts them first instead of ending on them; ctest's own measurements take over on later runs.
set(QF_TEST_COSTS_FILE ${PROJECT_SOURCE_DIR}/tests/test_costs.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QF_TEST_COSTS_FILE})
# The suites that take fewer seconds than this by the costs file (or are not in it) run a second time with
# the wall clock unshifted, at today's date, each binary's together (cmake/QuillfenceTestSuiteList.cmake).
set(QF_TEST_TODAY_BELOW_SECONDS 5)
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
set(qf_suites_costs_file [==[${QF_TEST_COSTS_FILE}]==])
set(qf_suites_today_below ${QF_TEST_TODAY_BELOW_SECONDS})
include([==[${QF_TEST_SUITE_LIST_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Gives a test added with add_test() its cost from tests/test_costs.txt, as the suites get theirs.
function(qf_test_cost test)
  file(STRINGS ${QF_TEST_COSTS_FILE} lines REGEX "^[0-9]+ ${test}$")
  if(lines MATCHES "^([0-9]+) ")
    set_tests_properties(${test} PROPERTIES COST ${CMAKE_MATCH_1})
  endif()
endfunction()

function(qf_bench name)
  cmake_parse_arguments(ARG "QT_MAIN" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_QT_MAIN)
    # One compiled copy of the shared main for every benchmark that uses it (its main() is taken
    # from the static library because nothing else defines one).
    if(NOT TARGET quillfence_bench_qt_main)
      add_library(quillfence_bench_qt_main STATIC ${PROJECT_SOURCE_DIR}/bench/support/qt_benchmark_main.cpp)
      set_target_properties(quillfence_bench_qt_main PROPERTIES AUTOMOC OFF)
      target_link_libraries(quillfence_bench_qt_main PUBLIC Qt6::Core benchmark::benchmark)
    endif()
    list(APPEND ARG_DEPS quillfence_bench_qt_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  # A benchmark is one large source that parses much of what a library does: the libraries' header
  # halves its compile.
  qf_reuse_precompiled_header(${name} library)
endfunction()

# One static library, quillfence_<name>; every library joins the probe's link line.
function(qf_library name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS;UNITY_EXCLUDE" ${ARGN})
  add_library(quillfence_${name} STATIC ${ARG_SOURCES})
  qf_unity_build(quillfence_${name} "${ARG_NO_UNITY}" "${ARG_UNITY_EXCLUDE}")
  qf_reuse_precompiled_header(quillfence_${name} library)
  target_include_directories(quillfence_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(quillfence_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QF_LIBRARIES quillfence_${name})
endfunction()
