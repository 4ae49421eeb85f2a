"""The velmora command line, run as a person would: in a subprocess, with its
exit status and what it prints."""

import errno
import hashlib
import json
import os
import pathlib
import pty
import re
import select
import shutil
import subprocess
import sys

import pytest

from velmora import _native as native

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "skills"


def velmora(*args, env=None, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "velmora", *map(str, args)],
        capture_output=True, text=True, env=env, cwd=cwd, timeout=300,
    )


@pytest.fixture
def corpus(tmp_path, monkeypatch):
    """Copies of the example skills, a catalog holding them, and a private home."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    skills = tmp_path / "skills"
    shutil.copytree(EXAMPLES, skills)
    catalog = tmp_path / "catalog"
    files = sorted(str(p) for p in skills.rglob("*.md"))
    native.ensure_skills_registry(files, str(catalog), None, "disk")
    return {
        "skills": skills,
        "file": skills / "pdf-tools" / "SKILL.md",
        "other": skills / "git-notes" / "SKILL.md",
        "cat": catalog,
        "nocat": tmp_path / "nowhere",
        "tmp": tmp_path,
    }


# (arguments, exit status, a line of the output, as a regular expression)
CASES = [
    ([], 2, r"required: COMMAND"),
    (["--help"], 0, r"^usage: velmora"),
    (["bogus"], 2, r"invalid choice: 'bogus'"),
    (["index", "--help"], 0, r"--catalog ROOT"),
    (["tree", "--help"], 0, r"^usage: velmora tree"),
    (["show", "--help"], 0, r"--keep-all-headers"),
    (["tokens", "--help"], 0, r"--encoding"),
    (["catalog", "--help"], 0, r"^\s+gc\s+remove the entries"),
    (["catalog", "{cat}", "gc", "--help"], 0, r"--keep PATH"),
    # index
    (["index", "{skills}", "--catalog", "{cat}"], 0, r"^4 entries: 4 hits, 0 misses, 0 memory fallbacks in [\d.]+ s$"),
    (["index", "{skills}", "--catalog", "{tmp}/new", "--text", "--json"], 0, r'^  "misses": 4,$'),
    (["index", "{file}", "--catalog", "{tmp}/mem", "--policy", "memory"], 0, r"^1 entries: 0 hits, 0 misses, 1 memory"),
    (["index", "{tmp}/missing", "--catalog", "{cat}"], 1, r"^velmora: no such file or directory: .*missing$"),
    (["index", "{skills}", "--policy", "bogus"], 2, r"invalid choice: 'bogus'"),
    (["index"], 2, r"required: PATH"),
    # tree
    (["tree", "{file}"], 0, r"^   3    10      12    Merging$"),
    (["tree", "{file}", "--json"], 0, r'"title": "\(frontmatter\)"'),
    (["tree", "{tmp}/nope.md"], 1, r"^velmora: not a file: .*nope.md$"),
    # show
    (["show", "{file}", "--nodes", "3"], 0, r"^--- node 3, line 10, 12 tokens ---$"),
    (["show", "{file}", "--lines", "14", "--markdown"], 0, r"^## Splitting$"),
    (["show", "{file}", "--nodes", "5", "--markdown", "--json"], 0, r'"matched_node_ids": \['),
    (["show", "{file}", "--nodes", "x"], 1, r"^velmora: Invalid node_id format"),
    (["show", "{file}", "--nodes", "99"], 1, r"no node 99$"),
    (["show", "{file}", "--lines", "13", "--markdown"], 1, r"no section starts on line 13$"),
    (["show", "{file}"], 2, r"one of the arguments --nodes --lines is required"),
    (["show", "{file}", "--nodes", "3", "--lines", "4"], 2, r"not allowed with argument"),
    (["show", "{file}", "--nodes", "3", "--keep-all-headers"], 2, r"--keep-all-headers needs --markdown"),
    # tokens
    (["tokens", "{file}", "{other}"], 0, r"^\s+\d+ total$"),
    (["tokens", "{skills}", "--encoding", "o200k_base", "--json"], 0, r'"encoding": "o200k_base"'),
    (["tokens", "{file}", "--encoding", "cl100k"], 2, r"invalid choice: 'cl100k'"),
    (["tokens", "{file}", "{tmp}/gone.md"], 1, r"^velmora: no such file or directory: .*gone.md$"),
    # catalog
    (["catalog", "{cat}", "ls"], 0, r"^[0-9a-f]{12}  skill +\d+ +\d+  .*pdf-tools/SKILL\.md$"),
    (["catalog", "{cat}", "ls", "--json"], 0, r'"doc_id": "fonts"'),
    (["catalog", "{cat}", "verify"], 0, r"^4 of 4 entries valid"),
    (["catalog", "{cat}", "repair"], 0, r"^0 entries repaired$"),
    (["catalog", "{nocat}", "ls"], 1, r"^velmora: not a catalog: .*nowhere"),
    (["catalog", "{cat}"], 2, r"required: ACTION"),
    (["catalog", "{cat}", "gc"], 2, r"required: --keep"),
    (["catalog", "{cat}", "gc", "--keep", "{tmp}/missing"], 1, r"no such file or directory"),
    (["catalog", "{cat}", "gc", "--keep", "{skills}", "--dry-run"], 0, r"^0 entries would be removed, 4 kept"),
]


@pytest.mark.parametrize("args, status, line", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(corpus, args, status, line):
    run = velmora(*(a.format(**corpus) for a in args))
    output = run.stdout + run.stderr
    assert run.returncode == status, output
    assert re.search(line, output, re.MULTILINE), output
    assert "Traceback" not in output
    if status == 0:
        # Nothing but results on standard output; no bar outside a terminal.
        assert "━" not in run.stderr


def test_json_outputs_parse(corpus):
    for args in (["tree", corpus["file"]], ["tokens", corpus["skills"]], ["catalog", corpus["cat"], "ls"]):
        run = velmora(*args, "--json")
        assert run.returncode == 0
        json.loads(run.stdout)


def test_verify_and_repair_a_damaged_catalog(corpus):
    entries = sorted((corpus["cat"] / "entries").iterdir())
    (entries[0] / "nodes" / "n2.md").unlink()
    (entries[1] / "nodes" / "page_index.json").unlink()
    run = velmora("catalog", corpus["cat"], "verify")
    assert run.returncode == 1
    assert f"invalid   {entries[0]}" in run.stdout and f"invalid   {entries[1]}" in run.stdout
    run = velmora("catalog", corpus["cat"], "repair")
    assert run.returncode == 1
    assert f"repaired     {entries[0]}" in run.stdout
    assert f"unrepairable {entries[1]}" in run.stdout
    assert native.page_index_valid(str(entries[0]), entries[0].name)
    # Indexing the sources again rebuilds the entry repair could not save.
    assert velmora("index", corpus["skills"], "--catalog", corpus["cat"]).returncode == 0
    assert velmora("catalog", corpus["cat"], "verify").returncode == 0


def test_progress_bar_in_a_terminal(corpus):
    """Under a terminal the bar is drawn on standard error and the summary
    follows it; the delay before the bar is lowered to nothing."""
    env = dict(os.environ, VELMORA_PROGRESS_DELAY="0", TERM="xterm", COLUMNS="100")
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(
        [sys.executable, "-m", "velmora", "index", str(corpus["skills"]), "--catalog", str(corpus["tmp"] / "fresh")],
        stdin=subprocess.DEVNULL, stdout=secondary, stderr=secondary, env=env,
    )
    os.close(secondary)
    chunks = []
    while True:
        ready, _, _ = select.select([primary], [], [], 300)
        if not ready:
            break
        try:
            data = os.read(primary, 65536)
        except OSError as e:  # the terminal closes when the process ends
            if e.errno != errno.EIO:
                raise
            break
        if not data:
            break
        chunks.append(data)
    os.close(primary)
    assert proc.wait(timeout=300) == 0
    output = b"".join(chunks).decode("utf-8", "replace")
    assert "indexing" in output and "━" in output
    assert "4/4" in output
    summary = output.index("4 entries: 0 hits, 4 misses")
    assert summary > output.rindex("4/4")


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def test_gc_keeps_exactly_the_entries_of_the_kept_sources(corpus):
    cat, skills = corpus["cat"], corpus["skills"]
    entries = cat / "entries"
    # A source edited (its old entry is stale) and one deleted.
    pdf = corpus["file"]
    old_pdf = sha256(pdf)
    pdf.write_text(pdf.read_text() + "\nOne more line.\n")
    native.ensure_skills_registry([str(pdf)], str(cat), None, None)
    gone = corpus["other"]
    old_gone = sha256(gone)
    gone.unlink()
    # An abandoned entry locked by a builder that was killed: its lock names
    # a process that no longer exists.
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    abandoned = entries / ("a" * 64)
    (abandoned / "nodes").mkdir(parents=True)
    (abandoned / ".build.lock").write_text(dead.stdout)
    # An entry being built right now: its lock names a live process.
    building = entries / ("b" * 64)
    (building / "nodes").mkdir(parents=True)
    (building / ".build.lock").write_text(f"{os.getpid()}\n")
    # A stale entry a builder is waiting to lock: its staged lock stays.
    waited = entries / ("c" * 64)
    (waited / "nodes").mkdir(parents=True)
    (waited / "nodes" / "n2.md").write_text("old")
    staged = waited / f".build.lock.0.{os.getpid()}.tmp"
    staged.write_text(f"{os.getpid()}\n")
    # Things that are not entries, and a file outside entries/.
    (entries / "notes.txt").write_text("mine")
    (cat / "keep-me.txt").write_text("mine")

    kept = {sha256(p) for p in skills.rglob("*.md")}
    before = {p.name for p in entries.iterdir()}
    assert {old_pdf, old_gone} <= before

    run = velmora("catalog", cat, "gc", "--keep", skills, "--json")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    after = {p.name for p in entries.iterdir()}
    assert after == kept | {building.name, waited.name, "notes.txt"}
    assert {pathlib.Path(p).name for p in report["removed"]} == {old_pdf, old_gone, abandoned.name, waited.name}
    assert [p.name for p in waited.iterdir()] == [staged.name]
    assert [pathlib.Path(p).name for p in report["busy"]] == [building.name]
    assert (building / ".build.lock").read_text() == f"{os.getpid()}\n"
    assert (cat / "keep-me.txt").exists()
    for name in kept:
        assert native.page_index_valid(str(entries / name), name)
    # Kept sources are served from their entries as before.
    statuses = {e["cache_status"] for e in native.ensure_skills_registry(
        sorted(str(p) for p in skills.rglob("*.md")), str(cat), None, None)}
    assert statuses == {"hit"}
