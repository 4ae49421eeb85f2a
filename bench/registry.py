"""The skills registry over a corpus of skill files, cold and warm.

    python bench/registry.py [CORPUS_DIR] [--rounds N] [--no-syscalls]

Measures, in one run, best of N rounds:
- a cold call on an empty catalog root (wall and CPU time of the process,
  and the CPU the background writer thread spent afterwards);
- the floor for that cold call: bench/registry_floor.c, built on the fly,
  writing the same directories and files (temporary file and rename each)
  on one thread; rounds alternate with the cold calls;
- a warm call in a new process (all hits, caches empty) and in the same
  process, once with the caller having dropped the previous result and once
  with the caller still holding it; and the same with content_sha256
  supplied;
- system calls per entry built (strace -f -c of a cold call in a child
  process, minus the same child with an empty source list).
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from velmora import _native as n

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_CORPUS = ROOT.parent / "shared" / "corpus" / "skills-sample"
WRITER_THREAD = "velm-cache-disk"  # the kernel keeps 15 bytes of the name

CHILD = r"""
import json, sys, time
t0 = time.perf_counter()
from velmora import _native as n
sources, root = json.load(sys.stdin)
t1 = time.perf_counter()
result = n.ensure_skills_registry(sources, root, None, None)
t2 = time.perf_counter()
statuses = sorted({e["cache_status"] for e in result})
print(json.dumps({"import": t1 - t0, "call": t2 - t1, "statuses": statuses, "count": len(result),
                  "built": sum(e["cache_status"] == "miss" for e in result)}))
"""


def in_new_process(sources, root, prefix=()):
    t0 = time.perf_counter()
    out = subprocess.run([*prefix, sys.executable, "-c", CHILD], input=json.dumps([sources, root]),
                         capture_output=True, text=True, check=True)
    wall = time.perf_counter() - t0
    data = json.loads(out.stdout.strip().splitlines()[-1])
    data["wall"] = wall
    return data


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    result = fn()
    return time.perf_counter() - w0, time.process_time() - c0, result


def writer_cpu():
    """CPU seconds of this process's disk-writer thread so far."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != WRITER_THREAD:
                continue
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            pass
    return total


def manifest_of(root, path):
    """Every directory and file below root, parents first, in the format
    registry_floor reads."""
    with open(path, "wb") as out:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            rel = os.path.relpath(dirpath, root)
            for d in dirnames:
                out.write(f"D {os.path.normpath(os.path.join(rel, d))}\n".encode())
            for f in sorted(filenames):
                data = Path(dirpath, f).read_bytes()
                out.write(f"F {os.path.normpath(os.path.join(rel, f))} {len(data)}\n".encode())
                out.write(data)


def build_floor():
    out = ROOT / "build" / "bench" / "registry_floor"
    out.parent.mkdir(parents=True, exist_ok=True)
    cc = os.environ.get("CC", "cc")
    subprocess.run([cc, "-O2", "-o", str(out), str(ROOT / "bench" / "registry_floor.c")], check=True)
    return out


def strace_counts(log):
    """{syscall: calls} and the total from a strace -c summary."""
    counts, total = {}, 0
    for line in Path(log).read_text().splitlines():
        tokens = line.split()
        if not tokens or not re.match(r"^[\d.]+$", tokens[0]):
            continue
        if tokens[-1] == "total":
            total = int(tokens[2])
        else:
            counts[tokens[-1]] = int(tokens[3])
    return counts, total


