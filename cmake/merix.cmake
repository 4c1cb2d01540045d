# Shared helpers for the package CMakeLists files.
#
#   merix_library(<target> SOURCES a.cpp b.cpp DEPS other_target Some::Lib)
#   merix_executable(<target> SOURCES main.cpp DEPS ...)
#   merix_test(<target> SOURCES x_test.cpp DEPS ... [LABELS integration tsan])
#
# Every target sees the source root (and the generated-code root) as include
# directories, so headers are included by their path in the tree:
#   #include "kit/gerr/error.h"

find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

function(merix_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

function(merix_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# Tests without a label are unit tests. "integration" tests need real parts
# (SSH hosts, servers). Both run in the plain and the ASan+UBSan builds; "tsan"
# tests also run under ThreadSanitizer (target tsan_tests builds just those).
# COST puts long tests at the head of a parallel run, so they do not start
# last and stretch it.
function(merix_test target)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  if("tsan" IN_LIST labels)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${target})
  endif()
  # Test properties cannot carry lists through test discovery, so the labels
  # travel as one word ("unit-tsan"); `ctest -L` matches by regex, so -L unit
  # and -L tsan both select it.
  string(JOIN "-" label ${labels})
  set(cost 0)
  if("integration" IN_LIST labels)
    set(cost 100)  # mostly waiting on hosts and servers: start them early
  endif()
  if(ARG_COST)
    set(cost ${ARG_COST})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${label}" COST ${cost} ENVIRONMENT "MERIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
