#!/usr/bin/env bash
# The main job: set up (first run only), build the package, run the demo on bundled data.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/build.sh"
cd "$ROOT" && "$PY" examples/demo.py "$@"
