# Configures and builds, in BUILD, what cmake --install takes from a build for real keys (no simulator, no tests,
# only the target talv_installed), then checks its install layout with check_install.cmake. Compiler, launcher,
# linker flags and warnings as errors come from the build that runs the test (C_COMPILER, CXX_COMPILER,
# LAUNCHER, LINKER_FLAGS, WERROR); SOURCE, JOBS. No optimisation and no sanitizers: only the files and what
# they carry count.
set(launcher "")
if(LAUNCHER)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_FLAGS=-O0
          -DCMAKE_CXX_FLAGS=-O0 -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${launcher}
          "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}"
          -DORVESSA_SIMULATOR=OFF -DTALV_TESTS=OFF -DTALV_WERROR=${WERROR}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the build for real keys in ${BUILD} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target talv_installed --parallel ${JOBS}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building the installed targets without the simulator in ${BUILD} failed")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
