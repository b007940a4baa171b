#!/usr/bin/env bash
# Builds the package (extension modules + tessal) and installs it into .venv with its runtime
# dependencies (NumPy, scikit-learn). The build folder is kept (build/<wheel tag>), so a rebuild
# compiles only what changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
echo "[build] pip install . (compiles the engine; a few minutes the first time)"
"$PY" -m pip install -q --no-build-isolation .
