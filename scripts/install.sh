#!/usr/bin/env bash
# Installs the system libraries the build needs, then builds and installs the
# package (with its test extra) into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  g++ pkg-config nlohmann-json3-dev libfyaml-dev libpcre2-dev libssl-dev libgtest-dev >/dev/null
PY="${PYTHON:-python3}"
"$PY" -m pip install -q --disable-pip-version-check 'cmake>=3.26' ninja
"$PY" -m pip install -q --disable-pip-version-check '.[test]'
