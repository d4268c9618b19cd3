# Ways of declaring benchmark programs that several folders below bench/ share; included by those folders.
include_guard(GLOBAL)

# talv_bus_bench(<name> <sources...>): a benchmark of the library over emulated Fat tokens on the virtual bus,
# served by the benchmark process itself (simulator builds only).
function(talv_bus_bench name)
  if(ORVESSA_SIMULATOR)
    talv_bench(${name} SOURCES ${ARGN} ${PROJECT_SOURCE_DIR}/tests/sim/fatcard/test_host.cpp
               LIBS talvHelper_static sim_fatcard_usb talv_usbhost OpenSSL::Crypto)
  endif()
endfunction()

# talv_bench_own_main(<name>): the benchmark brings its own main (bench/crypto/bench_main.cpp, which prints
# the ratio table); the stock one is dropped.
function(talv_bench_own_main name)
  get_target_property(libs ${name} LINK_LIBRARIES)
  list(REMOVE_ITEM libs benchmark::benchmark_main)
  set_property(TARGET ${name} PROPERTY LINK_LIBRARIES ${libs} benchmark::benchmark)
endfunction()
