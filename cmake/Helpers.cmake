# rb_library(NAME DEPS ...): a static library of every .cc in the calling folder.
# rb_test(NAME DEPS ...): one gtest binary of every *_test.cc in the calling folder.
#
# A library compiles as a unity build: its files are joined in batches, so the
# headers they share (the JSON and fmt headers above all) are read once a batch
# rather than once a file. A file that cannot join its library's batches sets
# SKIP_UNITY_BUILD_INCLUSION and says why. The libraries and executables share
# one precompiled header of the standard, JSON and fmt headers (rb_pch); test
# binaries share one that adds gtest (rb_test_pch). Test binaries compile in
# batches too.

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
  rb_unity(${name})
  rb_use_pch(${name})
endfunction()

function(rb_unity target)
  if(RB_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${RB_UNITY_BATCH_SIZE})
    # In a batch every file but the first reads as an included one, and g++
    # then takes a class whose member has a file-local type for a header's
    # class seen by many files. Each such class lives in one file here.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# ccache reuses a compile that reads a precompiled header only when told the
# header's macros and time stamps may be trusted; without this it compiles
# every such file again. A launcher other than ccache is left as it is.
function(rb_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# g++ 12 does not know the standard headers read from a precompiled header
# for system headers, so its false bounds reports on std::string's inlined
# copies (which it keeps quiet about in system headers) reach our files.
function(rb_pch_warnings target)
  target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
    -Wno-stringop-overread)
endfunction()

# The shared precompiled header: the external headers nearly every file of the
# program reads. Built once with the libraries' own options (warnings, unity,
# sanitizers), so every target that reuses it passes g++'s check of the header.
function(rb_shared_pch)
  if(NOT RB_PCH)
    return()
  endif()
  add_library(rb_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cc)
  target_link_libraries(rb_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(rb_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <system_error> <thread> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
  # g++ refuses a header built under other macros than its user's: the
  # libraries read GLib's -pthread (which defines _REENTRANT) and fmt's
  # definitions, so every user of the header takes both.
  target_compile_options(rb_pch PRIVATE -pthread)
  rb_warnings(rb_pch)
  rb_unity(rb_pch)
  rb_pch_launcher(rb_pch)
  rb_pch_warnings(rb_pch)
endfunction()

# A target of the program that reads the shared precompiled header.
function(rb_use_pch target)
  if(RB_PCH)
    target_precompile_headers(${target} REUSE_FROM rb_pch)
    target_compile_options(${target} PRIVATE -pthread)
    target_compile_definitions(${target} PRIVATE
      $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
    rb_pch_launcher(${target})
    rb_pch_warnings(${target})
  endif()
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
  rb_unity(${name})
  if(RB_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM rb_test_pch)
    rb_pch_launcher(${name})
    rb_pch_warnings(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# rb_regex_sources(FILE ...): test files of the calling folder that use
# std::regex. Under -fsanitize g++ 12 reports, inside libstdc++'s own regex
# code and yet in these files, that moving a state of the regex automaton reads
# the state's std::function uninitialized: the move reads that function only
# for a state made to hold one, and the states it reports are made without
# one. Only these files go without the report; they compile outside the
# batches.
function(rb_regex_sources)
  if(RB_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
  endif()
endfunction()
