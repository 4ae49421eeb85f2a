"""Frontmatter cost beside the whole md_to_tree call, over a corpus of skill files.

    python bench/frontmatter.py [CORPUS_DIR] [ROUNDS]

Prints the process CPU time (best of ROUNDS, default 7) of parse_frontmatter_fields
and of md_to_tree over every file of the corpus, measured side by side in one
run, the ratio between them, and the load average at the start.
"""

import os
import sys
from pathlib import Path

from timing import best_cpu
from velmora import _native as n

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus" / "skills-sample"


def main():
    corpus = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CORPUS
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    load = os.getloadavg()
    paths = sorted(p for p in corpus.rglob("*.md") if p.is_file())
    texts = [(p.read_text(encoding="utf-8", errors="replace"), str(p)) for p in paths]
    with_fm = sum(1 for t, _ in texts if n.parse_frontmatter_fields(t) is not None)
    fm = tree = float("inf")
    for _ in range(rounds):  # interleaved, so both see the same machine load
        fm = min(fm, best_cpu(1, lambda: [n.parse_frontmatter_fields(t) for t, _ in texts]))
        tree = min(tree, best_cpu(1, lambda: [n.md_to_tree(t, p, None) for t, p in texts]))
    print(f"corpus: {len(paths)} files, {with_fm} with readable frontmatter ({corpus})")
    print(f"load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print(f"parse_frontmatter_fields, all files: {fm * 1e3:8.1f} ms CPU (best of {rounds})")
    print(f"md_to_tree, all files              : {tree * 1e3:8.1f} ms CPU (best of {rounds})")
    print(f"frontmatter / md_to_tree           : {fm / tree:8.3f}")
    print("command: python bench/frontmatter.py" + "".join(f" {a}" for a in sys.argv[1:]))


if __name__ == "__main__":
    main()
