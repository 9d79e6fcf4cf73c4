# Helpers that keep each area's CMakeLists short.
#   qf_library(<name> SOURCES ... [DEPS ...])        builds the static library quillfence_<name>
#   qf_test(<name> LABEL <area> SOURCES ... [DEPS ...]) builds a GoogleTest binary run through CTest
#   qf_bench(<name> [QT_MAIN] SOURCES ... [DEPS ...])  builds a Google Benchmark binary (QT_MAIN: with
#                                                      the shared main() that starts a Qt event loop)

function(qf_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillfence_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  # The environment the tests need is set by tests/support itself (offscreen platform, sanitizer
  # options), so a test binary behaves the same under ctest and when run by hand.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABEL}")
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

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt, in name order.
function(qf_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# One static library, quillfence_<name>; every library joins the probe's link line.
function(qf_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quillfence_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quillfence_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(quillfence_${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY QF_LIBRARIES quillfence_${name})
endfunction()
