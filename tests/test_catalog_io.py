"""Writing indexes to directories and loading them back through the hot cache."""

import errno
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from velmora import _native as n

from catalog_helpers import json_text, make_entry, os_error, put

# The directory holding the velmora package these tests import (the source
# tree or site-packages), for subprocesses.
PACKAGE_ROOT = Path(n.__file__).resolve().parents[1]


def tree_of(root: Path):
    """Every file below root, relative path -> bytes."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


# ---- write_skills_index ----


def test_write_puts_every_file_below_the_directory(tmp_path):
    out = tmp_path / "a" / "out"
    files = {"nodes/page_index.json": '{"id": "x"}\n', "nodes/n2.md": "é\n", "deep/er/f.txt": "", "top": "t"}
    assert n.write_skills_index({"documents": {"ignored": 1}, "files": files}, str(out)) is None
    assert tree_of(out) == {k: v.encode() for k, v in files.items()}
    # Files the index does not name stay; named ones are replaced whole.
    put(out / "keep.txt", "k")
    n.write_skills_index({"files": {"top": "new"}}, str(out))
    assert (out / "keep.txt").read_text() == "k" and (out / "top").read_text() == "new"
    assert not [p for p in out.rglob(".*.tmp")]


@pytest.mark.parametrize(
    "index",
    [{}, {"files": {}}, [1, 2], None, "files", {"files": [["nodes/x", "y"]]}, {"files": {"nodes/n2.md": 5, "n": None}}],
)
def test_write_without_usable_files_creates_only_the_directory(tmp_path, index):
    out = tmp_path / "out"
    assert n.write_skills_index(index, str(out)) is None
    assert out.is_dir() and not os.listdir(out)


@pytest.mark.parametrize(
    "key",
    ["../escape.md", "/abs/x.md", "nodes/../../escape.md", "..", "nodes/..", "a/../b", "//x"],
)
def test_keys_leaving_the_directory_are_refused_before_writing(tmp_path, key):
    out = tmp_path / "deep" / "out"
    files = {"nodes/a.md": "a", key: "x", "nodes/z.md": "z"}
    with pytest.raises(ValueError) as e:
        n.write_skills_index({"files": files}, str(out))
    assert str(e.value) == f"file path leaves the output directory: {key}"
    assert not (tmp_path / "deep").exists()
    assert not Path("/abs").exists()


@pytest.mark.parametrize("key", ["..md", "nodes/..x", "a..b/c", "./nodes/n.md", "nodes//n.md"])
def test_keys_that_only_look_odd_are_written(tmp_path, key):
    out = tmp_path / "out"
    n.write_skills_index({"files": {key: "v"}}, str(out))
    assert (out / key).read_text() == "v"


def test_write_errors(tmp_path):
    blocker = put(tmp_path / "file", "x")
    cases = [
        ({}, str(blocker), os_error(errno.EEXIST)),
        ({"nodes/n2.md": "x"}, str(blocker / "out"), os_error(errno.ENOTDIR)),
        ({"file/n2.md": "x"}, str(tmp_path), os_error(errno.EEXIST)),
    ]
    (tmp_path / "d" / "nodes" / "n2.md").mkdir(parents=True)
    cases.append(({"nodes/n2.md": "x"}, str(tmp_path / "d"), os_error(errno.EISDIR)))
    for files, out, message in cases:
        with pytest.raises(ValueError) as e:
            n.write_skills_index({"files": files}, out)
        assert str(e.value) == message
    assert os.listdir(tmp_path / "d" / "nodes") == ["n2.md"]  # the temporary file is gone


def test_write_argument_errors(tmp_path):
    with pytest.raises(ValueError) as e:
        n.write_skills_index({"files": {"a": object()}}, str(tmp_path / "out"))
    assert str(e.value) == "unsupported type object"
    with pytest.raises(ValueError):
        n.write_skills_index({"files": {1: "x"}}, str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


# ---- loading ----


def test_round_trip_through_a_second_directory(tmp_path, home):
    entry = make_entry(tmp_path, "e1")
    loaded = n.load_skills_index_from_entry(str(entry), "skill")
    assert list(loaded) == ["documents", "files"]
    assert list(loaded["documents"]) == ["skill"]
    assert loaded["files"] == {k: v.decode() for k, v in tree_of(entry).items()}
    copy = tmp_path / "copy"
    n.write_skills_index(loaded, str(copy))
    assert tree_of(copy) == tree_of(entry)
    assert n.load_skills_index_from_dir(str(copy)) == loaded
    assert n.skills_index_from_decomposed_dir(str(copy)) == loaded
    # The build's own dict also writes the same tree.
    built = n.build_page_index_for_file(str(tmp_path / "src" / "e1" / "skill.md"), None)
    assert built == loaded


def test_entry_load_files_by_the_given_doc_id(tmp_path, home):
    entry = make_entry(tmp_path, "e")
    docs = n.load_skills_index_from_entry(str(entry), "other")["documents"]
    assert list(docs) == ["other"]
    assert docs["other"]["id"] == "skill"
    assert n.load_skills_index_from_dir(str(entry))["documents"]["skill"] == docs["other"]


def test_nodes_listing_rules(tmp_path, home):
    entry = make_entry(tmp_path, "e")
    nodes = entry / "nodes"
    put(nodes / "notes.txt", "notes")
    put(nodes / ".n2.md.123.tmp", "leftover")
    put(nodes / "sub" / "n9.md", "ignored")
    put(nodes / "a\\b.md", "backslash")
    os.symlink(put(tmp_path / "outside.md", "linked"), nodes / "link.md")
    os.symlink(tmp_path / "gone", nodes / "broken.md")
    put(Path(os.fsdecode(bytes(nodes) + b"/odd\xff.md")), "odd")
    files = n.load_skills_index_from_dir(str(entry))["files"]
    assert files["nodes/notes.txt"] == "notes"
    assert "nodes/.n2.md.123.tmp" not in files  # a writer's temporary file is not part of the entry
    assert files["nodes/link.md"] == "linked"
    assert files["nodes/odd\ufffd.md"] == "odd"
    assert files["nodes/a/b.md"] == "backslash"
    assert not [k for k in files if "sub" in k or "broken" in k]
    put(entry / "metadata.json", "{}")  # files outside nodes/ are not loaded
    assert "metadata.json" not in n.load_skills_index_from_entry(str(entry), "fresh-key")["files"]


def test_a_hostile_entry_cannot_write_outside_a_copy(tmp_path, home):
    # A node file named with backslashes loads under a key that climbs out of
    # nodes/; writing that index elsewhere is refused as a whole.
    entry = make_entry(tmp_path, "e")
    put(entry / "nodes" / "..\\..\\..\\evil.md", "boo")
    index = n.load_skills_index_from_entry(str(entry), "d")
    assert index["files"]["nodes/../../../evil.md"] == "boo"
    with pytest.raises(ValueError) as e:
        n.write_skills_index(index, str(tmp_path / "copy" / "x"))
    assert str(e.value) == "file path leaves the output directory: nodes/../../../evil.md"
    assert not (tmp_path / "copy").exists() and not (tmp_path / "evil.md").exists()


@pytest.mark.parametrize(
    "page_index, doc",
    [
        ({"id": "x"}, {"doc_name": "", "id": "x", "line_count": 0, "path": "", "structure": [], "type": "md"}),
        (
            {"id": "x", "type": 1, "path": None, "doc_name": "d", "line_count": 4294967295, "structure": {"k": 1},
             "frontmatter": 1, "preamble": "p", "extra": True},
            {"doc_name": "d", "id": "x", "line_count": 4294967295, "path": "", "preamble": "p",
             "structure": {"k": 1}, "type": "md"},
        ),
        ({"id": "x", "line_count": -1}, None),
        ({"id": "x", "line_count": 2.5}, None),
        ({"id": "x", "line_count": 4294967296}, None),
        ({"id": "x", "line_count": "3"}, None),
        ({"id": "x", "frontmatter_fields": {"b": 1, "a": 2}}, [{"a": 2}, {"b": 1}]),
        ({"id": "x", "frontmatter_fields": "---\nk: v\n---"}, [{"k": "v"}]),
        ({"id": "x", "frontmatter_fields": [{"z": 1}, 5]}, [{"z": 1}, 5]),
        ({"id": "x", "frontmatter_fields": "no frontmatter"}, "absent"),
        ({"id": "x", "frontmatter_fields": None}, "absent"),
        ({"id": "x", "frontmatter_fields": 3}, "absent"),
    ],
)
def test_tolerant_document_reading(tmp_path, page_index, doc):
    entry = tmp_path / "e"
    put(entry / "nodes" / "page_index.json", json_text(page_index))
    got = n.load_skills_index_from_entry(str(entry), "d")["documents"]["d"]
    if isinstance(doc, dict):
        assert got == doc
    elif doc is None:
        assert got["line_count"] == 0
    elif doc == "absent":
        assert "frontmatter_fields" not in got
    else:
        assert got["frontmatter_fields"] == doc


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda e: e.mkdir(), "page_index.json not readable at {e}/nodes: " + os_error(errno.ENOENT)),
        (lambda e: put(e / "nodes", "file"), "page_index.json not readable at {e}/nodes: " + os_error(errno.ENOTDIR)),
        (lambda e: put(e / "nodes" / "page_index.json", "{}"), "no skill document found in entry directory: {e}"),
        (lambda e: put(e / "nodes" / "page_index.json", "[]"), "no skill document found in entry directory: {e}"),
        (lambda e: put(e / "nodes" / "page_index.json", '{"id": 1}'), "no skill document found in entry directory: {e}"),
        (lambda e: put(e / "nodes" / "page_index.json", "{"), "page_index.json not readable at {e}/nodes: "),
        (lambda e: (e / "nodes" / "page_index.json").mkdir(parents=True), "page_index.json not readable at {e}/nodes: " + os_error(errno.EISDIR)),
        (
            lambda e: (put(e / "nodes" / "page_index.json", '{"id": "x"}'), put(e / "nodes" / "n2.md", b"\xff")),
            "stream did not contain valid UTF-8",
        ),
    ],
    ids=["no-nodes", "nodes-is-file", "empty-object", "array", "numeric-id", "not-json", "page-index-dir", "bad-node-file"],
)
def test_entry_load_failures(tmp_path, make, message):
    entry = tmp_path / "e"
    make(entry)
    with pytest.raises(ValueError) as e:
        n.load_skills_index_from_entry(str(entry), "d")
    assert str(e.value).startswith(message.format(e=entry))
    if message.endswith(": "):
        assert " at line 1 column " in str(e.value)
    # A failure is not cached: the repaired entry loads.
    shutil.rmtree(entry) if entry.is_dir() else entry.unlink()
    put(entry / "nodes" / "page_index.json", '{"id": "x"}')
    assert list(n.load_skills_index_from_entry(str(entry), "d")["documents"]) == ["d"]


@pytest.mark.parametrize(
    "content",
    [None, "{}", '{"id": 7}', "[1]", '"id"', "dir"],
)
def test_dir_load_needs_a_string_id(tmp_path, content):
    entry = tmp_path / "e"
    if content == "dir":
        (entry / "nodes" / "page_index.json").mkdir(parents=True)
    elif content is not None:
        put(entry / "nodes" / "page_index.json", content)
    for load in (n.load_skills_index_from_dir, n.skills_index_from_decomposed_dir):
        with pytest.raises(ValueError) as e:
            load(str(entry))
        assert str(e.value) == f"could not infer doc_id from entry directory: {entry}"


@pytest.mark.parametrize(
    "content, message",
    [
        (b"\xfe{}", "stream did not contain valid UTF-8"),
        (b'{"id": "x"', "at line 1 column"),
        (("[" * 513 + "]" * 513).encode(), "recursion limit exceeded at line 1 column 513"),
    ],
)
def test_dir_load_reports_the_page_index_error_alone(tmp_path, content, message):
    entry = tmp_path / "e"
    put(entry / "nodes" / "page_index.json", content)
    with pytest.raises(ValueError) as e:
        n.load_skills_index_from_dir(str(entry))
    assert message in str(e.value)
    assert "not readable" not in str(e.value) and "infer" not in str(e.value)




# ---- the hot cache ----


def test_cached_copies_outlive_the_entry(tmp_path, home):
    entry = make_entry(tmp_path, "e")
    first = n.load_skills_index_from_entry(str(entry), "d")
    first["documents"]["d"]["id"] = "changed"  # a copy: the cache is untouched
    first["files"].clear()
    shutil.rmtree(entry)
    again = n.load_skills_index_from_entry(str(entry), "d")
    assert again["documents"]["d"]["id"] == "skill" and again["files"]
    # The cache is keyed by path text and doc_id: other keys go to the disk.
    for path, doc_id in [(str(entry), "other"), (str(entry) + "/", "d"), (str(entry) + "/.", "d")]:
        with pytest.raises(ValueError):
            n.load_skills_index_from_entry(path, doc_id)


def test_later_changes_on_disk_are_not_seen_while_cached(tmp_path, home):
    entry = make_entry(tmp_path, "e")
    before = n.load_skills_index_from_dir(str(entry))
    n.update_skill_document_source_path(str(entry), "skill", "/moved.md")
    assert n.load_merged_skill_document_json(str(entry), "skill")["path"] == "/moved.md"
    assert n.load_skills_index_from_dir(str(entry)) == before
    assert n.load_skills_index_from_entry(str(entry) + "//", "skill")["documents"]["skill"]["path"] == "/moved.md"


CACHE_PROBE = textwrap.dedent(
    """
    import json, os, shutil, sys
    from velmora import _native as n
    root = sys.argv[1]
    entries = sorted(os.path.join(root, d) for d in os.listdir(root))
    for step in json.loads(sys.argv[2]):
        n.load_skills_index_from_entry(entries[step], "d")
    for e in entries:
        shutil.rmtree(e)
    alive = []
    for i, e in enumerate(entries):
        try:
            n.load_skills_index_from_entry(e, "d")
            alive.append(i)
        except ValueError:
            pass
    print(json.dumps(alive))
    """
)


@pytest.mark.parametrize(
    "capacity, loads, alive",
    [
        ("0", [0, 1, 2], [2]),  # capacity 0 holds one entry
        ("2", [0, 1, 0, 2], [0, 2]),  # the lookup of 0 makes 1 the oldest
        ("2", [0, 1, 1, 1, 2], [1, 2]),
        (" +3 ", [0, 1, 2, 3], [1, 2, 3]),
        ("-1", [0, 1, 2, 3], [0, 1, 2, 3]),  # a bad value keeps the default of 64
        ("", [0, 1, 2, 3], [0, 1, 2, 3]),
        ("18446744073709551616", [0, 1, 2, 3], [0, 1, 2, 3]),
        ("2k", [0, 1, 2, 3], [0, 1, 2, 3]),
        ("\u20032\u3000", [0, 1, 2, 3], [2, 3]),  # Unicode white space is trimmed
        (b"2\xff", [0, 1, 2, 3], [0, 1, 2, 3]),  # not UTF-8: the default
    ],
)
def test_skills_index_cache_capacity(tmp_path, capacity, loads, alive):
    root = tmp_path / "entries"
    for i in range(4):
        put(root / f"e{i}" / "nodes" / "page_index.json", '{"id": "d"}')
    env = {**os.environ, "QNT_CACHE_LRU_SKILLS_INDEX": capacity, "PYTHONPATH": str(PACKAGE_ROOT)}
    out = subprocess.run(
        [sys.executable, "-c", CACHE_PROBE, str(root), json.dumps(loads)],
        env=env, capture_output=True, text=True, check=True,
    ).stdout
    assert json.loads(out) == alive


# ---- paths holding a NUL character name no file ----

NUL_PATH = "file name contained an unexpected NUL byte"


def test_nul_in_a_path_is_never_cut_short(tmp_path, home):
    put(tmp_path / "skills" / "a.md")
    entry = make_entry(tmp_path, "e")
    out = tmp_path / "out"
    for call in (
        lambda: n.write_skills_index({"files": {"n2.md\x00.txt": "x"}}, str(out)),
        lambda: n.write_skills_index({"files": {"n2.md": "x"}}, str(out) + "\x00junk"),
        lambda: n.build_page_index_for_file(str(tmp_path / "skills" / "a.md") + "\x00.txt", None),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == NUL_PATH
    assert os.listdir(out) == []  # created first, as for every write
    with pytest.raises(ValueError) as e:
        n.build_skills_index([str(tmp_path / "skills") + "\x00junk"], None)
    assert str(e.value).startswith(f"skills directory not found: {tmp_path}/skills")
    assert not n.page_index_valid(str(entry) + "\x00", "")
    with pytest.raises(ValueError) as e:
        n.load_skills_index_from_entry(str(entry) + "\x00", "d")
    assert str(e.value).startswith(f"page_index.json not readable at {entry}")


def test_error_messages_keep_a_nul(tmp_path):
    with pytest.raises(ValueError) as e:
        n.build_skills_index([str(tmp_path) + "\x00junk"], None)
    assert str(e.value) == f"skills directory not found: {tmp_path}\x00junk"
