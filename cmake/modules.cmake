# bb_module(<name> DIRS <dirs...> DEPS <targets...>)
#
# Defines the static library bb_<name> from every .cc file directly in <dirs>.
# Headers are included by their path from the repository root
# ("brisvane_bench/core/json.h"), so the include root is the source root.
function(bb_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    # A module without sources yet still links: give it an empty unit.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(bb_${name} STATIC ${sources})
  target_include_directories(bb_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(bb_${name} PUBLIC ${ARG_DEPS})
  if(name STREQUAL "core")
    target_precompile_headers(bb_core PUBLIC
      <nlohmann/json.hpp> <string> <string_view> <vector> <map> <optional>
      <memory> <functional> <filesystem> <stdexcept>)
  else()
    target_precompile_headers(bb_${name} REUSE_FROM bb_core)
  endif()
endfunction()

# bb_test(<name> DEPS <targets...>)
#
# Defines the GoogleTest executable bb_<name>_tests from tests/<name>/*.cc.
function(bb_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(bb_${name}_tests ${sources})
  target_link_libraries(bb_${name}_tests PRIVATE ${ARG_DEPS} bb_testsupport GTest::gtest_main GTest::gmock)
  target_precompile_headers(bb_${name}_tests REUSE_FROM bb_core)
  gtest_discover_tests(bb_${name}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "BB_SOURCE_DIR=${CMAKE_SOURCE_DIR};BB_BINARY_DIR=${CMAKE_BINARY_DIR};BB_SHARED_DIR=${BRISVANE_SHARED_DIR}")
endfunction()
