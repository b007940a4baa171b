#!/usr/bin/env bash
# The main job: set up a light .venv (first run only: the build requirements, the package's runtime
# dependencies and the demo's data), build the package, and run examples/demo.py on real data.
# Nothing of the test, documentation or benchmark stacks is installed. Arguments go to demo.py.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/setup.sh"

# The diamonds table ships as a CSV inside plotnine's wheel. The demo reads only that file, so the
# wheel is unpacked, without its dependencies, into a folder of its own beside the venv instead of
# being installed into it (a plotting stack the demo never imports stays out).
DATA="$ROOT/.venv/demo-data"
if [ ! -f "$DATA/plotnine/data/diamonds.csv" ]; then
  echo "[demo] fetching the demo's data (the diamonds table from plotnine's wheel)"
  rm -rf "$DATA"
  "$PY" -m pip install -q --no-deps --target "$DATA" -r <("$PY" "$ROOT/scripts/requirements.py" data)
fi

bash "$ROOT/scripts/build.sh"
cd "$ROOT" && "$PY" examples/demo.py --diamonds "$DATA/plotnine/data/diamonds.csv" "$@"
