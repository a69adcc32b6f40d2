# tavio_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Builds src/<name>/*.cpp into the static library tavio_<name>, alias tavio::<name>.
# Headers are included as "<name>/<file>.h" from src/.
function(tavio_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tavio_${name} STATIC ${srcs})
  add_library(tavio::${name} ALIAS tavio_${name})
  target_include_directories(tavio_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tavio_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# tavio_test_properties(<test> TIMEOUT <s> LABELS <labels> [ENV <k=v>...] [RESOURCE_LOCK <lock>])
# A registered test's labels and environment, and its CTest time limit: <s>
# times the suite's one factor (TAVIO_TEST_TIMEOUT_SCALE), which also goes into
# its environment, where the waits inside the test read it
# (tests/support/test_limits.h, tests/e2e/harness.mjs).
function(tavio_test_properties test)
  cmake_parse_arguments(P "" "TIMEOUT;RESOURCE_LOCK" "LABELS;ENV" ${ARGN})
  math(EXPR limit "${P_TIMEOUT} * ${TAVIO_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES
    TIMEOUT ${limit}
    LABELS "${P_LABELS}"
    ENVIRONMENT "${P_ENV};TAVIO_TEST_TIMEOUT_SCALE=${TAVIO_TEST_TIMEOUT_SCALE}")
  if(P_RESOURCE_LOCK)
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK "${P_RESOURCE_LOCK}")
  endif()
endfunction()

# tavio_test(<name> LABELS <labels> [TIMEOUT <s>] SOURCES <files> LIBS <targets> [ENV <k=v>...]
#            [WRAP <command and arguments that run the test program>])
# One GoogleTest executable registered as one CTest test with its own HOME and
# XDG folders, so that tests never touch the user's files or each other's.
function(tavio_test name)
  cmake_parse_arguments(T "" "TIMEOUT;WORKDIR" "LABELS;SOURCES;LIBS;ENV;RESOURCE_LOCK;WRAP" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tavio_test_support GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR}/src)
  set(home ${CMAKE_BINARY_DIR}/test-homes/${name})
  if(T_WRAP)
    add_test(NAME ${name} COMMAND ${T_WRAP} $<TARGET_FILE:${name}> --gtest_color=no)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endif()
  tavio_test_properties(${name} TIMEOUT ${T_TIMEOUT} LABELS ${T_LABELS} RESOURCE_LOCK "${T_RESOURCE_LOCK}"
    ENV TAVIO_TEST_HOME=${home} TAVIO_SOURCE_DIR=${CMAKE_SOURCE_DIR} TAVIO_BUILD_DIR=${CMAKE_BINARY_DIR}
        TAVIO_DIST_DIR=${TAVIO_DIST_DIR} ${T_ENV})
endfunction()
