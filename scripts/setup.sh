#!/usr/bin/env bash
# Set-up on a fresh machine: find CPython 3.13, make .venv from it, install the build and test
# requirements, and make sure GoogleTest is present. Idempotent; sourced by the other scripts,
# which then use $PY (the venv's interpreter).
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

stamp="$VENV/.requirements-installed"
if [ ! -f "$stamp" ] || [ "$ROOT/requirements-dev.txt" -nt "$stamp" ]; then
  echo "[setup] installing Python requirements"
  "$PY" -m pip install -q --upgrade pip
  "$PY" -m pip install -q -r "$ROOT/requirements-dev.txt"
  touch "$stamp"
fi

# GoogleTest for the C++ tests, from Debian.
if [ ! -d /usr/lib/x86_64-linux-gnu/cmake/GTest ] && [ ! -d /usr/lib/cmake/GTest ] && [ ! -d /usr/src/googletest ]; then
  echo "[setup] installing libgtest-dev"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libgtest-dev >/dev/null
fi
export PATH="$VENV/bin:$PATH"
