#!/usr/bin/env bash
# Regenerates the type stubs of the compiled modules with pybind11-stubgen:
#   python/tessal/_tessal_ext.pyi  (shipped in the package, next to the module)
#   python/_tessal_cpp.pyi         (installed at top level beside _tessal_cpp by CMake)
# Needs both modules importable: after `pip install .`, or with PYTHONPATH pointing at a
# development layout (e.g. PYTHONPATH=build-python/pkg).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="${PY:-$ROOT/.venv/bin/python}"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

# The default `cfg` of the estimators renders as the TessalConfig repr, which is not a Python
# expression (and contains "="); stubgen writes `...` for it.
"$PY" -m pybind11_stubgen --numpy-array-use-type-var --exit-code -o "$OUT" \
  --ignore-invalid-expressions '.*<TessalConfig .*|^[0-9.]+>$' _tessal_cpp
"$PY" -m pybind11_stubgen --numpy-array-use-type-var --exit-code -o "$OUT" tessal._tessal_ext

# Restore the parameter type that the ignored default expression took with it.
sed 's/cfg: \.\.\. = \.\.\./cfg: TessalConfig = .../' "$OUT/_tessal_cpp.pyi" > "$ROOT/python/_tessal_cpp.pyi"
cp "$OUT/tessal/_tessal_ext.pyi" "$ROOT/python/tessal/_tessal_ext.pyi"
echo "[stubs] wrote python/_tessal_cpp.pyi and python/tessal/_tessal_ext.pyi"
