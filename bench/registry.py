"""The skills registry over a corpus of skill files, cold and warm.

    python bench/registry.py [CORPUS_DIR] [--rounds N] [--no-syscalls]

Measures, in one run, best of N rounds:
- a cold call on an empty catalog root (wall and CPU time of the process,
  the part of that CPU spent in the kernel, and the CPU the background
  writer thread spent afterwards);
- the floor for that cold call: bench/registry_floor.c, built on the fly,
  writing the same directories and files (temporary file and rename each)
  on one thread, with its CPU and kernel time; rounds alternate with the
  cold calls, and each starts after the disk caught up with the last
  (sync);
- a warm call in a new process (all hits, caches empty) and in the same
  process, once with the caller having dropped the previous result and once
  with the caller still holding it; and the same with content_sha256
  supplied;
- system calls per entry built, from strace -f -c of cold calls in child
  processes, split into a fixed cost per entry and a cost per file written
  (see syscalls_per_entry), so the figure can be carried to a corpus whose
  entries have more or fewer files.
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
# A corpus of larger skill files writes about this many files per entry.
PROJECTED_FILES_PER_ENTRY = 16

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
    """(wall, cpu, system cpu, result) of one call, all threads of this process."""
    w0, c0, s0 = time.perf_counter(), time.process_time(), os.times().system
    result = fn()
    return time.perf_counter() - w0, time.process_time() - c0, os.times().system - s0, result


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
    counts = {}
    for line in Path(log).read_text().splitlines():
        tokens = line.split()
        if len(tokens) >= 5 and re.match(r"^[\d.]+$", tokens[0]) and tokens[-1] != "total":
            counts[tokens[-1]] = int(tokens[3])
    return counts, sum(counts.values())


def files_below(root):
    return sum(len(names) for _, _, names in os.walk(root))


def syscalls_per_entry(result, scratch):
    """System calls of cold calls per entry built, split into a fixed cost
    per entry and a cost per file written.

    The corpus's sources are split in two halves by how many files their
    entries have (sources of one content stay together); each half is built
    by a cold call in a child process under strace -f -c, less a child
    building one small entry (which holds the per-call costs: start-up,
    imports, threads, the catalog's first directories). The two halves give
    two equations, calls = entries * fixed + files * per_file."""
    by_sha, entry_dir = {}, {}
    for entry in result:
        by_sha.setdefault(entry["content_sha256"], []).append(entry["source_path"])
        entry_dir[entry["content_sha256"]] = entry["entry_dir"]
    ordered = sorted(by_sha, key=lambda sha: files_below(entry_dir[sha]))
    halves = {"low": ordered[:len(ordered) // 2], "high": ordered[len(ordered) // 2:]}

    def run(sources, name):
        log = scratch / f"strace-{name}.txt"
        root = scratch / f"strace-{name}"
        data = in_new_process(sources, str(root), prefix=["strace", "-f", "-c", "-o", str(log)])
        counts, total = strace_counts(log)
        return {"built": data["built"], "files": files_below(root), "counts": counts, "total": total}

    tiny = scratch / "tiny.md"
    tiny.write_text("# One\n\nA section.\n")
    base = run([str(tiny)], "one")
    runs = {name: run([p for sha in shas for p in by_sha[sha]], name) for name, shas in halves.items()}
    # Less the one-entry child: entries and files beyond its single entry.
    eq = {name: (r["built"] - base["built"], r["files"] - base["files"], r["total"] - base["total"])
          for name, r in runs.items()}
    (e1, f1, c1), (e2, f2, c2) = eq["low"], eq["high"]
    det = e1 * f2 - e2 * f1
    fixed = (c1 * f2 - c2 * f1) / det
    per_file = (e1 * c2 - e2 * c1) / det
    entries, files, calls = e1 + e2, f1 + f2, c1 + c2
    per_call = {k: sum(r["counts"].get(k, 0) - base["counts"].get(k, 0) for r in runs.values())
                for k in set(base["counts"]) | {k for r in runs.values() for k in r["counts"]}}
    return {"per_entry": calls / entries, "fixed": fixed, "per_file": per_file, "entries": entries,
            "files_per_entry": files / entries, "per_call": per_call}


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
        manifest = scratch / "manifest"

        def settle_disk():
            # Each side starts with nothing of the other's left to write back:
            # otherwise the kernel flushes one run's files during the next.
            os.sync()
            time.sleep(0.5)

        def run_cold(r):
            root = scratch / f"cold{r}"
            settle_disk()
            w_before = writer_cpu()
            wall, cpu, system, result = timed(
                lambda: n.ensure_skills_registry(files, str(root), None, None))
            misses = sum(e["cache_status"] == "miss" for e in result)
            del result
            time.sleep(0.5)  # whatever the writer thread still does after the call
            writer.append(writer_cpu() - w_before)
            cold.append((wall, cpu, system))
            if r == 0:
                manifest_of(root, manifest)
            return misses

        def run_floor(r):
            settle_disk()
            out = subprocess.run([str(floor), str(manifest), str(scratch / f"floor{r}")], capture_output=True,
                                 text=True, check=True)
            floor_runs.append(json.loads(out.stdout))

        # The two alternate which goes first. Nothing is removed before the
        # end: for a while after many files are removed, the file system
        # takes longer to create new ones (it avoids their inodes), which
        # would weigh on whatever runs next.
        for r in range(args.rounds):
            if r % 2 == 0:
                misses = run_cold(r)
                run_floor(r)
            else:
                run_floor(r)
                misses = run_cold(r)
        root = str(scratch / "cold0")

        warm_new = in_new_process(files, root)
        # The same process, warm: a caller that drops each result before the
        # next call, and one that still holds the previous result.
        n.ensure_skills_registry(files, root, None, None)
        dropped = []
        for _ in range(args.rounds):
            wall, _, _, result = timed(lambda: n.ensure_skills_registry(files, root, None, None))
            assert {e["cache_status"] for e in result} == {"hit"}
            del result
            dropped.append(wall)
        held = []
        previous = n.ensure_skills_registry(files, root, None, None)
        for _ in range(args.rounds):
            wall, _, _, result = timed(lambda: n.ensure_skills_registry(files, root, None, None))
            previous = result
            held.append(wall)
        del previous
        warm_new_sha = in_new_process(with_hash, root)
        sha_dropped = min(timed(lambda: n.ensure_skills_registry(with_hash, root, None, None))[0]
                          for _ in range(args.rounds))
        syscalls = None
        if not args.no_syscalls and shutil.which("strace"):
            syscalls = syscalls_per_entry(n.ensure_skills_registry(files, root, None, None), scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    best_cold = min(cold)
    best_floor = min(floor_runs, key=lambda f: f["seconds"])
    print(f"corpus: {len(files)} files ({corpus}); best of {args.rounds} rounds; load average "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"cold call, empty catalog root            : {best_cold[0]:7.3f} s wall, {best_cold[1]:.3f} s CPU "
          f"({best_cold[2]:.3f} s of it in the kernel; {misses} entries built)")
    print(f"floor: same {best_floor['files']} files, {best_floor['dirs']} dirs, one thread : "
          f"{best_floor['seconds']:7.3f} s wall, {best_floor['cpu']:.3f} s CPU "
          f"({best_floor['system']:.3f} s of it in the kernel)")
    print(f"cold / floor, wall                       : {best_cold[0] / best_floor['seconds']:7.2f}x")
    print("  (file creation is slower for some minutes after many files were removed, as by a previous run's"
          " clean-up: leave a few minutes between runs)")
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
        built = syscalls["entries"]
        top = ", ".join(f"{k} {v / built:.1f}" for k, v in
                        sorted(syscalls["per_call"].items(), key=lambda kv: -kv[1])[:10] if v > 0)
        print(f"system calls per entry built             : {syscalls['per_entry']:7.1f}  "
              f"({built} entries, {syscalls['files_per_entry']:.1f} files each; {top})")
        print(f"  = fixed per entry {syscalls['fixed']:.1f} + {syscalls['per_file']:.2f} per file written; "
              f"at {PROJECTED_FILES_PER_ENTRY} files per entry: "
              f"{syscalls['fixed'] + PROJECTED_FILES_PER_ENTRY * syscalls['per_file']:.1f}")
        print("  measured as: strace -f -c of child processes making cold calls on the corpus split in two halves "
              "by files per entry, each less a child building one small entry; fixed and per-file costs solve "
              "the two halves' equations (calls = entries * fixed + files * per_file)")
    elif args.no_syscalls:
        print("system calls per entry built: not measured (--no-syscalls)")
    else:
        print("system calls per entry built: not measured: strace is not installed (apt-get install strace)")
    print("command: python bench/registry.py" + (f" {args.corpus}" if args.corpus != str(DEFAULT_CORPUS) else "")
          + (f" --rounds {args.rounds}" if args.rounds != 3 else ""))


if __name__ == "__main__":
    main()
