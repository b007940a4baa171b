#!/usr/bin/env bash
# Runs every test; does all set-up itself on a fresh machine.
#   1. release build: the C++ GoogleTest suite through CTest, then pytest against the installed package;
#   2. AddressSanitizer + LeakSanitizer + UBSan (no recover): the C++ suite, then the Python suite
#      against instrumented extension modules;
#   3. ThreadSanitizer: the thread-pool, reduction, expansion, shared-data, thread-count and
#      concurrent-read C++ tests.
# TESSAL_TEST_STAGES selects stages (default "release asan tsan"); extra arguments go to pytest.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
STAGES="${TESSAL_TEST_STAGES:-release asan tsan}"

configure_build() {  # build dir, extra cmake arguments...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DTESSAL_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# A throwaway import root holding the package sources and the modules built in $1.
make_import_root() {
  local dir="$1" root="$1/pkg"
  rm -rf "$root" && mkdir -p "$root/tessal"
  ln -s "$ROOT"/python/tessal/* "$root/tessal/"
  ln -s "$dir"/_tessal_ext*.so "$root/tessal/"
  ln -s "$dir"/_tessal_cpp*.so "$root/"
  echo "$root"
}

for stage in $STAGES; do
  case "$stage" in
    release)
      echo "[test] release: C++"
      configure_build build/cpp -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_PYTHON=OFF
      ctest --test-dir build/cpp --output-on-failure -j "$JOBS"
      echo "[test] release: Python"
      bash scripts/build.sh
      "$PY" -m pytest -p no:cacheprovider "$@"
      ;;
    asan)
      echo "[test] ASan+LSan+UBSan: C++"
      configure_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAL_SANITIZE=ON -DTESSAL_BUILD_PYTHON=ON
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        build/asan/tessal_tests --gtest_brief=1
      echo "[test] ASan+UBSan: Python against the instrumented modules"
      root="$(make_import_root "$ROOT/build/asan")"
      # The interpreter itself is not instrumented: the ASan runtime is preloaded, with libstdc++
      # beside it so that its exception interceptor finds the real __cxa_throw; leak checking
      # (which CPython's own allocations would swamp) stays with the C++ run above.
      LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$root" \
        "$PY" -m pytest -p no:cacheprovider -q --ignore=tests/python/test_dask.py "$@"
      ;;
    tsan)
      echo "[test] TSan: thread pool, reduction, expansion, concurrent reads"
      configure_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAL_TSAN=ON -DTESSAL_BUILD_PYTHON=OFF
      TSAN_OPTIONS=halt_on_error=1 build/tsan/tessal_tests --gtest_brief=1 \
        --gtest_filter='*ThreadPool*:*ForEachPartition*:*Reduce*:*Expand*:*Generate*:Prepare*:FitPartition*:Augment*:Concurrent*:PreparedData*:*BoostingThreadCount*'
      ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
