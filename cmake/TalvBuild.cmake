# Build helpers shared by every folder.
#
# libtalvHelper is assembled from components (one per folder: common/runtime, common/crypto, token/driver ...).
# A component is an OBJECT library; the shared library and a static twin for the tests are made from all of
# them at the end. A component lists the names it exports in exports*.txt files beside its sources; the
# shared library's version script is generated from those lists, so nothing else leaks out.

set_property(GLOBAL PROPERTY TALV_HELPER_COMPONENTS "")
set_property(GLOBAL PROPERTY TALV_HELPER_EXPORT_FILES "")

# talv_glob(<out_var> [RECURSE] [DIRECTORIES] <patterns...>)
# The files of the source tree that match the patterns (file(GLOB) or, with RECURSE, file(GLOB_RECURSE), both
# with CONFIGURE_DEPENDS; DIRECTORIES lists folders too), and never what a build made: nothing below this
# configuration's build folder, below a CMakeFiles folder or below another build (a folder holding
# CMakeCache.txt) made inside the sources. A pattern whose folder lies inside such a build stops the
# configuration with the build's name: what that build wrote there cannot be told from the sources.
function(talv_glob out_var)
  cmake_parse_arguments(ARG "RECURSE;DIRECTORIES" "" "" ${ARGN})
  set(mode GLOB)
  if(ARG_RECURSE)
    set(mode GLOB_RECURSE)
  endif()
  set(directories false)
  if(ARG_DIRECTORIES)
    set(directories true)
  endif()
  set(kept "")
  foreach(pattern ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(base "${pattern}" DIRECTORY)
    file(${mode} found CONFIGURE_DEPENDS LIST_DIRECTORIES ${directories} "${pattern}")
    foreach(path ${found})
      if(path MATCHES "/CMakeFiles(/|$)")
        continue()
      endif()
      if(NOT PROJECT_BINARY_DIR STREQUAL PROJECT_SOURCE_DIR)
        cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_this_build)
        if(in_this_build)
          continue()
        endif()
      endif()
      # The nearest build below the project's folder that holds the path, if any.
      set(folder "${path}")
      set(build "")
      while(NOT folder STREQUAL PROJECT_SOURCE_DIR)
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${folder}" NORMALIZE in_the_sources)
        if(NOT in_the_sources)
          break()
        endif()
        if(EXISTS "${folder}/CMakeCache.txt")
          set(build "${folder}")
          break()
        endif()
        get_filename_component(folder "${folder}" DIRECTORY)
      endwhile()
      if(build STREQUAL "")
        list(APPEND kept "${path}")
        continue()
      endif()
      cmake_path(IS_PREFIX build "${base}" NORMALIZE over_the_sources)
      if(over_the_sources)
        message(FATAL_ERROR "${build} holds a build (it has a CMakeCache.txt) made inside the sources of ${base}: "
                "what it wrote there cannot be told from the sources, and would be compiled into the kit. "
                "Remove what that build made there (in a git checkout, git clean -dxn -- ${build} lists what git "
                "does not track, and -dxf in place of -dxn removes it), and build in a folder named build* at the "
                "top of the source tree or outside it.")
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${kept}" PARENT_SCOPE)
endfunction()

