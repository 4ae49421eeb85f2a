"""md_to_tree throughput over a corpus of skill files.

    python bench/md_to_tree.py [CORPUS_DIR] [--compare PATH/_native.abi3.so] [--ideographs N]

Prints MB/s for the full Python call, for the C++ core alone (parse and tree,
no Python objects; built on the fly into build/bench), and for a plain-Python
implementation of the same rules, all measured in this one run: best of N
rounds of CPU time. The full call is timed two ways: each result dropped at
once (as the core benchmark drops each of its results), and every result of a
round kept (their release is not timed). --compare also times another build
of the module (say, one built from an earlier commit) in the same run, after
checking that both give the same results. --ideographs N turns one ASCII
letter in N into a CJK ideograph, for text dense in non-ASCII characters.
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import reference_pageindex  # noqa: E402
from timing import best_cpu  # noqa: E402
from velmora import _native as n  # noqa: E402

DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus" / "skills-sample"
ROUNDS = 7


def dropped(md_to_tree, texts):
    def run():
        for t, p in texts:
            md_to_tree(t, p, None)

    return best_cpu(ROUNDS, run)


def kept(md_to_tree, texts):
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.process_time()
        results = [md_to_tree(t, p, None) for t, p in texts]
        best = min(best, time.process_time() - t0)
        del results
    return best


def with_ideographs(text, every):
    rng = random.Random(len(text))
    return "".join(
        chr(0x4E00 + ord(c)) if c.isascii() and c.isalpha() and rng.randrange(every) == 0 else c for c in text
    )


def load_module(path):
    loader = importlib.machinery.ExtensionFileLoader("_native", str(path))
    spec = importlib.util.spec_from_file_location("_native", str(path), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("corpus", nargs="?", type=Path, default=DEFAULT_CORPUS)
    parser.add_argument("--compare", type=Path, help="another build of the module to time in the same run")
    parser.add_argument("--ideographs", type=int, metavar="N", help="one ASCII letter in N made a CJK ideograph")
    args = parser.parse_args()
    paths = sorted(p for p in args.corpus.rglob("*.md") if p.is_file())
    texts = [(p.read_text(encoding="utf-8"), str(p)) for p in paths]
    if args.ideographs:
        texts = [(with_ideographs(t, args.ideographs), p) for t, p in texts]
    mb = sum(len(t.encode()) for t, _ in texts) / 1e6
    modules = [("this build", n)]
    if args.compare:
        other = load_module(args.compare)
        for t, p in texts:
            if other.md_to_tree(t, p, None) != n.md_to_tree(t, p, None):
                sys.exit(f"{args.compare} gives another result for {p}")
        modules.append(("--compare build", other))
    with tempfile.TemporaryDirectory() as tmp:
        core_paths = paths
        if args.ideographs:
            core_paths = [Path(tmp) / f"{i}.md" for i in range(len(texts))]
            for (t, _), q in zip(texts, core_paths):
                q.write_bytes(t.encode())
        core = core_seconds(core_paths)
    full = {name: (dropped(m.md_to_tree, texts), kept(m.md_to_tree, texts)) for name, m in modules}
    pure = best_cpu(2, lambda: [reference_pageindex.md_to_tree(t, p) for t, p in texts])
    mixed = f", one letter in {args.ideographs} a CJK ideograph" if args.ideographs else ""
    print(f"corpus: {len(paths)} files, {mb:.1f} MB ({args.corpus}{mixed}); best of {ROUNDS} rounds of CPU time")
    print(f"C++ core (parse + tree)      : {mb / core:8.0f} MB/s")
    for name, (drop, keep) in full.items():
        print(f"full call, {name:<16}: {mb / drop:8.0f} MB/s each result dropped = {core / drop:.2f}x core; "
              f"{mb / keep:4.0f} MB/s results kept = {core / keep:.2f}x core")
    print(f"plain-Python implementation  : {mb / pure:8.0f} MB/s")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print("command: python " + " ".join([f"bench/{Path(__file__).name}", *sys.argv[1:]]))


if __name__ == "__main__":
    main()
