"""Instructions per boosting round, and the share of chosen engine functions, counted by callgrind.

On a busy machine times vary from run to run; instruction counts do not. Each case runs a fit under
``valgrind --tool=callgrind`` twice, with r and R rounds (Friedman1, 75,000 training rows of the
100k set, one thread, ``early_stopping=False``), and per round = (count at R - count at r) / (R - r),
so the fixed costs (start-up, data, binning, the first score) cancel. A function's figure is its
own instructions (callgrind's exclusive count) summed over every symbol matching one of the
patterns, so a kernel split into tiles counts once.

    python benchmarks/round_instructions.py --d 10 40                       # the installed tessal
    python benchmarks/round_instructions.py --d 10 --tessal-path DIR        # another build
    TESSAL_GRAM_KERNEL=baseline python benchmarks/round_instructions.py     # the baseline Gram kernel

The build should carry symbols (scripts/bench.sh's profiling copy, build/bench-profile/pkg), or
every engine function shows as one unnamed block.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Named groups of engine functions: label -> (substrings of the symbol, inclusive). An inclusive
# figure counts the function's callees too (the pass with every call it makes, on one thread): the
# largest of the entries callgrind lists for the symbol (one per source file its inlined code comes
# from, each holding the calls made from that file's lines, so they overlap). Otherwise the sum of
# every matching symbol's own instructions.
GROUPS = {
    "moments pass": (["tessal::stage_moments("], True),
    "Gram kernel": (["gram_tile", "add_block_gram"], False),
}


def worker(d, rounds):
    sys.path.insert(0, HERE)
    import datasets
    from sklearn.model_selection import train_test_split

    import tessal

    X, y = datasets.friedman1(100_000, d)
    X, _, y, _ = train_test_split(X, y, test_size=datasets.TEST_SIZE, random_state=datasets.SEED)
    tessal.TessalRegressor(n_rounds=rounds, early_stopping=False, n_jobs=1, random_state=0).fit(X, y)


def functions_of(out, inclusive):
    """Instructions per function symbol of one callgrind file (inclusive or each one's own)."""
    text = subprocess.run(["callgrind_annotate", "--threshold=100", "--auto=no", f"--inclusive={'yes' if inclusive else 'no'}",
                          out], capture_output=True, text=True, check=True).stdout
    functions = {}  # file:function entries of one symbol: summed (own) or the largest (inclusive)
    for m in re.finditer(r"^\s*([\d,]+) \([^)]*\)\s+(\S.*)$", text, re.M):
        if "PROGRAM TOTALS" in m.group(2):
            continue
        # "file:function [object]": a path holds no colon, so the first one ends the file name.
        name = m.group(2).split(":", 1)[-1]
        value = int(m.group(1).replace(",", ""))
        functions[name] = max(functions.get(name, 0), value) if inclusive else functions.get(name, 0) + value
    return functions


def count(d, rounds, tessal_path, folder):
    """Total instructions of one fit and every group's."""
    out = os.path.join(folder, f"callgrind.d{d}.r{rounds}")
    # One BLAS thread: an idle BLAS worker spins, and its count would swamp the engine's.
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    if tessal_path:
        env["PYTHONPATH"] = os.pathsep.join([tessal_path, env.get("PYTHONPATH", "")])
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
                    "--worker", "--d", str(d), "--rounds", str(rounds), "0"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(["callgrind_annotate", "--threshold=100", out], capture_output=True, text=True,
                          check=True).stdout
    total = int(re.search(r"^([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", text, re.M).group(1).replace(",", ""))
    by_kind = {kind: functions_of(out, kind) for kind in (False, True)}
    groups = {}
    for label, (keys, inclusive) in GROUPS.items():
        if inclusive:
            found = [v for name, v in by_kind[True].items() if any(name.startswith(k) for k in keys)]
            groups[label] = max(found, default=0)
        else:
            groups[label] = sum(v for name, v in by_kind[False].items() if any(k in name for k in keys))
    return total, groups


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--d", type=int, nargs="+", default=[10, 40], help="feature counts")
    ap.add_argument("--rounds", type=int, nargs=2, default=[5, 15], metavar=("r", "R"))
    ap.add_argument("--tessal-path", help="folder holding tessal/ and _tessal_cpp*.so, put first on the path")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.d[0], args.rounds[0])
        return
    r, R = args.rounds
    print(f"TESSAL_GRAM_KERNEL={os.environ.get('TESSAL_GRAM_KERNEL', '(unset)')}, "
          f"tessal from {args.tessal_path or 'the installed package'}")
    print("| d | per round | " + " | ".join(GROUPS) + " |")
    print("|---|---|" + "---|" * len(GROUPS))
    with tempfile.TemporaryDirectory() as folder:
        for d in args.d:
            (t0, f0), (t1, f1) = (count(d, n, args.tessal_path, folder) for n in (r, R))
            cells = [f"{(t1 - t0) / (R - r) / 1e6:.2f}M"]
            cells += [f"{(f1[label] - f0[label]) / (R - r) / 1e6:.2f}M" for label in GROUPS]
            print(f"| {d} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
