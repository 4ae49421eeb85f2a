#!/usr/bin/env bash
# The whole test suite: the C++ unit tests, then the Python tests against the
# installed package. Both are built in the tree scripts/install.sh's build left
# (only the tests and the test probe are compiled then, not the core again).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

BUILD="$(build_dir)"
CMAKE_BIN="$(cmake_bin_dir)"

step "Building the C++ tests and the test probe in $BUILD"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  "$CMAKE_BIN/cmake" -S . -B "$BUILD" -DVELMORA_BUILD_TESTS=ON >/dev/null
else
  echo "(no build from scripts/install.sh to reuse: configuring a new one)"
  "$CMAKE_BIN/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=ON \
    -DCMAKE_MAKE_PROGRAM="$("$PY" -c 'import ninja; print(ninja.BIN_DIR)')/ninja" \
    -DPython_EXECUTABLE="$("$PY" -c 'import sys; print(sys.executable)')" >/dev/null
fi
"$CMAKE_BIN/cmake" --build "$BUILD" --target velmora_cpp_tests _tokprobe

step "C++ unit tests"
"$CMAKE_BIN/ctest" --test-dir "$BUILD" --output-on-failure

step "Python tests"
export VELMORA_TEST_MODULES="$PWD/$BUILD/test-modules"
"$PY" -m pytest -q tests
