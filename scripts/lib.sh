# Shared by the scripts in this folder (sourced from the repository root,
# never run): the Python they work with, step headers, and the build tree that pip's build and the tests
# share.
#
# PYTHON picks the interpreter (default: python3, i.e. the active virtual
# environment's). CMAKE_BUILD_PARALLEL_LEVEL limits the compile jobs.

PY="${PYTHON:-python3}"

step() { printf '\n==> %s\n' "$*"; }
die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

# A value from pyproject.toml, by its path of keys ("tool.scikit-build.build-dir").
pyproject_value() {
  "$PY" - "$1" <<'EOF'
import sys, tomllib
with open("pyproject.toml", "rb") as f:
    value = tomllib.load(f)
for key in sys.argv[1].split("."):
    value = value[key]
print("\n".join(value) if isinstance(value, list) else value)
EOF
}

# The build tree pip's build configures and the tests reuse.
build_dir() { pyproject_value tool.scikit-build.build-dir; }

# The build tools pip's build runs: the backend, then cmake and ninja at the
# versions the backend asks for. Installed into the environment by install.sh,
# so the build tree keeps working with the same tools afterwards.
build_requirements() {
  pyproject_value build-system.requires
  echo "cmake$(pyproject_value tool.scikit-build.cmake.version)"
  echo "ninja$(pyproject_value tool.scikit-build.ninja.version)"
}

# The bin folder of the cmake package installed in $PY's environment.
cmake_bin_dir() {
  "$PY" -c 'import cmake; print(cmake.CMAKE_BIN_DIR)' 2>/dev/null ||
    die "no cmake package in $("$PY" -c 'import sys; print(sys.prefix)'): run scripts/install.sh first"
}