def syscalls_per_entry(files, scratch):
    """System calls of a cold call per entry built, from strace -f -c of a
    child process, less those of the same child with no sources."""
    def run(sources, name):
        log = scratch / f"strace-{name}.txt"
        data = in_new_process(sources, str(scratch / name), prefix=["strace", "-f", "-c", "-o", str(log)])
        return data, *strace_counts(log)

    _, base_counts, base = run([], "empty")
    data, counts, full = run(files, "cold")
    built = max(1, data["built"])
    per_call = {k: v - base_counts.get(k, 0) for k, v in counts.items()}
    return (full - base) / built, built, per_call


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("corpus", nargs="?", default=str(DEFAULT_CORPUS))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-syscalls", action="store_true")
    args = parser.parse_args()
    corpus = Path(args.corpus)
    files = sorted(str(p) for p in corpus.rglob("*.md") if p.is_file())
    with_hash = [{"path": p, "content_sha256": hashlib.sha256(Path(p).read_bytes()).hexdigest()} for p in files]
    scratch = Path(tempfile.mkdtemp(prefix="velmora-registry-"))
    floor = build_floor()
    try:
        n.count_tokens("warm up the tokenizer")
        cold, floor_runs, writer = [], [], []
        for r in range(args.rounds):
            root = scratch / f"cold{r}"
            w_before = writer_cpu()
            wall, cpu, result = timed(lambda: n.ensure_skills_registry(files, str(root), None, None))
            misses = sum(e["cache_status"] == "miss" for e in result)
            del result
            time.sleep(0.5)  # whatever the writer thread still does after the call
            writer.append(writer_cpu() - w_before)
            cold.append((wall, cpu))
            if r == 0:
                manifest = scratch / "manifest"
                manifest_of(root, manifest)
            out = subprocess.run([str(floor), str(manifest), str(scratch / f"floor{r}")], capture_output=True,
                                 text=True, check=True)
            floor_runs.append(json.loads(out.stdout))
            if r > 0:
                shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(scratch / f"floor{r}", ignore_errors=True)
        root = str(scratch / "cold0")

        warm_new = in_new_process(files, root)
        # The same process, warm: a caller that drops each result before the
        # next call, and one that still holds the previous result.
        n.ensure_skills_registry(files, root, None, None)
        dropped = []
        for _ in range(args.rounds):
            wall, cpu, result = timed(lambda: n.ensure_skills_registry(files, root, None, None))
            assert {e["cache_status"] for e in result} == {"hit"}
            del result
            dropped.append(wall)
        held = []
        previous = n.ensure_skills_registry(files, root, None, None)
        for _ in range(args.rounds):
            wall, cpu, result = timed(lambda: n.ensure_skills_registry(files, root, None, None))
            previous = result
            held.append(wall)
        del previous
        warm_new_sha = in_new_process(with_hash, root)
        sha_dropped = min(timed(lambda: n.ensure_skills_registry(with_hash, root, None, None))[0]
                          for _ in range(args.rounds))
        syscalls = None
        if not args.no_syscalls and shutil.which("strace"):
            syscalls = syscalls_per_entry(files, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    best_cold = min(cold)
    best_floor = min(floor_runs, key=lambda f: f["seconds"])
    print(f"corpus: {len(files)} files ({corpus}); best of {args.rounds} rounds; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"cold call, empty catalog root            : {best_cold[0]:7.3f} s wall, {best_cold[1]:.3f} s CPU "
          f"({misses} entries built)")
    print(f"floor: same {best_floor['files']} files, {best_floor['dirs']} dirs, one thread : "
          f"{best_floor['seconds']:7.3f} s wall, {best_floor['cpu']:.3f} s CPU")
    print(f"cold / floor, wall                       : {best_cold[0] / best_floor['seconds']:7.2f}x")
    print(f"writer thread CPU after a cold call      : {min(writer):7.3f} s "
          f"({100 * min(writer) / best_cold[1]:.1f}% of the call's CPU)")
    print(f"warm call, new process                   : {warm_new['call']:7.3f} s  "
          f"(process {warm_new['wall']:.3f} s, {warm_new['statuses']})")
    print(f"warm call, same process, result dropped  : {min(dropped):7.3f} s")
    print(f"warm call, same process, previous held   : {min(held):7.3f} s")
    print(f"warm call, new process, hashes supplied  : {warm_new_sha['call']:7.3f} s  "
          f"(process {warm_new_sha['wall']:.3f} s)")
    print(f"warm call, same process, hashes supplied : {sha_dropped:7.3f} s")
    if syscalls:
        per_entry, built, per_call = syscalls
        top = ", ".join(f"{k} {v / built:.1f}" for k, v in sorted(per_call.items(), key=lambda kv: -kv[1])[:8])
        print(f"system calls per entry built             : {per_entry:7.1f}  ({top})")
        print("  measured as: strace -f -c of a child doing the cold call, minus the same child with no sources")
    else:
        print("system calls per entry built: run again with strace installed (apt-get install strace); "
              "measured as strace -f -c of a child doing the cold call, minus the same child with no sources")
    print("command: python bench/registry.py" + (f" {args.corpus}" if args.corpus != str(DEFAULT_CORPUS) else "")
          + (f" --rounds {args.rounds}" if args.rounds != 3 else ""))


if __name__ == "__main__":
    main()