# talv_component(<name> [LIBS <libs...>])
# Sources: every *.cpp and *.c below the calling folder, tests excluded. Include root: the project root.
function(talv_component name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  talv_glob(sources RECURSE ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(talv_${name} OBJECT ${sources})
  target_include_directories(talv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(talv_${name} PRIVATE TALV_BUILDING_HELPER=1)
  if(ARG_LIBS)
    target_link_libraries(talv_${name} PUBLIC ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TALV_HELPER_COMPONENTS talv_${name})
  talv_glob(export_files ${CMAKE_CURRENT_SOURCE_DIR}/exports*.txt)
  set_property(GLOBAL APPEND PROPERTY TALV_HELPER_EXPORT_FILES ${export_files})
endfunction()

# Reads export lists (one name a line, '#' starts a comment) into out_var.
function(talv_read_exports out_var)
  set(names "")
  foreach(f ${ARGN})
    # A changed list changes the version script: configure again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} lines)
    foreach(line ${lines})
      string(REGEX REPLACE "#.*$" "" line "${line}")
      string(STRIP "${line}" line)
      if(NOT line STREQUAL "")
        list(APPEND names ${line})
      endif()
    endforeach()
  endforeach()
  list(SORT names)
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# talv_apply_exports(<target> <export files...>)
# Gives a shared library a version script made from its export lists, so that exactly those names are
# global, and adds a test that compares its dynamic symbols with the lists.
function(talv_apply_exports target)
  talv_read_exports(names ${ARGN})
  set(expected ${PROJECT_BINARY_DIR}/${target}.exports)
  set(script ${PROJECT_BINARY_DIR}/${target}.map)
  list(JOIN names "\n" names_text)
  file(WRITE ${expected} "${names_text}\n")
  if(names)
    set(map_text "")
    foreach(n ${names})
      string(APPEND map_text "    ${n};\n")
    endforeach()
    file(WRITE ${script} "{\n  global:\n${map_text}  local:\n    *;\n};\n")
  else()
    file(WRITE ${script} "{\n  local:\n    *;\n};\n")
  endif()
  target_link_options(${target} PRIVATE "-Wl,--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  if(TALV_TESTS)
    add_test(NAME symbols.${target}
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exports.sh $<TARGET_FILE:${target}> ${expected})
  endif()
endfunction()

# Makes libtalvHelper.so and talvHelper_static from every component registered so far.
function(talv_finish_helper_library)
  get_property(components GLOBAL PROPERTY TALV_HELPER_COMPONENTS)
  get_property(export_files GLOBAL PROPERTY TALV_HELPER_EXPORT_FILES)
  if(NOT components)
    return()
  endif()
  add_library(talvHelper SHARED)
  set_target_properties(talvHelper PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  target_link_libraries(talvHelper PRIVATE ${components})
  # Never unloaded: the idle inhibitor's request thread may still wait on a bus that does not answer.
  target_link_options(talvHelper PRIVATE "-Wl,--no-undefined" "-Wl,-z,nodelete")
  talv_apply_exports(talvHelper ${export_files})

  add_library(talvHelper_static STATIC)
  target_link_libraries(talvHelper_static PUBLIC ${components})
endfunction()

# Settings every test program shares (and the precompiled header with them).
function(talv_test_settings name)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # Every test program compiles with POSIX thread support, as GLib's compile flags ask for it: a precompiled
  # header serves only programs that agree with it on that.
  target_compile_options(${name} PRIVATE -pthread)
  target_compile_definitions(${name} PRIVATE
    TALV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TALV_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# With TALV_PCH (CI) the test programs share one precompiled header of GoogleTest, GoogleMock and the standard
# headers most tests include, compiled once in talv_test_pch: parsing GoogleMock is a large part of compiling
# a test file. Off by default: compiler caches do not store precompiled headers.
function(talv_test_pch name)
  if(NOT TARGET talv_test_pch)
    # A program, not a library: the header must be compiled as position-independent executable code, as the
    # test programs are.
    set(stub ${PROJECT_BINARY_DIR}/talv_test_pch.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// The precompiled header of the tests is built with this file.\nint main() { return 0; }\n")
    endif()
    add_executable(talv_test_pch ${stub})
    talv_test_settings(talv_test_pch)
    target_link_libraries(talv_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    target_precompile_headers(talv_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem>
      <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <vector>)
  endif()
  target_precompile_headers(${name} REUSE_FROM talv_test_pch)
endfunction()

# talv_test(<name> SOURCES <files...> [LIBS <libs...>] [TIMEOUT <seconds>])
# One GoogleTest binary; its cases are discovered into ctest, each with the time limit (300 s unless given). A case
# named HELPER_* is no test of its own: another case of the program runs it in a fresh process
# (--gtest_filter=Suite.HELPER_...), so ctest never lists it.
function(talv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  talv_test_settings(${name})
  # Each test program gets a runtime folder of its own (tests/support/private_runtime_folder.cpp).
  if(NOT TARGET talv_test_runtime_folder)
    add_library(talv_test_runtime_folder OBJECT ${PROJECT_SOURCE_DIR}/tests/support/private_runtime_folder.cpp)
  endif()
  target_link_libraries(${name} PRIVATE talv_test_runtime_folder ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  if(TALV_PCH)
    talv_test_pch(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*.HELPER_*" PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# talv_bench(<name> SOURCES <files...> [LIBS <libs...>]): a Google Benchmark program under bench/.
function(talv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# talv_fuzzer(<name> SOURCES <files...> [LIBS <libs...>]): a libFuzzer target under fuzz/ (clang only).
# Seeds, when present, live in fuzz/<area>/corpus/<name>/.
function(talv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzzers)
  add_dependencies(fuzzers ${name})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    file(WRITE ${PROJECT_BINARY_DIR}/fuzzers/${name}.corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  endif()
endfunction()

# talv_add_subfolders(): adds every direct subfolder of the calling folder that has a CMakeLists.txt.
function(talv_add_subfolders)
  talv_glob(children DIRECTORIES ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
