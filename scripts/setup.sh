#!/usr/bin/env bash
# Set-up shared by the other scripts, which source this file: find CPython 3.13, make .venv from it
# and set $PY to its interpreter. What goes into the venv is up to each command, so that the demo
# does not pay for the test and documentation stacks:
#   require_python SET...    pip-installs requirement sets of pyproject.toml into .venv (build, test,
#                            docs, bench; again only when pyproject.toml changed)
#   require_gtest            installs GoogleTest from Debian for the C++ tests
# Idempotent; `source scripts/setup.sh` alone gives a venv with the build requirements.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

find_python313() {
  local c
  for c in "${TESSAL_PYTHON:-}" "$(command -v python3.13 2>/dev/null || true)" \
           "$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"/versions/3.13*/bin/python3.13 \
           /usr/local/bin/python3.13 /usr/bin/python3.13; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}

VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then
  PY313="$(find_python313)" || { echo "error: CPython 3.13 not found (set TESSAL_PYTHON)" >&2; exit 1; }
  echo "[setup] creating .venv from $PY313"
  rm -rf "$VENV"
  "$PY313" -m venv "$VENV"
fi
PY="$VENV/bin/python"
export PY
export PATH="$VENV/bin:$PATH"

# Installs named requirement sets of pyproject.toml (build, test, docs, bench: see
# scripts/requirements.py, which reads them). One stamp per set: a set is installed again only when
# pyproject.toml is newer than its stamp, so a command that needs nothing new starts at once.
require_python() {
  local set stamp
  for set in "$@"; do
    stamp="$VENV/.installed-$set"
    if [ ! -f "$stamp" ] || [ "$ROOT/pyproject.toml" -nt "$stamp" ]; then
      echo "[setup] installing the $set requirements"
      "$PY" -m pip install -q -r <("$PY" "$ROOT/scripts/requirements.py" "$set")
      touch "$stamp"
    fi
  done
}

require_gtest() {
  if [ ! -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] && [ ! -d /usr/lib/cmake/GTest ] && [ ! -d /usr/src/googletest ]; then
    echo "[setup] installing libgtest-dev"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libgtest-dev >/dev/null
  fi
}

# Every command builds the package or the C++ sources, so the build requirements always come along.
require_python build
