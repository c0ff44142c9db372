# tolva_add_test(<name> SOURCES <files>... [LIBS <libraries>...])
#   A GoogleTest executable registered with CTest. Tests see the generated BPF fixture packages
#   through KORVANA_FIXTURE_DIR and korvana-bpf/tests/fixtures.hpp, and what every component's
#   tests share (scratch directories, file reading) through test-support/test_support.hpp.

function(tolva_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test-support
                                             ${PROJECT_SOURCE_DIR}/korvana-bpf/tests ${PROJECT_SOURCE_DIR}/tools)
  target_compile_definitions(${name} PRIVATE KORVANA_FIXTURE_DIR="${KORVANA_FIXTURE_DIR}")
  add_dependencies(${name} korvana_fixtures)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
