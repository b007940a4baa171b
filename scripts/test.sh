#!/usr/bin/env bash
# Runs every test; does all set-up itself on a fresh machine (test and documentation requirements
# into .venv, GoogleTest from Debian). Stages, in order:
#   release  the C++ GoogleTest suite through CTest, then pytest against the installed package
#            (the docstring examples included);
#   asan     AddressSanitizer + LeakSanitizer + UBSan (no recover): the C++ suite, then the Python
#            suite against instrumented extension modules;
#   tsan     ThreadSanitizer: the whole C++ suite (about 15 s; no list of threaded tests to keep);
#   docs     the Sphinx documentation, warnings as errors, examples gallery executed.
# TESSAL_TEST_STAGES selects stages (default "release asan tsan docs"); extra arguments go to pytest.
# The C++ runs write to logs under build/test-logs and show them only when a test fails. Every step
# prints its counts; the last line is the sum, "total: N passed, N failed, N skipped". A failing
# step does not stop the later ones; the exit code is non-zero when any step failed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STAGES="${TESSAL_TEST_STAGES:-release asan tsan docs}"
source "$ROOT/scripts/setup.sh"
require_python test
if [[ " $STAGES " == *" docs "* ]]; then require_python docs; fi
if [[ " $STAGES " == *" release "* || " $STAGES " == *" asan "* || " $STAGES " == *" tsan "* ]]; then require_gtest; fi
cd "$ROOT"
JOBS="${JOBS:-$(nproc)}"
LOGS="$ROOT/build/test-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"
STEPS="$LOGS/steps.tsv"
: > "$STEPS"

configure_build() {  # build dir, extra cmake arguments...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DTESSAL_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" >"$LOGS/build-$(basename "$dir").log" 2>&1 \
    || { cat "$LOGS/build-$(basename "$dir").log"; echo "[test] build of $dir failed" >&2; exit 1; }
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

# Records a finished step and prints its counts: stage, label, exit code, JUnit XML path or "-".
record() {
  printf '%s\t%s\t%s\t%s\n' "$@" >> "$STEPS"
  "$PY" scripts/test_totals.py "$STEPS" --last
}

# Runs a C++ test command with its output in a log that is shown only when it fails.
quiet_step() {  # stage, label, JUnit XML path, command...
  local stage="$1" label="$2" xml="$3"; shift 3
  local log="$LOGS/$stage-${label// /_}.log" rc=0
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    # CTest lists every passing test on a line of its own; the rest is what explains the failure.
    grep -Ev '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" || true
  fi
  record "$stage" "$label" "$rc" "$xml"
}

python_step() {  # stage, label, JUnit XML path, pytest arguments... (output shown as it comes)
  local stage="$1" label="$2" xml="$3"; shift 3
  local rc=0
  "$PY" -m pytest -p no:cacheprovider --junitxml="$xml" "$@" || rc=$?
  record "$stage" "$label" "$rc" "$xml"
}

for stage in $STAGES; do
  case "$stage" in
    release)
      echo "[test] release: building the C++ tests"
      configure_build build/cpp -DCMAKE_BUILD_TYPE=Release -DTESSAL_BUILD_PYTHON=OFF
      quiet_step release "C++" "$LOGS/release-cpp.xml" \
        ctest --test-dir build/cpp --output-on-failure -j "$JOBS" --output-junit "$LOGS/release-cpp.xml"
      echo "[test] release: Python, against the installed package"
      bash scripts/build.sh
      python_step release "Python" "$LOGS/release-python.xml" "$@"
      ;;
    asan)
      echo "[test] ASan+LSan+UBSan: building"
      configure_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAL_SANITIZE=ON -DTESSAL_BUILD_PYTHON=ON
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        quiet_step asan "C++" "$LOGS/asan-cpp.xml" \
        build/asan/tessal_tests --gtest_brief=1 --gtest_output="xml:$LOGS/asan-cpp.xml"
      echo "[test] ASan+UBSan: Python against the instrumented modules"
      root="$(make_import_root "$ROOT/build/asan")"
      # The interpreter itself is not instrumented: the ASan runtime is preloaded, with libstdc++
      # beside it so that its exception interceptor finds the real __cxa_throw; leak checking
      # (which CPython's own allocations would swamp) stays with the C++ run above. The tests that
      # start Dask workers are left out: the workers' processes do not run under the preloaded runtime.
      LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
        ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1 PYTHONPATH="$root" \
        python_step asan "Python" "$LOGS/asan-python.xml" -q --ignore=tests/python/test_dask.py \
          --ignore=tests/python/test_dask_fit.py --ignore=tests/python/test_dask_exchange.py \
          --deselect tests/python/test_slope_guard.py::test_a_sharded_fit_refuses_the_slopes_of_the_whole_table "$@"
      ;;
    tsan)
      echo "[test] TSan: building"
      configure_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAL_TSAN=ON -DTESSAL_BUILD_PYTHON=OFF
      TSAN_OPTIONS=halt_on_error=1 quiet_step tsan "C++" "$LOGS/tsan-cpp.xml" \
        build/tsan/tessal_tests --gtest_brief=1 --gtest_output="xml:$LOGS/tsan-cpp.xml"
      ;;
    docs)
      echo "[test] docs: Sphinx HTML with the examples gallery, warnings as errors"
      quiet_step docs "HTML build" - bash scripts/docs.sh
      ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done

elapsed=$SECONDS  # bash counts the seconds since the script started, set-up included
echo "[test] finished in $((elapsed / 60)) min $((elapsed % 60)) s; logs in build/test-logs"
"$PY" scripts/test_totals.py "$STEPS"
if awk -F'\t' '$3 != 0 { failed = 1 } END { exit !failed }' "$STEPS"; then exit 1; fi
