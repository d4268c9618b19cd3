# Test programs of the layers that run over the emulated tokens, for the folders below tests/ to include.
include_guard(GLOBAL)

# talv_stack_test(<name> [EXCLUDE <regex>] [SIMULATOR_LIBS <libs...>])
# Every *_test.cpp of the calling folder (but those matching EXCLUDE) with the emulated Fat token's host
# helpers, linked with the static helper library and the Fat emulator. The *_stack_test.cpp files run over
# the virtual bus and join only with the simulator, which also brings the emulator's USB side, the bus host
# and SIMULATOR_LIBS.
function(talv_stack_test name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SIMULATOR_LIBS" ${ARGN})
  talv_glob(sources ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  set(libs talvHelper_static sim_fatcard)
  if(ORVESSA_SIMULATOR)
    list(APPEND libs sim_fatcard_usb talv_usbhost ${ARG_SIMULATOR_LIBS})
  else()
    list(FILTER sources EXCLUDE REGEX "_stack_test")
  endif()
  talv_test(${name} SOURCES ${sources} ${PROJECT_SOURCE_DIR}/tests/sim/fatcard/test_host.cpp
            LIBS ${libs} OpenSSL::Crypto)
endfunction()

# talv_dlopen_test(<name> SOURCES <files...> [LIBS <libs...>])
# A program that loads the built helper library with dlopen() (its path in TALV_HELPER_LIBRARY) and serves
# emulated Fat tokens on the virtual bus; it links the emulator, never the library. Simulator builds only.
function(talv_dlopen_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  talv_test(${name} SOURCES ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/sim/fatcard/test_host.cpp
            LIBS ${ARG_LIBS} sim_fatcard sim_fatcard_usb talv_usbhost OpenSSL::Crypto ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE TALV_HELPER_LIBRARY="$<TARGET_FILE:talvHelper>")
  add_dependencies(${name} talvHelper)
endfunction()
