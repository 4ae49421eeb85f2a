#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer (in
# build/sanitize, apart from the normal build), then runs the C++ unit tests,
# the Python test suite and a bounded fuzz session against that build.
#
#   bash scripts/sanitize.sh          # whole suite, then 60 s per fuzz harness
#   bash scripts/sanitize.sh 1800     # the same with 30 minutes per harness
#   SANITIZE_QUICK=1 bash scripts/sanitize.sh 20   # the short pass CI runs
#
# Needs what scripts/install.sh installs; atheris (the fuzzing engine) is
# installed into the current Python from fuzz/requirements.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
PY="$("$PY" -c 'import sys; print(sys.executable)')"
FUZZ_SECONDS="${1:-60}"
QUICK="${SANITIZE_QUICK:-0}"
BUILD=build/sanitize
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
CMAKE_BIN="$(cmake_bin_dir)"

step "Fuzzing engine (fuzz/requirements.txt)"
"$PY" -m pip install -q --disable-pip-version-check -r fuzz/requirements.txt

step "Building with AddressSanitizer and UndefinedBehaviorSanitizer in $BUILD"
# A build type of its own: -O1 compiles faster than the release -O2 and keeps
# reports readable; assertions stay on.
"$CMAKE_BIN/cmake" -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVELMORA_BUILD_TESTS=ON \
  -DCMAKE_MAKE_PROGRAM="$("$PY" -c 'import ninja; print(ninja.BIN_DIR)')/ninja" \
  -DPython_EXECUTABLE="$PY" -DCMAKE_CXX_FLAGS="$SAN -O1 -g1" -DCMAKE_C_FLAGS="$SAN -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN" -DCMAKE_MODULE_LINKER_FLAGS="$SAN" >/dev/null
if [ "$QUICK" = 1 ]; then
  "$CMAKE_BIN/cmake" --build "$BUILD" --target _native _tokprobe
else
  "$CMAKE_BIN/cmake" --build "$BUILD"
fi

# The package as tests import it: the Python sources and the sanitized module;
# the test probe is found through VELMORA_TEST_MODULES.
PKG="$PWD/$BUILD/python"
rm -rf "$PKG"
mkdir -p "$PKG/velmora"
cp -r python/velmora/. "$PKG/velmora/"
find "$BUILD" -maxdepth 1 -name '_native*.so' -exec cp {} "$PKG/velmora/" \;
export VELMORA_TEST_MODULES="$PWD/$BUILD/test-modules"

# The interpreter is not instrumented: the ASan runtime must be loaded first,
# and the C++ runtime with it (ASan looks up the real __cxa_throw when it
# starts). Python keeps memory until exit by design, so leak checks are off; a
# failed allocation raises MemoryError as in a normal build instead of
# aborting; a smaller quarantine of freed memory keeps the peak memory close
# to a normal build's, which some tests bound. Reports go to files: pytest captures the output of a test that
# dies. They are printed when a step fails.
LOGS="$PWD/$BUILD/reports"
rm -rf "$LOGS"
mkdir -p "$LOGS"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=32:log_path=$LOGS/asan:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan:${UBSAN_OPTIONS:-}"
CXX_DRIVER="${CXX:-g++}"
PRELOAD="$("$CXX_DRIVER" -print-file-name=libasan.so) $("$CXX_DRIVER" -print-file-name=libstdc++.so)"
report() {
  local status=$?
  if [ "$status" -ne 0 ] && compgen -G "$LOGS/*" >/dev/null; then
    echo "sanitizer reports ($LOGS):" >&2
    head -n 80 "$LOGS"/* >&2
  fi
  exit "$status"
}
trap report EXIT
sanitized() { env LD_PRELOAD="$PRELOAD" PYTHONPATH="$PKG${PYTHONPATH:+:$PYTHONPATH}" "$PY" "$@"; }
sanitized -c "import velmora; assert velmora.__file__.startswith('$PKG'), velmora.__file__"

if [ "$QUICK" = 1 ]; then
  step "Python tests under the sanitizers: parsers, catalog files, registry"
  sanitized -m pytest -q -x tests/test_md_to_tree.py tests/test_frontmatter.py tests/test_catalog_io.py \
    tests/test_catalog_entry.py tests/test_registry.py tests/test_retrieval.py tests/test_repair.py
else
  step "C++ unit tests under the sanitizers"
  "$CMAKE_BIN/ctest" --test-dir "$BUILD" --output-on-failure
  step "Python tests under the sanitizers"
  sanitized -m pytest -q tests
fi
step "Fuzzing, $FUZZ_SECONDS s per harness"
sanitized fuzz/run.py --seconds "$FUZZ_SECONDS"
