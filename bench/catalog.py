"""Catalog building, writing and loading over a corpus of skill files.

    python bench/catalog.py [CORPUS_DIR]

Times build_skills_index of the whole corpus (token counts of every node
included), then, for single-document indexes, write_skills_index and
load_skills_index_from_entry cold (first load, read from disk) and hot
(served by the in-memory cache), all in this one run.
"""

import shutil
import sys
import tempfile
import time
from pathlib import Path

from velmora import _native as n

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus" / "skills-sample"
SAMPLE = 60  # fewer than the hot cache's 64 slots, so every hot load can hit


def main():
    corpus = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_CORPUS
    files = sorted(p for p in corpus.rglob("*.md") if p.is_file())
    mb = sum(p.stat().st_size for p in files) / 1e6

    n.count_tokens("warm up the tokenizer")
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        index = n.build_skills_index([str(corpus)], None)
        best = min(best, time.perf_counter() - t0)
    print(f"build_skills_index: {len(index['documents'])} documents, {mb:.1f} MB in {best * 1000:.0f} ms ({mb / best:.0f} MB/s)")

    # Single-document indexes of the largest files.
    sample = sorted(files, key=lambda p: p.stat().st_size, reverse=True)[:SAMPLE]
    indexes = [n.build_page_index_for_file(str(p), None) for p in sample]
    work = Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    try:
        dirs = [work / f"e{i}" for i in range(len(indexes))]
        t0 = time.perf_counter()
        for idx, d in zip(indexes, dirs):
            n.write_skills_index(idx, str(d))
        write = (time.perf_counter() - t0) / len(dirs)

        doc_ids = [next(iter(idx["documents"])) for idx in indexes]
        t0 = time.perf_counter()
        for d, doc_id in zip(dirs, doc_ids):
            n.load_skills_index_from_entry(str(d), doc_id)
        cold = (time.perf_counter() - t0) / len(dirs)

        rounds = 20
        t0 = time.perf_counter()
        for _ in range(rounds):
            for d, doc_id in zip(dirs, doc_ids):
                n.load_skills_index_from_entry(str(d), doc_id)
        hot = (time.perf_counter() - t0) / (len(dirs) * rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    files_per_entry = sum(len(idx["files"]) for idx in indexes) / len(indexes)
    print(f"write_skills_index (one document, {files_per_entry:.0f} files): {write * 1e6:8.0f} us per entry")
    print(f"load_skills_index_from_entry cold  : {cold * 1e6:8.0f} us per entry")
    print(f"load_skills_index_from_entry hot   : {hot * 1e6:8.0f} us per entry")
    print(f"hot load is {cold / hot:.0f}x faster than a cold load of the same entry")
    print("command: python bench/catalog.py" + (f" {corpus}" if len(sys.argv) > 1 else ""))


if __name__ == "__main__":
    main()
