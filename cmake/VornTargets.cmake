# vorn_library(NAME <target> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [EXCLUDE <files...>])
#   One library per directory: sources are src/*.cc (and src/**/*.cc), headers under include/.
#   Without sources yet, the target is an interface library so dependants can already link it.
# vorn_tests(<library> [DEPS <targets...>])
#   Every tests/*_test.cc becomes its own executable, discovered by ctest; tests/support/*.cc
#   is a support library linked into each.
function(vorn_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

function(vorn_tests library)
  if(NOT VORN_BUILD_TESTS)
    return()
  endif()
  # ONE_SHARD_RUN: every test runs a second time with its endpoints on one shard.
  cmake_parse_arguments(ARG "ONE_SHARD_RUN" "" "DEPS" ${ARGN})
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cc)
  set(support_target "")
  if(support)
    set(support_target ${library}_test_support)
    add_library(${support_target} STATIC ${support})
    target_include_directories(${support_target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${support_target} PUBLIC ${library} ${ARG_DEPS} GTest::gtest)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(target ${library}_${test_name})
    add_executable(${target} ${test_source})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                 ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PRIVATE ${library} ${support_target} ${ARG_DEPS}
                                            GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(ARG_ONE_SHARD_RUN)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_PREFIX "one_shard."
                           PROPERTIES TIMEOUT 600 ENVIRONMENT "VORN_TEST_SHARDS=1"
                           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
  endforeach()
endfunction()

# vorn_fuzz_target(<name> <source> DEPS <targets...>)
#   A libFuzzer executable <name>, built only with VORN_FUZZ (clang; see scripts/fuzz).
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
