#!/usr/bin/env bash
# Builds and installs the package (extension modules + tessal) into .venv.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
cd "$ROOT"
echo "[build] pip install ."
"$PY" -m pip install -q --no-build-isolation --no-deps .
