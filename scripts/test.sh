#!/usr/bin/env bash
# Runs every test: the C++ GoogleTest suite through CTest, then the Python suite with pytest
# against the installed package. Does all set-up itself on a fresh machine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"

echo "[test] C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_TESTS=ON \
      -DTESSAL_BUILD_PYTHON=OFF -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/cpp -j "$JOBS"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

echo "[test] Python tests"
bash "$ROOT/scripts/build.sh"
cd "$ROOT/tests/python" && "$PY" -m pytest -c "$ROOT/pyproject.toml" --rootdir "$ROOT" "$ROOT/tests/python" "$@"
