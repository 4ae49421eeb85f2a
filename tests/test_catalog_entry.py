"""Catalog entry files: validity, page index reads, metadata and source-path updates."""

import errno
import json
import os

import pytest

from velmora import _native as n

from catalog_helpers import json_text, make_entry, os_error, put

HASH = "ab" * 32


def page_index_path(entry):
    return entry / "nodes" / "page_index.json"


def rewrite_page_index(entry, value):
    page_index_path(entry).write_text(json_text(value) if not isinstance(value, str) else value)


# ---- page_index_valid ----


def test_a_written_entry_is_valid(tmp_path, home):
    entry = make_entry(tmp_path, HASH)
    assert sorted(os.listdir(entry / "nodes")) == ["n0.md", "n1.md", "n2.md", "n3.md", "page_index.json"]
    assert n.page_index_valid(str(entry), HASH)
    assert n.page_index_valid(str(entry) + "/", HASH)
    assert n.page_index_valid(str(entry), "")
    assert not n.page_index_valid(str(entry), HASH.upper())
    assert not n.page_index_valid(str(entry), HASH[:-1])
    # The name alone is ignored with an empty hash; metadata.json is never needed.
    other = make_entry(tmp_path, "plain-name")
    assert n.page_index_valid(str(other), "")
    assert not n.page_index_valid(str(other), HASH)
    assert not n.page_index_valid(str(entry) + "/..", HASH)
    assert not n.page_index_valid(str(tmp_path / "missing"), "")


@pytest.mark.parametrize(
    "damage",
    [
        lambda e: os.remove(e / "nodes" / "n3.md"),
        lambda e: os.remove(e / "nodes" / "n0.md"),
        lambda e: (os.remove(e / "nodes" / "n2.md"), os.mkdir(e / "nodes" / "n2.md")),
        lambda e: (os.remove(e / "nodes" / "n2.md"), os.symlink(e / "gone", e / "nodes" / "n2.md")),
        lambda e: os.remove(page_index_path(e)),
        lambda e: (os.remove(page_index_path(e)), os.mkdir(page_index_path(e))),
        lambda e: rewrite_page_index(e, "{"),
        lambda e: rewrite_page_index(e, "{}\n{}"),
        lambda e: page_index_path(e).write_bytes(b'{"structure": "\xff"}'),
        lambda e: rewrite_page_index(e, []),
        lambda e: rewrite_page_index(e, {"id": "x"}),
        lambda e: rewrite_page_index(e, "[" * 600 + "]" * 600),
    ],
    ids=[
        "missing-node", "missing-frontmatter-node", "node-is-dir", "node-broken-link", "no-page-index",
        "page-index-is-dir", "truncated-json", "two-values", "not-utf8", "array", "no-structure", "too-deep",
    ],
)
def test_damaged_entries_are_invalid(tmp_path, home, damage):
    entry = make_entry(tmp_path, HASH)
    damage(entry)
    assert n.page_index_valid(str(entry), HASH) is False


@pytest.mark.parametrize(
    "structure, needed",
    [
        ([{"node_id": 3}, {"node_id": 1, "nodes": [{"node_id": 3}]}], [1, 3]),
        ([{"node_id": "3"}, {"node_id": -1}, {"node_id": 2.0}, {"node_id": 2**32}], []),
        ([{"node_id": 2**32 - 1}], [2**32 - 1]),
        ({"node_id": 5, "nodes": {"node_id": 6}, "other": {"node_id": 7}}, [5]),
        ([[{"node_id": 4}]], [4]),
        ("text", []),
        (None, []),
    ],
)
def test_node_files_needed_by_a_structure(tmp_path, structure, needed):
    entry = tmp_path / HASH
    put(page_index_path(entry), json_text({"structure": structure}))
    assert n.page_index_valid(str(entry), HASH) == (not needed)
    for i, node_id in enumerate(needed):
        put(entry / "nodes" / f"n{node_id}.md", "x")
        assert n.page_index_valid(str(entry), HASH) == (i == len(needed) - 1)


def test_node_file_through_a_symbolic_link_counts(tmp_path):
    entry = tmp_path / "e"
    put(page_index_path(entry), json_text({"structure": [{"node_id": 2}]}))
    os.symlink(put(tmp_path / "elsewhere.md"), entry / "nodes" / "n2.md")
    assert n.page_index_valid(str(entry), "")




# ---- load_merged_skill_document_json ----


