# Helpers that keep each area's CMakeLists short.
#   qf_area_library(<area> SOURCES ... [DEPS ...])   builds the static library quillfence_<area>
#   qf_test(<name> LABEL <area> SOURCES ... [DEPS ...]) builds a GoogleTest binary run through CTest
#   qf_bench(<name> SOURCES ... [DEPS ...])            builds a Google Benchmark binary

function(qf_area_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quillfence_${area} STATIC ${ARG_SOURCES})
  target_include_directories(quillfence_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(quillfence_${area} PUBLIC ${ARG_DEPS})
endfunction()

function(qf_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quillfence_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABEL}"
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0;QF_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

function(qf_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
