# vorn_library(NAME <target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [EXCLUDE <files...>])
#   One static library per directory: sources are src/*.cc (and src/**/*.cc), headers under
#   include/. Without sources it is an interface library, so dependants can already link it.
# vorn_tests(<library> [ONE_SHARD_RUN] [DEPS <targets...>])
#   Every tests/*_test.cc goes into one executable, <library>_tests, whose tests ctest lists
#   by name. tests/support/ becomes <library>_test_support, which the tests of other libraries
#   link through DEPS like any other dependency.
# vorn_fuzz_target(<name> <source> DEPS <targets...>)
#   A libFuzzer executable <name>, built only with VORN_FUZZ (clang; see scripts/fuzz).
#
# Parsing Asio and GoogleTest is a large share of what every translation unit costs, so their
# headers are precompiled once (one header for the libraries that use Asio, one for their tests)
# and every target that links Asio reuses it. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds
# without, which shows a missing #include.

# The headers nearly every Asio user includes; they must not depend on any target's own macros.
set(VORN_ASIO_PCH_HEADERS
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/bind_cancellation_slot.hpp> <boost/asio/bind_executor.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
    <boost/asio/redirect_error.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
    <tl/expected.hpp>
    <chrono> <functional> <map> <memory> <optional> <string> <string_view> <variant> <vector>)

# An empty translation unit that only carries a precompiled header for others to reuse.
function(_vorn_pch_holder target)
  cmake_parse_arguments(ARG "" "" "LINK;HEADERS" ${ARGN})
  set(anchor ${CMAKE_BINARY_DIR}/pch/${target}.cc)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Carries the precompiled header of ${target}.\n")
  add_library(${target} OBJECT ${anchor})
  target_link_libraries(${target} PRIVATE ${ARG_LINK})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()

# Test code is built at -O1: most of its compile time is code generation for coroutines and
# templates, which -O3 makes dearer while the tests gain nothing by it. The libraries under test
# keep the build type's flags. A precompiled header is only reused at the level it was made at.
# At -O1, g++ 12 takes the frames of Asio coroutines for a mismatched new and delete (a false
# positive that its -O3 inlining hides).
set(VORN_TEST_CODE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O1> $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

_vorn_pch_holder(vorn_asio_pch LINK vorn_asio HEADERS ${VORN_ASIO_PCH_HEADERS})
if(VORN_BUILD_TESTS)
  _vorn_pch_holder(vorn_test_pch LINK vorn_asio GTest::gtest
                   HEADERS <gtest/gtest.h> ${VORN_ASIO_PCH_HEADERS} <filesystem> <future> <mutex>
                           <thread>)
  target_compile_options(vorn_test_pch PRIVATE ${VORN_TEST_CODE_OPTIONS})
endif()

# True in `out` when `target` links vorn_asio, directly or through its dependencies.
function(_vorn_links_asio out)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    if(item STREQUAL "vorn_asio")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(item IN_LIST seen OR NOT TARGET ${item})
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(vorn_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
    return()
  endif()
  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _vorn_links_asio(uses_asio ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  if(uses_asio)
    target_precompile_headers(${ARG_NAME} REUSE_FROM vorn_asio_pch)
  endif()
endfunction()

function(vorn_tests library)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  # ONE_SHARD_RUN: every test runs a second time with its endpoints on one shard.
  cmake_parse_arguments(ARG "ONE_SHARD_RUN" "" "DEPS" ${ARGN})
  set(tests_dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set(common ${library} platform_testing GTest::gmock GTest::gtest ${ARG_DEPS})

  # The precompiled header only where Asio is, which is where the compile time goes.
  _vorn_links_asio(uses_asio ${library} ${ARG_DEPS})
  set(support_target ${library}_test_support)
  file(GLOB support CONFIGURE_DEPENDS ${tests_dir}/support/*.cc)
  if(support)
    add_library(${support_target} STATIC ${support})
    target_include_directories(${support_target} PUBLIC ${tests_dir})
    target_link_libraries(${support_target} PUBLIC ${common})
    target_compile_options(${support_target} PRIVATE ${VORN_TEST_CODE_OPTIONS})
    if(uses_asio)
      target_precompile_headers(${support_target} REUSE_FROM vorn_test_pch)
    endif()
  elseif(EXISTS ${tests_dir}/support)
    add_library(${support_target} INTERFACE)
    target_include_directories(${support_target} INTERFACE ${tests_dir})
    target_link_libraries(${support_target} INTERFACE ${common})
  else()
    set(support_target "")
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${tests_dir}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  set(target ${library}_tests)
  add_executable(${target} ${tests})
  # Tests may call the library's internal headers.
  target_include_directories(${target} PRIVATE ${tests_dir} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${support_target} ${common} GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${VORN_TEST_CODE_OPTIONS})
  if(VORN_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/testing/tsan/suppressions.cc)
  endif()
  if(uses_asio)
    target_precompile_headers(${target} REUSE_FROM vorn_test_pch)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 600
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(ARG_ONE_SHARD_RUN)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "one_shard."
                         PROPERTIES TIMEOUT 600 ENVIRONMENT "VORN_TEST_SHARDS=1"
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

function(vorn_fuzz_target name source)
  if(NOT VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  # Like the tests, a target may call the library's internal headers.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # No function-type check: clang 14 cannot emit it for coroutines (see scripts/fuzz).
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined
                                         -fno-sanitize=function -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
