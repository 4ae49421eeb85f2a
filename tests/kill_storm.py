"""A kill storm: registry builds in several processes on one catalog root,
SIGKILLed at seeded random moments, then one clean call. Whatever the kills
interrupted (a lock being taken or held, a write probe, an entry half
written, a background write), the clean call must leave every entry valid and
equal to an undisturbed build, with nothing standing that blocks.

The test suite runs a small storm; a larger one is one command away:

    python tests/kill_storm.py --procs 8 --kills 300 --sources 400 --seed 7
"""

import argparse
import json
import os
import pathlib
import random
import sys
import tempfile
import time

from registry_support import start_child, skill_text, write_skill

WORKER = """
files, root, ready = json.loads(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
ready.touch()
native.ensure_skills_registry(files, root, None, None)
"""


def storm_sources(directory, count):
    """Skills of our own, each with its own content (two sources of one
    content would share an entry, and which of them wrote it would depend on
    the order of the builds), some large enough to be killed mid-write."""
    directory = pathlib.Path(directory)
    return [str(write_skill(directory / f"skill{i:03}.md",
                            skill_text(f"skill{i:03}", sections=1 + (i * 7) % 40 + (60 if i % 11 == 0 else 0),
                                       body_lines=1 + i % 5, frontmatter=i % 3 != 0)))
            for i in range(count)]


def run_storm(files, root, scratch, procs, kills, seed, max_delay=0.1, env=None):
    """Keeps `procs` registry builds running on `root` and kills one chosen at
    random a random delay after it has started its call, `kills` times. Each
    new process takes a longer prefix of `files` (so that there is always
    something left to build) in its own seeded order. Returns how many kills
    found their process still at work."""
    rng = random.Random(seed)
    scratch = pathlib.Path(scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    spawns = kills + procs
    live, started, landed = [], 0, 0
    try:
        for _ in range(kills):
            while len(live) < procs:
                order = files[:max(1, -(-len(files) * (started + 1) // spawns))]
                rng.shuffle(order)
                ready = scratch / f"ready-{started}"
                started += 1
                live.append((start_child(WORKER, env=env, args=[json.dumps(order), root, ready]), ready))
            proc, ready = live.pop(rng.randrange(len(live)))
            deadline = time.monotonic() + 120
            while not ready.exists() and proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.002)
            time.sleep(rng.uniform(0, max_delay))
            if proc.poll() is None:
                landed += 1
            proc.kill()
            proc.communicate()
    finally:
        for proc, _ in live:
            proc.kill()
            proc.communicate()
    return landed


def dead_temporaries(root):
    """Temporary files below root, by relative path, with their writers' pids."""
    root = pathlib.Path(root)
    out = {}
    for p in root.rglob(".*.tmp"):
        pid = p.name[:-len(".tmp")].rsplit(".", 1)[-1]
        out[str(p.relative_to(root))] = int(pid) if pid.isdigit() else None
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--procs", type=int, default=8)
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--sources", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-delay", type=float, default=0.1, help="seconds after a call starts")
    args = parser.parse_args()

    import velmora
    from registry_support import tree_files

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        files = storm_sources(tmp / "src", args.sources)
        start = time.monotonic()
        landed = run_storm(files, tmp / "cat", tmp / "flags", args.procs, args.kills, args.seed, args.max_delay)
        storm_time = time.monotonic() - start
        left_before = sorted(p.name for p in (tmp / "cat").rglob(".*") if p.is_file())
        velmora.configure_memory_cache({"async_disk_writes": False})
        res = velmora.ensure_skills_registry(files, str(tmp / "cat"), None, None)
        velmora.ensure_skills_registry(files, str(tmp / "alone"), None, None)
        temps = dead_temporaries(tmp / "cat" / "entries")
        got = {k: v for k, v in tree_files(tmp / "cat" / "entries").items() if k not in temps}
        want = tree_files(tmp / "alone" / "entries")
        problems = [f"differs from an undisturbed build: {k}" for k in sorted(set(got) | set(want))
                    if got.get(k) != want.get(k)]
        problems += [f"not valid: {r['entry_dir']}" for r in res
                     if not velmora.page_index_valid(r["entry_dir"], r["content_sha256"])]
        problems += [f"left standing: {p}" for p in (tmp / "cat").rglob("*")
                     if p.name in (".build.lock", ".velm_write_probe")]
        statuses = [r["cache_status"] for r in res]
        print(json.dumps({
            "kills": args.kills, "landed_in_a_call": landed, "storm_seconds": round(storm_time, 1),
            "dot_files_after_storm": len(left_before), "temporaries_left_in_valid_entries": len(temps),
            "clean_call": {s: statuses.count(s) for s in sorted(set(statuses))}, "problems": problems,
        }, indent=1))
        sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