def test_load_merged_document(tmp_path, home):
    entry = make_entry(tmp_path, HASH)
    expected = json.loads(page_index_path(entry).read_text())
    assert n.load_merged_skill_document_json(str(entry), "anything") == expected
    assert n.load_merged_skill_document_json(str(entry), "") == expected
    assert list(n.load_merged_skill_document_json(str(entry), "x")) == sorted(expected)
    for value in (42, [1, "a"], {"no": "id"}, "text", None):
        rewrite_page_index(entry, json.dumps(value))
        assert n.load_merged_skill_document_json(str(entry), "x") == value


def nested(depth):
    return "[" * depth + "]" * depth


@pytest.mark.parametrize(
    "content, inner",
    [
        (None, os_error(errno.ENOENT)),
        (b'{"a": 1,}', None),
        (b"", None),
        (b"{} x", None),
        (b'{"a": "\xc0"}', "stream did not contain valid UTF-8"),
        (nested(513).encode(), "recursion limit exceeded at line 1 column 513"),
        (b'{"k":\n\n  ' + nested(600).encode() + b"}", "recursion limit exceeded at line 3 column 514"),
        (b"{\n\n  " + nested(600).encode(), "key must be a string at line 3 column 3"),
    ],
)
def test_unreadable_page_index(tmp_path, content, inner):
    entry = tmp_path / "e"
    (entry / "nodes").mkdir(parents=True)
    if content is not None:
        page_index_path(entry).write_bytes(content)
    with pytest.raises(ValueError) as e:
        n.load_merged_skill_document_json(str(entry), "x")
    prefix = f"page_index.json not readable at {entry}/nodes: "
    assert str(e.value).startswith(prefix)
    detail = str(e.value)[len(prefix):]
    if inner is None:
        assert " at line " in detail and " column " in detail, detail
    else:
        assert detail == inner


def test_nesting_up_to_the_limit_is_read(tmp_path):
    entry = tmp_path / "e"
    put(page_index_path(entry), nested(512))
    value = n.load_merged_skill_document_json(str(entry), "x")
    depth = 0
    while value:
        value, depth = value[0], depth + 1
    assert depth == 511


def test_large_page_index(tmp_path):
    entry = tmp_path / HASH
    structure = [{"line_num": i, "node_id": i, "title": "t" * 50} for i in range(2, 100_002)]
    put(page_index_path(entry), json_text({"id": "big", "structure": structure}))
    assert not n.page_index_valid(str(entry), HASH)
    assert n.load_merged_skill_document_json(str(entry), "big")["structure"][-1]["node_id"] == 100_001


# ---- finalize_skill_document_json and metadata.json ----


def finalize(entry, **kw):
    args = {"pipeline": "", "index_params": None, "source_path": "/src/x.md", **kw}
    return n.finalize_skill_document_json(str(entry), "x", **args)


@pytest.mark.parametrize(
    "kw, has_home, expected",
    [
        ({}, True, {"source_path": "/src/x.md"}),
        ({}, False, {}),
        ({"pipeline": "p", "index_params": {"b": [1, None], "a": "é"}}, True,
         {"index_params": {"a": "é", "b": [1, None]}, "pipeline": "p", "source_path": "/src/x.md"}),
        ({"pipeline": "p", "index_params": {}}, False, {"index_params": {}, "pipeline": "p"}),
        ({"index_params": False, "source_path": "HOME/skills/a.md"}, True, {"index_params": False, "source_path": "~/skills/a.md"}),
        ({"index_params": 0, "source_path": "HOME"}, True, {"index_params": 0, "source_path": "~/"}),
        ({"source_path": "HOME//x"}, True, {"source_path": "~/x"}),
        ({"source_path": "HOMEice/a.md"}, True, {"source_path": "~/ice/a.md"}),
        ({"source_path": "C:\\x\\y.md"}, True, {"source_path": "C:/x/y.md"}),
        ({"content_sha256": "abc", "built_at": "now"}, True, {"source_path": "/src/x.md"}),
    ],
)
def test_metadata_file(tmp_path, monkeypatch, kw, has_home, expected):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    if "source_path" in kw:
        kw = {**kw, "source_path": kw["source_path"].replace("HOME", str(home))}
    if not has_home:
        monkeypatch.delenv("HOME")
        monkeypatch.delenv("USERPROFILE", raising=False)
    entry = tmp_path / "e"
    put(page_index_path(entry), json_text({"id": "doc", "structure": []}))
    put(entry / "metadata.json", json_text({"old": "dropped", "pipeline": "old"}))
    assert finalize(entry, **kw) == {"id": "doc", "structure": []}
    assert (entry / "metadata.json").read_text() == json_text(expected)


