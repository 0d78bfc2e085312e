# The heavy header-only libraries (the JSON library, Beast and Asio, GoogleTest, cpp-httplib)
# are parsed once per build into a precompiled header instead of once per source file. Four
# headers, one per kind of target; every target reuses the one of its kind, so a source file
# compiles on its own, as written, with nothing shared between files but these headers.
option(TARN_PRECOMPILED_HEADERS "Parse the heavy header-only libraries once per build" ON)
option(TARN_FAST_DEBUG_INFO "Optimised builds keep types and line tables but no variable location lists" ON)
if(TARN_FAST_DEBUG_INFO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Tracking where each variable lives through optimised code is a third of a file's compile
  # time here (the JSON library's initialiser lists); a backtrace, a breakpoint and the types
  # stay. Debug builds do not track variables anyway.
  add_compile_options($<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-fno-var-tracking>)
  # The sanitizer build is there for its reports, whose stacks need functions and lines only;
  # line tables instead of full debug information halve its size on disk.
  if(TARN_SANITIZE)
    add_compile_options(-g1)
  endif()
  # gold links the test programs in a fraction of the default linker's time.
  add_link_options(-fuse-ld=gold)
endif()
# A precompiled header fits only files compiled with the same predefined macros; the toolkit's
# and the keyring's pkg-config flags carry -pthread (_REENTRANT), so every file gets it.
add_compile_options(-pthread)

set(tarn_pch_common <algorithm> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string>
    <string_view> <thread> <vector> <nlohmann/json.hpp>)
set(tarn_pch_http <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

function(tarn_pch_holder name)
  cmake_parse_arguments(H "" "" "HEADERS;LIBS" ${ARGN})
  add_library(${name} STATIC "${CMAKE_SOURCE_DIR}/cmake/pch_holder.cpp")
  # The same warning options as every target: -Wpedantic changes what the compiler predefines.
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${H_LIBS} tarn_warnings)
  target_precompile_headers(${name} PRIVATE ${tarn_pch_common} ${H_HEADERS})
endfunction()

# Every C++ target defined under `dir` and its subfolders.
function(tarn_targets_under dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarn_targets_under("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once every target is defined. A target's kind is read from what it links directly:
# the tests (GoogleTest, with or without cpp-httplib), the HTTP code (Boost), the rest.
function(tarn_use_precompiled_headers)
  if(NOT TARN_PRECOMPILED_HEADERS)
    return()
  endif()
  tarn_pch_holder(tarn_pch_plain)
  tarn_pch_holder(tarn_pch_http HEADERS ${tarn_pch_http} LIBS Boost::headers)
  if(TARN_BUILD_TESTS)
    tarn_pch_holder(tarn_pch_tests HEADERS <gtest/gtest.h> LIBS GTest::gtest)
    pkg_check_modules(TARN_PCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    tarn_pch_holder(tarn_pch_tests_httplib HEADERS <gtest/gtest.h> <httplib.h> LIBS GTest::gtest PkgConfig::TARN_PCH_HTTPLIB)
  endif()
  tarn_targets_under("${CMAKE_SOURCE_DIR}" targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR
       target MATCHES "^tarn_pch_")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      set(links "")
    endif()
    set(holder tarn_pch_plain)
    if(links MATCHES "GTest::")
      if(links MATCHES "HTTPLIB")
        set(holder tarn_pch_tests_httplib)
      else()
        set(holder tarn_pch_tests)
      endif()
    elseif(links MATCHES "Boost::headers")
      set(holder tarn_pch_http)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endforeach()
endfunction()
