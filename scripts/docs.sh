#!/usr/bin/env bash
# Builds the documentation into build/docs/html (open build/docs/html/index.html): the user guide,
# the API reference generated from the docstrings and the examples gallery, whose scripts in
# examples/ are run to render their output and figures. Warnings are errors. Installs the
# documentation requirements and builds the package first. Arguments go to sphinx-build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
require_python docs
bash "$ROOT/scripts/build.sh"
cd "$ROOT"
echo "[docs] sphinx-build docs -> build/docs/html"
# The gallery is generated anew each time, so that what it shows is what the examples do now.
rm -rf docs/auto_examples docs/generated
"$PY" -m sphinx -b html -W --keep-going -q docs build/docs/html "$@"
echo "[docs] wrote build/docs/html/index.html"
