"""Build tessal from a source tree and install it into a folder of its own, for before/after runs.

    python benchmarks/install_tessal.py --target /work/before_pkg            # from this source tree
    python benchmarks/install_tessal.py --target DIR --source OTHER_TREE --replace

Runs ``python -m pip install --no-build-isolation --no-deps --target DIR SOURCE`` with this
interpreter: nothing is installed into the interpreter's environment, and the build uses a build
folder of its own (a temporary one unless --build-dir is given), so the source tree's usual build
is left alone. Afterwards DIR holds ``tessal/``, ``_tessal_cpp*.so`` and ``tessal-source.json``
(the commit and uncommitted files of the source tree), which the benchmark drivers record when
given ``--tessal-path DIR``. The build runs with CMAKE_BUILD_PARALLEL_LEVEL=2 unless it is set.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from models import SOURCE_STAMP  # noqa: E402


def git(source, *args):
    proc = subprocess.run(["git", "-C", source, *args], capture_output=True, text=True)
    return proc.stdout if proc.returncode == 0 else ""


def stamp_of(source):
    """Commit and uncommitted package files of the source tree (the benchmark programs left out)."""
    changed = git(source, "status", "--porcelain", "--", ".", ":!benchmarks", ":!scripts/bench.sh").splitlines()
    return {"commit": git(source, "rev-parse", "--short", "HEAD").strip() or "unknown (not a git tree)",
            "commit_full": git(source, "rev-parse", "HEAD").strip(),
            "branch": git(source, "rev-parse", "--abbrev-ref", "HEAD").strip(),
            "uncommitted_files": [ln[3:] for ln in changed], "source": source,
            "built_utc": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "python": sys.executable}


def check_import(target):
    """Import tessal from the target only (from a neutral folder); the two files it came from."""
    code = "import tessal, _tessal_cpp; print(tessal.__file__); print(_tessal_cpp.__file__)"
    env = dict(os.environ, PYTHONPATH=target)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=tempfile.gettempdir())
    if proc.returncode != 0:
        raise SystemExit(f"the install does not import:\n{proc.stderr}")
    files = proc.stdout.split()
    for f in files:
        if not os.path.realpath(f).startswith(os.path.realpath(target) + os.sep):
            raise SystemExit(f"PYTHONPATH={target} imports {f} from elsewhere")
    return files


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", required=True, help="install folder (created)")
    ap.add_argument("--source", default=os.path.dirname(HERE), help="source tree (default: this one)")
    ap.add_argument("--replace", action="store_true", help="empty an existing target folder first")
    ap.add_argument("--build-dir", help="build folder to use (and keep); default a temporary one")
    args = ap.parse_args(argv)
    target, source = os.path.abspath(args.target), os.path.abspath(args.source)

    if os.path.exists(target) and os.listdir(target):
        if not args.replace:
            raise SystemExit(f"{target} is not empty; pass --replace to rebuild it")
        shutil.rmtree(target)
    stamp = stamp_of(source)
    env = dict(os.environ)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    with tempfile.TemporaryDirectory(prefix="tessal-build-") as tmp:
        build_dir = os.path.abspath(args.build_dir) if args.build_dir else tmp
        cmd = [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--target", target,
               f"--config-settings=build-dir={build_dir}", source]
        print("[install]", " ".join(cmd), flush=True)
        subprocess.run(cmd, check=True, env=env)
    with open(os.path.join(target, SOURCE_STAMP), "w") as fh:
        json.dump(stamp, fh, indent=1)
    files = check_import(target)
    print(f"[install] commit {stamp['commit']}" + (f" plus changes to {', '.join(stamp['uncommitted_files'])}"
                                                   if stamp["uncommitted_files"] else "")
          + f"; PYTHONPATH={target} imports " + " and ".join(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
