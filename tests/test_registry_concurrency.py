"""The registry across processes: the build lock, the background writer
thread, concurrent builders of one catalog and a builder killed mid-build."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from velmora import _native as native
from conftest import corpus_files
from kill_storm import dead_temporaries, run_storm, storm_sources
from registry_support import (cache_env, child_result, leftovers, register, run_child, sha256_hex, skill_text,
                              start_child, tree_files, write_skill)

pytestmark = pytest.mark.usefixtures("cache_env")


# ---- the build lock, through the registry ----

def locked_entry(tmp_path, mtime_offset, holder=None):
    """An entry whose lock names a living process (this one) unless told otherwise."""
    src = write_skill(tmp_path / "f.md")
    entry = tmp_path / "cat" / "entries" / sha256_hex(src.read_bytes())
    entry.mkdir(parents=True)
    lock = entry / ".build.lock"
    lock.write_text(f"{os.getpid()}\n" if holder is None else holder)
    now = time.time()
    os.utime(lock, (now + mtime_offset, now + mtime_offset))
    return src, entry, lock


def test_fresh_lock_makes_a_build_wait_and_fail(tmp_path):
    src, entry, lock = locked_entry(tmp_path, -30)
    start = time.monotonic()
    with pytest.raises(RuntimeError) as exc:
        register([src], tmp_path / "cat")
    assert time.monotonic() - start >= 4.5
    assert str(exc.value) == "File exists (os error 17)"
    assert lock.read_text() == f"{os.getpid()}\n"
    assert sorted(p.name for p in entry.iterdir()) == [".build.lock"]


def dead_pid():
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


@pytest.mark.parametrize("holder", ["", "not a pid\n", "123"], ids=["empty", "other-text", "unfinished"])
def test_lock_without_a_pid_is_abandoned_once_older_than_the_wait(tmp_path, holder):
    # Only a builder of an older version that died while creating its lock
    # leaves such a file: this version publishes the lock with its pid in it.
    src, entry, lock = locked_entry(tmp_path, -30, holder=holder)
    res, = register([src], tmp_path / "cat")
    assert res["cache_status"] == "miss" and not lock.exists()
    assert native.page_index_valid(str(entry), entry.name)


def test_young_lock_without_a_pid_is_respected_until_it_is_old(tmp_path):
    start = time.monotonic()
    src, entry, lock = locked_entry(tmp_path, -2.5, holder="")
    res, = register([src], tmp_path / "cat")
    # Taken over only once 5 s old: 2.5 s after it was made.
    assert time.monotonic() - start >= 2.4
    assert res["cache_status"] == "miss" and not lock.exists()


@pytest.mark.parametrize("offset, holder", [(-601, None), (3600, None), (-30, "dead")], ids=["stale", "future", "holder-gone"])
def test_abandoned_lock_is_taken_over(tmp_path, offset, holder):
    # A lock held by a live builder would make the call fail after 5 s: a
    # result at all means the lock was taken over.
    src, entry, lock = locked_entry(tmp_path, offset, holder=f"{dead_pid()}\n" if holder == "dead" else None)
    res, = register([src], tmp_path / "cat")
    assert res["cache_status"] == "miss" and not lock.exists()
    assert native.page_index_valid(str(entry), entry.name)


def test_readers_of_a_valid_entry_never_wait_for_the_lock(tmp_path):
    src = write_skill(tmp_path / "f.md")
    first, = register([src], tmp_path / "cat")
    (pathlib.Path(first["entry_dir"]) / ".build.lock").write_text(f"{os.getpid()}\n")
    again, = register([src], tmp_path / "cat")  # a wait would end in "File exists"
    assert again["cache_status"] == "hit"
    assert (pathlib.Path(first["entry_dir"]) / ".build.lock").exists()  # its holder lives


def test_lock_of_a_builder_killed_after_completing_the_entry_is_removed(tmp_path):
    src = write_skill(tmp_path / "f.md")
    first, = register([src], tmp_path / "cat")
    entry = pathlib.Path(first["entry_dir"])
    gone = dead_pid()
    (entry / ".build.lock").write_text(f"{gone}\n")
    (entry / "nodes" / f".n2.md.{gone}.tmp").write_text("partial")
    again, = register([src], tmp_path / "cat")
    assert again["cache_status"] == "hit" and leftovers(entry) == []


WAITER = """
src, root = sys.argv[1], sys.argv[2]
res, = native.ensure_skills_registry([src], root, None, None)
print(json.dumps(res["cache_status"]))
"""


def test_entry_completed_while_waiting_for_the_lock_is_a_hit(tmp_path):
    src = write_skill(tmp_path / "f.md")
    alone, = register([src], tmp_path / "alone")
    done = tree_files(alone["entry_dir"])
    entry = tmp_path / "cat" / "entries" / alone["content_sha256"]
    for attempt in range(3):
        shutil.rmtree(tmp_path / "cat", ignore_errors=True)
        # Everything but the page index: the entry stays invalid until the
        # holder of the lock (this process) completes it.
        for rel, data in done.items():
            if rel != "nodes/page_index.json":
                (entry / rel).parent.mkdir(parents=True, exist_ok=True)
                (entry / rel).write_bytes(data)
        lock = entry / ".build.lock"
        lock.write_text(f"{os.getpid()}\n")
        proc = start_child(WAITER, args=[src, tmp_path / "cat"])
        # The waiter stages its own lock file beside ours while it waits.
        while proc.poll() is None and not list(entry.glob(f".build.lock.*.{proc.pid}.tmp")):
            time.sleep(0.005)
        (entry / "nodes" / "page_index.json").write_bytes(done["nodes/page_index.json"])
        lock.unlink()
        out, err = proc.communicate(timeout=120)
        if "File exists" in err:
            continue  # this process was too slow to release within the 5 s: no verdict
        assert proc.returncode == 0, err
        assert json.loads(out.strip().splitlines()[-1]) == "hit"
        assert tree_files(entry) == done
        return
    pytest.fail("the waiting builder timed out on every attempt")


@pytest.mark.parametrize("way", ["rebuild", "repair"])
def test_temporaries_of_dead_writers_are_removed_with_the_entry_mended(tmp_path, way):
    src = write_skill(tmp_path / "f.md")
    first, = register([src], tmp_path / "cat")
    entry = pathlib.Path(first["entry_dir"])
    gone = dead_pid()
    for path in (entry / f".metadata.json.{gone}.tmp", entry / "nodes" / f".n2.md.{gone}.tmp",
                 entry / f".build.lock.0.{gone}.tmp"):
        path.write_text("partial")
    live = entry / "nodes" / f".n3.md.{os.getppid()}.tmp"  # a writer still at work
    live.write_text("partial")
    (entry / "nodes" / "n2.md").unlink()
    if way == "rebuild":
        res, = register([src], tmp_path / "cat")
        assert res["cache_status"] == "miss"
    else:
        native.repair_skill_nodes(str(entry), first["doc_id"], None)
    assert leftovers(entry) == [f"nodes/{live.name}"]
    assert native.page_index_valid(str(entry), entry.name)


# ---- the background writer thread ----

WRITER_PROBE = """
root = sys.argv[1]
src = pathlib.Path(root) / "f.md"
src.write_text("# A\\nbody\\n")
counts = [writer_threads()]
native.ensure_skills_registry([str(src)], root + "/mem", None, "memory")
counts.append(writer_threads())
res = native.ensure_skills_registry([str(src)], root + "/cat", None, None)
counts.append(writer_threads())
valid = native.page_index_valid(res[0]["entry_dir"], res[0]["content_sha256"])
src.write_text("# B\\nbody\\n")
native.ensure_skills_registry([str(src)], root + "/cat", None, None)
counts.append(writer_threads())
print(json.dumps([counts, valid]))
"""


@pytest.mark.parametrize("env, threads", [
    ({}, [0, 0, 1, 1]),
    ({"QNT_CACHE_ASYNC_DISK": " yes"}, [0, 0, 1, 1]),
    ({"QNT_CACHE_ASYNC_DISK": "0"}, [0, 0, 0, 0]),
    ({"QNT_CACHE_ASYNC_DISK": "off"}, [0, 0, 0, 0]),
    ({"QNT_CACHE_ASYNC_DISK": "True"}, [0, 0, 0, 0]),
])
def test_writer_thread_is_started_by_the_first_queued_write(tmp_path, env, threads):
    counts, valid = run_child(WRITER_PROBE, env=env, args=[tmp_path])
    assert counts == threads and valid


def test_writer_thread_stays_idle_once_writes_are_synchronous(tmp_path):
    counts = run_child("""
        root = pathlib.Path(sys.argv[1])
        def build(name, config):
            native.configure_memory_cache(config)
            src = root / name
            src.write_text(f"# {name}\\nbody\\n")
            res, = native.ensure_skills_registry([str(src)], str(root / "cat"), None, None)
            return writer_threads()
        print(json.dumps([build("a.md", {"async_disk_writes": False}), build("b.md", None),
                          build("c.md", {"async_disk_writes": False})]))
    """, args=[tmp_path])
    assert counts == [0, 1, 1]


FORKER = """
import time
srcs, root = json.loads(sys.argv[1]), sys.argv[2]
outcomes = []
for attempt in range(3):
    # the parent's writer thread is busy with these entries when it forks
    native.ensure_skills_registry(srcs, f"{root}/parent{attempt}", None, None)
    pid = os.fork()
    if pid == 0:
        try:
            native.ensure_skills_registry(srcs, f"{root}/child{attempt}", None, None)
            os._exit(0 if writer_threads() == 1 else 3)
        except BaseException:
            os._exit(2)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            outcomes.append(os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            outcomes.append("hung")
            break
        time.sleep(0.02)
print(json.dumps(outcomes))
"""


def test_forked_child_builds_and_gets_its_own_writer_thread(tmp_path):
    srcs = [str(write_skill(tmp_path / "src" / f"big{i}.md", skill_text(f"big{i}", sections=150)))
            for i in range(6)]
    assert run_child(FORKER, args=[json.dumps(srcs), tmp_path], timeout=180) == [0, 0, 0]


# ---- several processes on one catalog ----

WORKER = """
import time
files, root, flags = json.loads(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
(flags / f"ready-{os.getpid()}").touch()
while not (flags / "go").exists():
    time.sleep(0.001)
res = native.ensure_skills_registry(files, root, None, None)
print(json.dumps([[r["cache_status"], r["entry_dir"], r["disk_backed"]] for r in res]))
"""


def source_files(tmp_path, n):
    files = [str(p) for p in corpus_files(n)]
    if len(files) < n:  # no corpus here: skills of our own
        files = [str(write_skill(tmp_path / "src" / f"skill{i}.md", sections=1 + i % 7, body_lines=1 + i % 5))
                 for i in range(n)]
    return files


def run_together(tmp_path, count, files, root):
    flags = tmp_path / f"flags-{time.monotonic_ns()}"
    flags.mkdir()
    procs = [start_child(WORKER, args=[json.dumps(files), root, flags]) for _ in range(count)]
    deadline = time.monotonic() + 60
    while len(list(flags.glob("ready-*"))) < count and time.monotonic() < deadline:
        if any(p.poll() is not None for p in procs):
            break
        time.sleep(0.005)
    (flags / "go").touch()
    return [child_result(p) for p in procs]


def test_processes_building_one_catalog_at_once(home, tmp_path):
    files = source_files(tmp_path, 50)
    root = tmp_path / "cat"
    results = run_together(tmp_path, 4, files, root)

    entry_dirs = {entry for res in results for _, entry, _ in res}
    assert all(len(res) == 50 for res in results)
    assert all(disk_backed for res in results for _, _, disk_backed in res)
    assert all(native.page_index_valid(e, os.path.basename(e)) for e in entry_dirs)
    assert leftovers(root) == []
    # Every entry holds what one builder alone writes.
    register(files, tmp_path / "alone")
    assert tree_files(root / "entries") == tree_files(tmp_path / "alone" / "entries")

    before = tree_files(root)
    rerun = run_together(tmp_path, 2, files, root)
    assert {status for res in rerun for status, _, _ in res} == {"hit"}
    assert tree_files(root) == before


BUILDER = """
files, root = json.loads(sys.argv[1]), sys.argv[2]
native.ensure_skills_registry(files, root, None, None)
print("[]")
"""


def test_writer_thread_and_caller_rewriting_one_entry(tmp_path):
    # Each call rebuilds the entry while the writer thread may still be
    # writing the same files from the call before: writes of one target share
    # a temporary name and must not overlap.
    src = write_skill(tmp_path / "big.md", skill_text("big", sections=150))
    run_child("""
        src, root = sys.argv[1], sys.argv[2]
        for _ in range(30):
            res, = native.ensure_skills_registry([src], root, None, None)
            (pathlib.Path(res["nodes_dir"]) / "n2.md").unlink(missing_ok=True)
        native.ensure_skills_registry([src], root, None, None)
        print("[]")
    """, args=[src, tmp_path / "cat"])
    register([src], tmp_path / "alone")
    assert tree_files(tmp_path / "cat") == tree_files(tmp_path / "alone")


def test_exit_while_the_writer_is_busy_leaves_no_temporary_file(tmp_path):
    srcs = [str(write_skill(tmp_path / "src" / f"big{i}.md", skill_text(f"big{i}", sections=150)))
            for i in range(6)]
    for run in range(2):
        run_child(BUILDER, args=[json.dumps(srcs), tmp_path / f"cat{run}"])
        assert leftovers(tmp_path / f"cat{run}") == []


def test_builder_killed_mid_build_leaves_a_state_the_next_call_repairs(home, tmp_path):
    srcs = [str(write_skill(tmp_path / "big" / f"big{i}.md", skill_text(f"big{i}", sections=250, body_lines=4)))
            for i in range(6)]
    root = tmp_path / "cat"
    locks = [root / "entries" / sha256_hex(pathlib.Path(s).read_bytes()) / ".build.lock" for s in srcs]
    proc = start_child(BUILDER, args=[json.dumps(srcs), root])

    # Sample the lock files while the child builds; kill it as soon as one
    # holds its pid, that is while it writes an entry.
    seen = set()
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        for lock in locks:
            try:
                seen.add(lock.read_text())
            except OSError:
                pass
        if f"{proc.pid}\n" in seen:
            proc.send_signal(signal.SIGKILL)
            break
    proc.communicate(timeout=60)
    assert proc.returncode == -signal.SIGKILL, "the builder finished before it could be killed"
    assert seen == {f"{proc.pid}\n"}  # a lock file is never seen without its pid
    shas = [lock.parent.name for lock in locks]
    assert not all(native.page_index_valid(str(lock.parent), sha) for lock, sha in zip(locks, shas))

    # The killed builder's lock names a process that is gone: the next call
    # takes it over at once instead of waiting for it to grow stale.
    res = register(srcs, root)  # a wait for a lock would end in "File exists"
    assert "miss" in {r["cache_status"] for r in res}
    assert all(native.page_index_valid(r["entry_dir"], r["content_sha256"]) for r in res)
    assert not any(lock.exists() for lock in locks)
    assert [p.name for p in (root / "entries").iterdir() if not p.is_dir()] == []
    # Equal to an undisturbed build: the rebuilt entries lost the killed
    # builder's temporary files; in entries it had finished they may stay,
    # and loading them leaves them out.
    register(srcs, tmp_path / "alone")
    rebuilt = {k: v for k, v in tree_files(root / "entries").items() if not k.endswith(f".{proc.pid}.tmp")}
    assert rebuilt == tree_files(tmp_path / "alone" / "entries")
    for r in res:
        if r["cache_status"] == "miss":
            assert not list(pathlib.Path(r["entry_dir"]).rglob("*.tmp"))


# ---- a kill storm ----

def test_kill_storm_leaves_valid_entries_and_nothing_that_blocks(home, tmp_path):
    # Registry builds in three processes on one root, killed at seeded random
    # moments. Where the kills land varies from run to run; the verdict may not.
    files = storm_sources(tmp_path / "src", 40)
    root = tmp_path / "cat"
    run_storm(files, root, tmp_path / "flags", procs=3, kills=12, seed=20261213)

    res = register(files, root)  # the clean call: a lock left standing would end it in "File exists"
    assert all(r["disk_backed"] and r["cache_status"] in ("hit", "miss") for r in res)
    assert all(native.page_index_valid(r["entry_dir"], r["content_sha256"]) for r in res)
    assert not list(root.rglob(".build.lock")) and not (root / ".velm_write_probe").exists()
    # Temporary files stay only where a killed writer left them in an entry
    # that was complete without them; a rebuilt entry has none.
    temps = dead_temporaries(root / "entries")
    assert all(pid not in (None, os.getpid()) and not process_exists(pid) for pid in temps.values())
    rebuilt = {pathlib.Path(r["entry_dir"]).name for r in res if r["cache_status"] == "miss"}
    assert not [t for t in temps if t.split("/")[0] in rebuilt or "/" not in t]  # nor any in entries/ itself

    alone = register(files, tmp_path / "alone")
    assert {k: v for k, v in tree_files(root / "entries").items() if k not in temps} == \
        tree_files(tmp_path / "alone" / "entries")
    for r, a in zip(res, alone):
        assert native.load_skills_index_from_entry(r["entry_dir"], r["doc_id"]) == \
            native.load_skills_index_from_entry(a["entry_dir"], a["doc_id"])


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True