def test_finalize_writes_metadata_before_failing_on_the_page_index(tmp_path, home):
    entry = tmp_path / "e"
    with pytest.raises(ValueError) as e:
        finalize(entry, pipeline="p")
    assert str(e.value) == f"page_index.json not readable at {entry}/nodes: {os_error(errno.ENOENT)}"
    assert (entry / "metadata.json").read_text() == json_text({"pipeline": "p", "source_path": "/src/x.md"})


def test_finalize_arguments(tmp_path, home):
    entry = make_entry(tmp_path, HASH)
    with pytest.raises(TypeError):
        n.finalize_skill_document_json(str(entry), "x", "p", None, "/s")  # keyword-only
    with pytest.raises(TypeError) as e:
        n.finalize_skill_document_json(str(entry), "x", pipeline="p", source_path="/s")
    assert str(e.value) == "finalize_skill_document_json() missing 1 required keyword argument: 'index_params'"
    with pytest.raises(ValueError) as e:
        finalize(entry, index_params={"k": object()})
    assert str(e.value) == "unsupported type object"
    assert not (entry / "metadata.json").exists()


# ---- update_skill_document_source_path ----


def test_update_source_path(tmp_path, home):
    entry = make_entry(tmp_path, HASH)
    before = json.loads(page_index_path(entry).read_text())
    put(entry / "metadata.json", json_text({"index_params": [1], "pipeline": "p", "source_path": "/old", "x": 1}))
    result = n.update_skill_document_source_path(str(entry), "ignored", f"{home}/moved/skill.md")
    assert result == {**before, "path": "~/moved/skill.md"}
    assert page_index_path(entry).read_text() == json_text(result)
    assert (entry / "metadata.json").read_text() == json_text(
        {"index_params": [1], "pipeline": "p", "source_path": "~/moved/skill.md"}
    )
    assert n.page_index_valid(str(entry), HASH)


@pytest.mark.parametrize(
    "old_metadata, expected",
    [
        (None, {"source_path": "/new.md"}),
        ("not json", {"source_path": "/new.md"}),
        (json_text([1]), {"source_path": "/new.md"}),
        ("[" * 600 + "]" * 600, {"source_path": "/new.md"}),
        (json_text({"pipeline": 5, "index_params": None}), {"source_path": "/new.md"}),
        (json_text({"index_params": {"k": "v"}}), {"index_params": {"k": "v"}, "source_path": "/new.md"}),
    ],
)
def test_update_rebuilds_metadata(tmp_path, home, old_metadata, expected):
    entry = tmp_path / "e"
    put(page_index_path(entry), json_text({"structure": []}))  # "path" gets added
    if old_metadata is not None:
        put(entry / "metadata.json", old_metadata)
    assert n.update_skill_document_source_path(str(entry), "d", "/new.md") == {"path": "/new.md", "structure": []}
    assert (entry / "metadata.json").read_text() == json_text(expected)


@pytest.mark.parametrize(
    "page_index, message",
    [
        (None, f"page_index.json not readable: {os_error(errno.ENOENT)}"),
        (b"[1]", "page_index.json is not an object"),
        (b'"s"', "page_index.json is not an object"),
        (b"{,}", None),
        (b"\xff", "page_index.json not readable: stream did not contain valid UTF-8"),
    ],
)
def test_update_failures_change_nothing(tmp_path, home, page_index, message):
    entry = tmp_path / "e"
    (entry / "nodes").mkdir(parents=True)
    if page_index is not None:
        page_index_path(entry).write_bytes(page_index)
    with pytest.raises(ValueError) as e:
        n.update_skill_document_source_path(str(entry), "d", "/new.md")
    if message is None:
        assert str(e.value).startswith("page_index.json not readable: ") and " at line 1 column " in str(e.value)
    else:
        assert str(e.value) == message
    assert sorted(os.listdir(entry)) == ["nodes"]
    if page_index is not None:
        assert page_index_path(entry).read_bytes() == page_index


def test_update_without_home_changes_nothing(tmp_path, home, monkeypatch):
    entry = make_entry(tmp_path, HASH)
    before = page_index_path(entry).read_bytes()
    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.delenv("USERPROFILE", raising=False)
    with pytest.raises(ValueError) as e:
        n.update_skill_document_source_path(str(entry), "d", "/new.md")
    assert str(e.value) == "could not resolve home directory"
    assert page_index_path(entry).read_bytes() == before
    assert not (entry / "metadata.json").exists()
