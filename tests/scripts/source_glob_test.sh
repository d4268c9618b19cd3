#!/usr/bin/env bash
# The build's source globs take only the sources: a build made inside the source tree (its CMakeFiles, what its
# rules generated), this configuration's own build folder and CMake's folders are left out, and a build made
# over the very folder a glob reads stops the configuration with that build's name. Checked on a small project
# of a temporary folder that uses the build helpers.
# Usage: source_glob_test.sh CMAKE-HELPERS-DIR
set -uo pipefail
helpers=$1
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src/lib/sub" "$src/lib/CMakeFiles/3.25.1/CompilerIdCXX" "$src/lib/sub/stray/common/config"
mkdir -p "$src/lib/sub/stray/CMakeFiles"
touch "$src/lib/a.cpp" "$src/lib/sub/b.cpp" "$src/lib/CMakeFiles/3.25.1/CompilerIdCXX/CMakeCXXCompilerId.cpp"
touch "$src/lib/sub/stray/CMakeCache.txt" "$src/lib/sub/stray/common/config/config_blob.cpp"
touch "$src/lib/sub/stray/talv_test_pch.cpp"
cat > "$src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(globbed NONE)
include($helpers/TalvBuild.cmake)
talv_glob(found RECURSE \${CMAKE_CURRENT_SOURCE_DIR}/lib/*.cpp)
talv_glob(top \${CMAKE_CURRENT_SOURCE_DIR}/lib/sub/*.cpp)
list(TRANSFORM found REPLACE "^\${CMAKE_CURRENT_SOURCE_DIR}/" "")
list(TRANSFORM top REPLACE "^\${CMAKE_CURRENT_SOURCE_DIR}/" "")
message(STATUS "found: \${found}; top: \${top}")
CMAKE
# build folder (relative to the project) | a build made over lib/ (yes/no) | exit status | what the output says
while IFS='|' read -r build over want expected; do
  rm -rf "${src:?}/$build" "$src/lib/CMakeCache.txt"
  [ "$over" = yes ] && touch "$src/lib/CMakeCache.txt"
  cmake -S "$src" -B "$src/$build" > "$work/out" 2>&1
  status=$?
  # CMake wraps its messages: compared as one line.
  if [ "$status" -ne "$want" ] || ! tr -s '\n ' '  ' < "$work/out" | grep -qF -- "$expected"; then
    echo "build in $build, a build over lib/: $over: exit status $status (want $want), output (want '$expected'):" >&2
    cat "$work/out" >&2
    failed=1
  fi
  rm -rf "${src:?}/$build"
done <<'CASES'
build-x|no|0|found: lib/a.cpp;lib/sub/b.cpp; top: lib/sub/b.cpp
lib/sub/built|no|0|found: lib/a.cpp;lib/sub/b.cpp; top: lib/sub/b.cpp
build-x|yes|1|lib holds a build (it has a CMakeCache.txt) made inside the sources of
CASES
exit "$failed"
