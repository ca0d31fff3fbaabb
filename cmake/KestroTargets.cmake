# kestro_library(<subsystem> DEPS <targets...>)
# One static library per directory under src/, built from every .cpp file in it.
set(KESTRO_SOURCE_UNITY_BATCH 8 CACHE STRING "Library sources per unity translation unit (0: no unity build)")
function(kestro_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(kestro_${name} STATIC ${sources})
    target_include_directories(kestro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestro_${name} PUBLIC ${ARG_DEPS})
    kestro_use_pch(kestro_${name} kestro_pch_library)
    if(KESTRO_SOURCE_UNITY_BATCH GREATER 0)
      set_target_properties(kestro_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRO_SOURCE_UNITY_BATCH})
      # A unity file includes the sources, so GCC takes their coroutine frames, which hold types of
      # the sources' anonymous namespaces, for types of a header.
      target_compile_options(kestro_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    add_library(kestro_${name} INTERFACE)
    target_include_directories(kestro_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestro_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kestro_test(<dir> DEPS <targets...> [RESOURCE_LOCK <name>] [OWN_CALLS])
# One test program per directory under tests/, built from every .cpp file in it. With
# RESOURCE_LOCK, no test of the program runs at the same time as any other test holding that lock.
# With OWN_CALLS, the program links none of the shared test helpers: they bring the platform
# layer, whose definitions of system calls would stand in for the C library's own.
function(kestro_test dir)
  cmake_parse_arguments(ARG "OWN_CALLS" "RESOURCE_LOCK" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target test_${dir})
  add_executable(${target} ${sources})
  kestro_test_build_settings(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  if(NOT ARG_OWN_CALLS)
    target_link_libraries(${target} PRIVATE kestro_testsupport)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(properties
    # One variable per property: a ';'-separated ENVIRONMENT list would be split into separate
    # property arguments by the discovery script, and every variable after the first would be lost.
    ENVIRONMENT "KESTRO_BINARY=$<TARGET_FILE:kestrohttpd>"
    ENVIRONMENT_MODIFICATION "KESTRO_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
    LABELS ${dir}
    # Only a hang should meet this limit: the tests keep their own, and some (many PHP
    # profile starts one after the other) take minutes on a loaded machine.
    TIMEOUT 600)
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Listing the tests of a sanitized program can take well over the default 5 s on a busy machine.
  # Tests with the loopback mirror origins each listen on a port of their own, but they run one at
  # a time: side by side on two cores, the service installation among them misses its start limit.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-*MirrorOrigin*"
    PROPERTIES ${properties})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "*MirrorOrigin*"
    PROPERTIES ${properties} RESOURCE_LOCK mirror_origins)
  add_dependencies(${target} kestrohttpd)
endfunction()

# Test programs are compiled at the tests' own optimisation level (the code under test keeps the
# build's), from precompiled standard, Boost and GoogleTest headers, and in unity batches: most of a
# test file's compile time goes to the headers it shares with its neighbours.
set(KESTRO_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unity translation unit (0: no unity build)")
function(kestro_test_build_settings target)
  target_compile_options(${target} PRIVATE ${kestro_test_options})
  kestro_use_pch(${target} kestro_pch_test)
  if(KESTRO_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRO_TEST_UNITY_BATCH})
  endif()
endfunction()
