#!/usr/bin/env bash
# Benchmarks against the peers (benchmarks/README.md): a quick subset in a few minutes, or with
# --full the whole set (about 15 minutes on 2 quiet cores, plus building a profiling copy of the
# engine; results in benchmarks/results/).
#   bash scripts/bench.sh            # quick subset -> benchmarks/results/quick/
#   bash scripts/bench.sh --full     # full set     -> benchmarks/results/
#   bash scripts/bench.sh footprint|concurrency [--full] ...   # benchmarks/footprint.py, concurrency.py
#   bash scripts/bench.sh round_cost|thread_scaling|stopping_overhead|time_to_accuracy [--quick] ...
#   bash scripts/bench.sh ablation [--only wide] ...           # benchmarks/ablation.py
#   bash scripts/bench.sh categorical [--seeds 0,1,2|--cost]   # benchmarks/categorical.py
#   bash scripts/bench.sh install --target DIR                 # benchmarks/install_tessal.py
#   bash scripts/bench.sh compare BEFORE_DIR AFTER_DIR         # benchmarks/compare.py
# Other arguments go to the script (run.py by default). TESSAL_BENCH_NO_BUILD=1 benchmarks the
# tessal already importable (installed, or on PYTHONPATH) instead of building and installing the
# package first; so does --tessal-path DIR (or TESSAL_BENCH_PATH), which benchmarks the install in DIR.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

script=run
case "${1:-}" in
  footprint|concurrency|compare|round_cost|thread_scaling|stopping_overhead|time_to_accuracy|ablation|seed_spread|categorical)
    script="$1"; shift ;;
  install) script=install_tessal; shift ;;
esac
chosen=0
if [[ " $* " == *" --tessal-path"* || -n "${TESSAL_BENCH_PATH:-}" ]]; then chosen=1; fi

# The development stack (NumPy, SciPy, scikit-learn, pandas) and the peers with their data packages.
require_python test bench

if [ "${TESSAL_BENCH_NO_BUILD:-0}" != 1 ] && [ "$chosen" = 0 ] \
   && [[ "$script" != compare && "$script" != install_tessal ]]; then
  bash "$ROOT/scripts/build.sh"
fi

# The full set profiles tessal's fit on a copy built with the same -O3 plus debug symbols (the
# installed module is stripped), so that py-spy can name the engine's functions. Not for an install
# chosen with --tessal-path: that copy would be of this tree, not of the install measured.
if [[ "$script" == run && "$chosen" == 0 && " $* " == *" --full "* && " $* " != *" --no-profile "* \
      && " $* " != *" --report-only "* ]] && [ -z "${TESSAL_PROFILE_PATH:-}" ]; then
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

cd "$ROOT" && "$PY" "benchmarks/$script.py" "$@"
