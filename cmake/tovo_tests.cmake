# Most integration cases spend their time waiting (for replies, time-outs,
# silences): scripts/test.sh runs ctest with this many test slots per core,
# an integration case takes one slot and a case that keeps a core busy (every
# unit test, and integration tests marked BUSY) takes a whole core's slots.
set(tovo_test_slots_per_core 2)

# tovo_unit_test(name SOURCES ... LIBS ...)
#   A GoogleTest binary whose cases run as separate CTest tests.
# tovo_isolated_test(name [SLOW] [BUSY] [TIMEOUT s] [TWO_CORES filter] SOURCES ... LIBS ...)
#   The same, but every case runs in a network namespace of its own (see
#   tests/support/network_namespace.h): loopback up and a veth pair with
#   198.51.100.1/24 and 198.51.100.10/24. The case refuses to run when the
#   namespace shows any other interface. SLOW marks cases that take seconds
#   each (label "slow" in place of "integration", and a cost so that ctest -j
#   starts them first). BUSY marks cases that keep a core busy throughout
#   rather than wait. TWO_CORES names cases (a GoogleTest filter) that keep
#   about two cores busy with their backend and simulated peers, and take two
#   cores' slots: all of a 2-core machine; on a larger one no two of them run
#   at once, since two such cases side by side (under the sanitizers) starve
#   each other's backend of the cores their bounds assume. TIMEOUT raises the 180 s limit of
#   each case, for cases that must watch for minutes.
# Every test binary reuses the precompiled header of tests/CMakeLists.txt
# (TOVO_TEST_PCH).
function(tovo_reuse_test_pch name)
  if(TARGET tovo_test_pch)
    target_precompile_headers(${name} REUSE_FROM tovo_test_pch)
  endif()
endfunction()

function(tovo_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  tovo_reuse_test_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 120 PROCESSORS ${tovo_test_slots_per_core})
endfunction()

function(tovo_isolated_test name)
  cmake_parse_arguments(T "SLOW;BUSY" "TIMEOUT;TWO_CORES" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  set(slots 1)
  if(T_BUSY)
    set(slots ${tovo_test_slots_per_core})
  endif()
  set(labels integration)
  set(cost 0)
  if(T_SLOW)
    set(labels slow)
    set(cost 100)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tovo_isolated_gtest_main GTest::gtest GTest::gmock)
  tovo_reuse_test_pch(${name})
  add_dependencies(${name} tovo_dist)
  set(filter "*")
  if(T_TWO_CORES)
    set(filter "-${T_TWO_CORES}")
    math(EXPR two_cores "2 * ${tovo_test_slots_per_core}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_TWO_CORES}"
      PROPERTIES LABELS ${labels} COST ${cost} TIMEOUT ${T_TIMEOUT} PROCESSORS ${two_cores}
      RESOURCE_LOCK two_cores ENVIRONMENT "TOVO_DIST_DIR=${TOVO_DIST_DIR}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    PROPERTIES LABELS ${labels} COST ${cost} TIMEOUT ${T_TIMEOUT} PROCESSORS ${slots}
    ENVIRONMENT "TOVO_DIST_DIR=${TOVO_DIST_DIR}")
endfunction()
