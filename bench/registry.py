"""The skills registry over a corpus of skill files, cold and warm.

    python bench/registry.py [CORPUS_DIR]

Measures, in one run and on one fresh catalog root: a cold call on the empty
root; a warm call in a new process (all hits, caches empty); a warm call in
the same process; and the same two warm calls with content_sha256 supplied.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from velmora import _native as n

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus" / "skills-sample"

CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
from velmora import _native as n
sources, root = json.load(sys.stdin)
t1 = time.perf_counter()
result = n.ensure_skills_registry(sources, root, None, None)
t2 = time.perf_counter()
statuses = sorted({e["cache_status"] for e in result})
print(json.dumps({"import": t1 - t0, "call": t2 - t1, "statuses": statuses, "count": len(result)}))
"""


def in_new_process(sources, root):
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([sources, root]), capture_output=True,
                         text=True, check=True)
    wall = time.perf_counter() - t0
    data = json.loads(out.stdout)
    data["wall"] = wall
    return data


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    corpus = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CORPUS
    files = sorted(str(p) for p in corpus.rglob("*.md") if p.is_file())
    with_hash = [{"path": p, "content_sha256": hashlib.sha256(Path(p).read_bytes()).hexdigest()} for p in files]
    root = tempfile.mkdtemp(prefix="velmora-registry-")
    try:
        n.count_tokens("warm up the tokenizer")
        cold, result = timed(lambda: n.ensure_skills_registry(files, root, None, None))
        # Files with identical content share an entry: the later ones are hits.
        misses = sum(e["cache_status"] == "miss" for e in result)
        time.sleep(1.0)  # let the background writer drain before the next process reads
        warm_new = in_new_process(files, root)
        warm_same, result = timed(lambda: n.ensure_skills_registry(files, root, None, None))
        assert {e["cache_status"] for e in result} == {"hit"}
        warm_new_sha = in_new_process(with_hash, root)
        warm_same_sha, _ = timed(lambda: n.ensure_skills_registry(with_hash, root, None, None))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"corpus: {len(files)} files ({corpus})")
    print(f"cold call, empty catalog root            : {cold:7.3f} s  ({misses} entries built)")
    print(f"warm call, new process                   : {warm_new['call']:7.3f} s  (process {warm_new['wall']:.3f} s, {warm_new['statuses']})")
    print(f"warm call, same process                  : {warm_same:7.3f} s")
    print(f"warm call, new process, hashes supplied  : {warm_new_sha['call']:7.3f} s  (process {warm_new_sha['wall']:.3f} s)")
    print(f"warm call, same process, hashes supplied : {warm_same_sha:7.3f} s")
    print("command: python bench/registry.py" + (f" {corpus}" if len(sys.argv) > 1 else ""))


if __name__ == "__main__":
    main()
