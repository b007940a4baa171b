#!/usr/bin/env bash
# Benchmarks against the peers (benchmarks/README.md): a quick subset in a few minutes, or with
# --full the whole set (about 15 minutes on 2 quiet cores, plus building a profiling copy of the
# engine; results in benchmarks/results/).
#   bash scripts/bench.sh            # quick subset -> benchmarks/results/quick/
#   bash scripts/bench.sh --full     # full set     -> benchmarks/results/
# Other arguments go to benchmarks/run.py. TESSAL_BENCH_NO_BUILD=1 benchmarks the tessal already
# importable (installed, or on PYTHONPATH) instead of building and installing the package first.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

stamp="$ROOT/.venv/.bench-requirements-installed"
if [ ! -f "$stamp" ] || [ "$ROOT/benchmarks/requirements.txt" -nt "$stamp" ]; then
  echo "[bench] installing benchmarks/requirements.txt"
  "$PY" -m pip install -q -r "$ROOT/benchmarks/requirements.txt"
  touch "$stamp"
fi

if [ "${TESSAL_BENCH_NO_BUILD:-0}" != 1 ]; then
  bash "$ROOT/scripts/build.sh"
fi

# The full set profiles tessal's fit on a copy built with the same -O3 plus debug symbols (the
# installed module is stripped), so that py-spy can name the engine's functions.
if [[ " $* " == *" --full "* && " $* " != *" --no-profile "* && " $* " != *" --report-only "* ]] \
   && [ -z "${TESSAL_PROFILE_PATH:-}" ]; then
  PROF="${TESSAL_PROFILE_BUILD:-$ROOT/build/bench-profile}"
  echo "[bench] building the profiling copy in $PROF"
  cmake -S "$ROOT" -B "$PROF" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -DNDEBUG -g -fno-omit-frame-pointer" \
    -DTESSAL_BUILD_PYTHON=ON -DTESSAL_BUILD_TESTS=OFF -DPython_EXECUTABLE="$PY" >/dev/null
  cmake --build "$PROF" -j2 >/dev/null
  rm -rf "$PROF/pkg" && mkdir -p "$PROF/pkg/tessal"
  ln -s "$ROOT"/python/tessal/* "$PROF"/_tessal_ext*.so "$PROF/pkg/tessal/"
  ln -s "$PROF"/_tessal_cpp*.so "$PROF/pkg/"
  export TESSAL_PROFILE_PATH="$PROF/pkg"
fi

cd "$ROOT" && "$PY" benchmarks/run.py "$@"
