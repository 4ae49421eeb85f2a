"""md_to_tree throughput over a corpus of skill files.

    python bench/md_to_tree.py [CORPUS_DIR]

Prints MB/s for the full Python call, for the C++ core alone (parse and tree,
no Python objects; built on the fly into build/bench), and for a plain-Python
implementation of the same rules, all measured in this one run.
"""

import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import reference_pageindex  # noqa: E402
from velmora import _native as n  # noqa: E402

DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus" / "skills-sample"


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def core_seconds(paths):
    build = ROOT / "build" / "bench"
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DVELMORA_BUILD_BENCH=ON"],
        check=True, stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(build), "--target", "velmora_bench_core"], check=True, stdout=subprocess.DEVNULL)
    out = subprocess.run(
        [str(build / "velmora_bench_core"), "md_to_tree"], input="\n".join(map(str, paths)), text=True,
        capture_output=True, check=True,
    )
    return json.loads(out.stdout)["seconds"]


def main():
    corpus = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CORPUS
    paths = sorted(p for p in corpus.rglob("*.md") if p.is_file())
    texts = [(p.read_text(encoding="utf-8"), str(p)) for p in paths]
    mb = sum(len(t.encode()) for t, _ in texts) / 1e6
    full = best_of(5, lambda: [n.md_to_tree(t, p, None) for t, p in texts])
    pure = best_of(2, lambda: [reference_pageindex.md_to_tree(t, p) for t, p in texts])
    core = core_seconds(paths)
    print(f"corpus: {len(paths)} files, {mb:.1f} MB ({corpus})")
    print(f"C++ core (parse + tree)      : {mb / core:8.0f} MB/s")
    print(f"full call (Python objects)   : {mb / full:8.0f} MB/s")
    print(f"plain-Python implementation  : {mb / pure:8.0f} MB/s")
    print(f"ratios: core/pure {pure / core:.1f}x, full/pure {pure / full:.1f}x")
    print("command: python bench/md_to_tree.py" + (f" {corpus}" if len(sys.argv) > 1 else ""))


if __name__ == "__main__":
    main()
