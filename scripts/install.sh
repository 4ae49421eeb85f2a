#!/usr/bin/env bash
# Installs everything building and testing velmora needs into the current
# Python (the active virtual environment): the Debian packages the build links
# against (only those missing; as root with apt-get, otherwise it prints the
# command to run), the build tools, then the package with its test extra.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# Headers and libraries the build needs, one Debian package a line.
DEB_PACKAGES=(
  g++
  pkg-config
  nlohmann-json3-dev
  libfyaml-dev
  libpcre2-dev
  libssl-dev
  libgtest-dev
)

missing_packages() {
  local p
  for p in "${DEB_PACKAGES[@]}"; do
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || echo "$p"
  done
  # Debian's Python keeps its headers in a package of their own.
  "$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    echo python3-dev
}

step "System packages"
if ! command -v dpkg-query >/dev/null; then
  echo "Not a Debian system: make sure the equivalents of these are installed: ${DEB_PACKAGES[*]} (and the Python headers)."
else
  mapfile -t missing < <(missing_packages)
  if [ ${#missing[@]} -eq 0 ]; then
    echo "All present: ${DEB_PACKAGES[*]}"
  elif [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    {
      echo "Missing system packages: ${missing[*]}"
      echo "Installing them needs root. Run this, then run scripts/install.sh again:"
      echo
      echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
fi

# The build runs in this environment (no isolated one) with the tools
# installed here, so the build tree stays usable by scripts/test.sh, which
# builds the C++ tests in it instead of compiling the core again.
step "Build tools and test dependencies"
mapfile -t requirements < <(build_requirements; pyproject_value project.optional-dependencies.test)
"$PY" -m pip install --disable-pip-version-check "${requirements[@]}"

step "Building velmora and installing it (the C++ build takes a few minutes)"
"$PY" -m pip install --disable-pip-version-check --no-build-isolation -v '.[test]'
