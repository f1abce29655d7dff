# Helpers shared by every CMakeLists.txt of the tree.

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
macro(zuvex_add_subdirs)
  file(GLOB _zuvex_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zuvex_children)
  foreach(_child IN LISTS _zuvex_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# zuvex_module(NAME [DEPS targets...])
# One core module = one static library zuvex_NAME made of the .cpp files of its folder.
# Platform files carry a suffix; only the POSIX side (_posix.cpp) is built here.
# Headers are included from src/core: #include "security/errors.h".
function(zuvex_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX "_win\\.cpp$")
  if(_src)
    add_library(zuvex_${name} STATIC ${_src})
    target_include_directories(zuvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/core)
    target_link_libraries(zuvex_${name} PUBLIC ${M_DEPS} Threads::Threads)
  else()
    add_library(zuvex_${name} INTERFACE)
    target_include_directories(zuvex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src/core)
    target_link_libraries(zuvex_${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(ZUVEX_FUZZ)
    # The clang fuzz build compiles only what its fuzz targets link.
    set_target_properties(zuvex_${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZUVEX_CORE_MODULES zuvex_${name})
endfunction()

# zuvex_test(NAME [SOURCES files...] [LIBS targets...] [FIXTURES peers...] [LABELS l...] [TIMEOUT s] [RUN_SERIAL])
# One test executable (GoogleTest) = one CTest entry. Without SOURCES, every .cpp of the folder.
# FIXTURES names peers declared with zuvex_peer(); CTest starts them before and stops them after.
function(zuvex_test name)
  cmake_parse_arguments(T "RUN_SERIAL;NO_MAIN" "TIMEOUT" "SOURCES;LIBS;FIXTURES;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ZUVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZUVEX_TEST_RUN_DIR=${ZUVEX_TEST_RUN_DIR}")
  if(T_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# zuvex_peer(NAME)
# A real server (or proxy) under testservers/NAME with executable scripts `start` and `stop`.
# `start` must return once the peer accepts connections on loopback and exit non-zero when it
# cannot start (a peer that fails to start is a test failure, never a silent skip).
function(zuvex_peer name)
  set(_dir ${PROJECT_SOURCE_DIR}/testservers/${name})
  set(_env "ZUVEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZUVEX_TEST_RUN_DIR=${ZUVEX_TEST_RUN_DIR}")
  add_test(NAME peer_${name}_start COMMAND ${_dir}/start)
  add_test(NAME peer_${name}_stop COMMAND ${_dir}/stop)
  set_tests_properties(peer_${name}_start PROPERTIES FIXTURES_SETUP ${name} TIMEOUT 300 ENVIRONMENT "${_env}"
    FIXTURES_REQUIRED test_accounts)
  set_tests_properties(peer_${name}_stop PROPERTIES FIXTURES_CLEANUP ${name} TIMEOUT 60 ENVIRONMENT "${_env}")
endfunction()
