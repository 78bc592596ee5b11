# rb_library(NAME DEPS ...): a static library of every .cc in the calling folder.
# rb_test(NAME DEPS ...): one gtest binary of every *_test.cc in the calling folder.

function(rb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(RB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(RB_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

function(rb_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  rb_warnings(${name})
endfunction()

function(rb_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} rb_test_support GTest::gtest GTest::gtest_main
    GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    RB_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RB_RUNTIME_DIR="${RB_RUNTIME_DIR}"
    RB_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  rb_warnings(${name})
  if(RB_SANITIZE)
    # g++ 12's flow analysis under -fsanitize reports std::regex's internal
    # std::function copies as maybe uninitialized; the tests use std::regex.
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
