"""Building skills indexes: directory walks, single files, documents, node files."""

import collections.abc
import errno
import os
from pathlib import Path

import pytest

from velmora import _native as n

from catalog_helpers import json_text, node_file, os_error, parse_node_file, put, token_counter
from registry_support import run_child

DEMO = "---\nname: demo\n---\nIntro\n# Usage\n"


def build(*dirs, config=None):
    return n.build_skills_index([str(d) for d in dirs], config)


def flatten(structure):
    for node in structure:
        yield node
        yield from flatten(node.get("nodes", []))


class ListLike(collections.abc.Sequence):
    """A Sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def test_document_index_and_node_files(tmp_path, home):
    put(home / "skills" / "dir" / "demo.md", DEMO)
    index = build(home / "skills")
    assert list(index) == ["documents", "files"]
    doc = {
        "doc_name": "demo",
        "frontmatter": "---\nname: demo\n---",
        "frontmatter_fields": [{"name": "demo"}],
        "id": "dir__demo",
        "line_count": 5,
        "path": "~/skills/dir/demo.md",
        "preamble": "Intro",
        "structure": [
            {"kind": "frontmatter", "line_num": 1, "node_id": 0},
            {"kind": "preamble", "line_num": 4, "node_id": 1},
            {"line_num": 5, "node_id": 2, "title": "Usage"},
        ],
        "type": "md",
    }
    assert index["documents"] == {"dir__demo": doc}
    assert list(index["documents"]["dir__demo"]) == sorted(doc)
    files = index["files"]
    assert sorted(files) == ["nodes/n0.md", "nodes/n1.md", "nodes/n2.md", "nodes/page_index.json"]
    assert files["nodes/page_index.json"] == json_text(doc)
    bodies = {"nodes/n0.md": (0, 1, "---\nname: demo\n---"), "nodes/n1.md": (1, 4, "Intro"), "nodes/n2.md": (2, 5, "# Usage")}
    for key, (node_id, line, body) in bodies.items():
        fields = parse_node_file(files[key])
        assert fields["body"] == body
        assert (fields["doc_id"], fields["node_id"], fields["line_num"]) == ("dir__demo", str(node_id), str(line))
        assert int(fields["token_count"]) >= 1
        if token_counter():
            assert files[key] == node_file("dir__demo", node_id, line, body)


def test_node_text_switches(tmp_path, home):
    text = "---\nname: x\n---\n# A\nbody a\n## B\n# C\n"
    put(tmp_path / "s" / "x.md", text)
    plain = build(tmp_path / "s")
    with_text = build(tmp_path / "s", config={"if_add_node_text": True})
    # Node files always carry the section texts, whatever the document keeps.
    assert plain["files"] == {
        **with_text["files"],
        "nodes/page_index.json": plain["files"]["nodes/page_index.json"],
    }
    structure = with_text["documents"]["x"]["structure"]
    assert [node.get("text") for node in structure] == ["---\nname: x\n---", "# A\nbody a", "# C"]
    assert structure[1]["nodes"][0]["text"] == "## B"
    assert with_text["files"]["nodes/page_index.json"] == json_text(with_text["documents"]["x"])
    assert not any("text" in node for node in flatten(plain["documents"]["x"]["structure"]))


def test_headings_without_ids_share_node_zero(tmp_path, home):
    put(tmp_path / "s" / "x.md", "---\nname: x\n---\nIntro\n# A\n## B\n# C\n")
    index = build(tmp_path / "s", config={"if_add_node_id": False})
    structure = index["documents"]["x"]["structure"]
    assert [node.get("node_id") for node in structure] == [0, 1, None, None]
    assert sorted(index["files"]) == ["nodes/n0.md", "nodes/n1.md", "nodes/page_index.json"]
    last = parse_node_file(index["files"]["nodes/n0.md"])
    assert (last["node_id"], last["line_num"], last["body"]) == ("0", "7", "# C")


@pytest.mark.parametrize("config", [None, {}, [], "x", {"if_add_node_id": "YES", "other": 1}])
def test_default_config_forms(tmp_path, home, config):
    put(tmp_path / "s" / "x.md", "# A\n")
    assert build(tmp_path / "s", config=config) == build(tmp_path / "s")


@pytest.mark.parametrize(
    "rel, doc_id",
    [
        ("a.md", "a"),
        ("Tools/Git Notes/SKILL.md", "tools__git notes__skill"),
        ("Deep/Nested/Path/skill.md", "deep__nested__path__skill"),
        ("..md", "."),
        ("a.b.md", "a.b"),
        (".hidden/X.md", ".hidden__x"),
        ("ÄÖ/É.md", "ÄÖ__É"),  # only ASCII letters are lowered
        ("back\\slash.md", "back__slash"),
        ("notes.md/inner.md", "notes.md__inner"),  # a directory named *.md is walked
    ],
)
def test_doc_ids_from_relative_paths(tmp_path, home, rel, doc_id):
    put(tmp_path / "s" / rel)
    assert list(build(tmp_path / "s")["documents"]) == [doc_id]


@pytest.mark.parametrize("name", ["README.MD", "x.Md", ".md", "x.md.txt", "x.markdown", "md", "x.md."])
def test_names_without_the_md_extension_are_ignored(tmp_path, home, name):
    put(tmp_path / "s" / name)
    assert build(tmp_path / "s") == {"documents": {}, "files": {}}


def test_empty_inputs(tmp_path, home):
    assert n.build_skills_index([], None) == {"documents": {}, "files": {}}
    (tmp_path / "empty").mkdir()
    assert build(tmp_path / "empty") == {"documents": {}, "files": {}}
    assert n.build_page_index_only([], None) == {"documents": {}, "files": {}}


def test_build_page_index_only_is_the_same_build(tmp_path, home):
    put(tmp_path / "s" / "a" / "x.md", DEMO)
    put(tmp_path / "s" / "y.md", "# Y\n")
    assert n.build_page_index_only([str(tmp_path / "s")], None) == build(tmp_path / "s")


def listing_order(root: Path, rels):
    """The order in which a depth-first walk in os.listdir order meets rels."""
    found = []

    def walk(d: Path, prefix: str):
        for name in os.listdir(d):
            rel = f"{prefix}{name}"
            if (d / name).is_dir():
                walk(d / name, rel + "/")
            elif rel in rels:
                found.append(rel)

    walk(root, "")
    return found


def test_doc_id_collisions_first_listed_wins(tmp_path, home):
    root = tmp_path / "s"
    rels = ["a/b.md", "a__b.md", "A/B.md"]
    for rel in rels:
        put(root / rel, f"# {rel}\n")
    order = listing_order(root, rels)
    index = build(root)
    assert list(index["documents"]) == ["a__b"]
    assert index["documents"]["a__b"]["path"] == str(root / order[0])
    # The losers are never read: not even a file that is not UTF-8 stops the build.
    for rel in order[1:]:
        put(root / rel, b"\xff\xfe")
    assert build(root)["documents"]["a__b"]["path"] == str(root / order[0])


def test_first_directory_wins_across_the_list(tmp_path, home):
    put(tmp_path / "one" / "x.md", "# One\n")
    put(tmp_path / "two" / "x.md", "# Two\n")
    put(tmp_path / "two" / "only.md", "# Only\n")
    index = build(tmp_path / "one", tmp_path / "two")
    assert sorted(index["documents"]) == ["only", "x"]
    assert index["documents"]["x"]["path"] == str(tmp_path / "one" / "x.md")
    assert build(tmp_path / "two", tmp_path / "one")["documents"]["x"]["path"] == str(tmp_path / "two" / "x.md")


def test_files_hold_the_last_indexed_document(tmp_path, home):
    root = tmp_path / "s"
    put(root / "a.md", "# A\n## A2\n")
    put(root / "b.md", "# B\n")
    first, last = listing_order(root, ["a.md", "b.md"])
    index = build(root)
    last_id = last[:-3]
    assert index["files"]["nodes/page_index.json"] == json_text(index["documents"][last_id])
    assert parse_node_file(index["files"]["nodes/n2.md"])["doc_id"] == last_id
    # n3 exists only in a.md.
    assert parse_node_file(index["files"]["nodes/n3.md"])["doc_id"] == "a"


def test_home_paths(tmp_path, monkeypatch):
    put(tmp_path / "h" / "skills" / "x.md")
    monkeypatch.setenv("HOME", str(tmp_path / "h"))
    monkeypatch.setenv("USERPROFILE", "/elsewhere")
    assert n.build_skills_index(["~/skills"], None)["documents"]["x"]["path"] == "~/skills/x.md"
    assert n.build_skills_index(["~/~/skills/"], None)["documents"]["x"]["path"] == "~/skills/x.md"
    # USERPROFILE stands in when HOME is not set.
    monkeypatch.delenv("HOME")
    monkeypatch.setenv("USERPROFILE", str(tmp_path / "h") + "/")
    assert n.build_skills_index(["~/skills"], None)["documents"]["x"]["path"] == "~/skills/x.md"
    # A home of "" matches every path: only the leading slashes go.
    monkeypatch.setenv("HOME", "")
    doc = build(tmp_path / "h" / "skills")["documents"]["x"]
    assert doc["path"] == "~/" + str(tmp_path / "h" / "skills" / "x.md").lstrip("/")
    monkeypatch.chdir(tmp_path / "h")  # "~/skills" is now the relative path skills
    assert n.build_skills_index(["~/skills"], None)["documents"]["x"]["path"] == "~/skills/x.md"
    # The match is on characters, not on path components.
    put(tmp_path / "alice" / "x.md")
    monkeypatch.setenv("HOME", str(tmp_path / "al"))
    assert build(tmp_path / "alice")["documents"]["x"]["path"] == "~/ice/x.md"


def test_windows_style_home(tmp_path, monkeypatch):
    # On POSIX the backslashes are part of one file name; the path text still
    # shortens against a home written the same way, and the document name
    # comes from the shortened path.
    name = "C:\\Users\\al\\s.md"
    put(tmp_path / name, "# S\n")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.setenv("USERPROFILE", "C:\\Users\\al")
    index = n.build_page_index_for_file(name, None)
    assert index["documents"] == {
        "c:\\users\\al\\s": {"doc_name": "s", "id": "c:\\users\\al\\s", "line_count": 1,
                              "path": "~/s.md", "structure": [{"line_num": 1, "node_id": 2, "title": "S"}], "type": "md"}
    }
    monkeypatch.setenv("USERPROFILE", "D:\\other")
    assert n.build_page_index_for_file(name, None)["documents"]["c:\\users\\al\\s"]["path"] == "C:/Users/al/s.md"


def test_without_a_home_directory(tmp_path, monkeypatch):
    monkeypatch.delenv("HOME", raising=False)
    monkeypatch.delenv("USERPROFILE", raising=False)
    (tmp_path / "empty" / "sub").mkdir(parents=True)
    put(tmp_path / "empty" / "notes.txt")
    assert build(tmp_path / "empty") == {"documents": {}, "files": {}}
    put(tmp_path / "s" / "x.md")
    for call in (
        lambda: build(tmp_path / "s"),
        lambda: n.build_skills_index(["~/s"], None),
        lambda: n.build_page_index_for_file(str(tmp_path / "s" / "x.md"), None),
    ):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "could not resolve home directory"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda d: put(d / "s" / "bad.md", b"# ok\n\xc3("), "stream did not contain valid UTF-8"),
        (lambda d: (d / "s").mkdir() or os.symlink(d / "gone", d / "s" / "x.md"), os_error(errno.ENOENT)),
        (lambda d: (d / "s").mkdir() or os.symlink("x.md", d / "s" / "x.md"), os_error(errno.ELOOP)),
    ],
    ids=["not-utf8", "broken-link", "link-loop"],
)
def test_an_unreadable_skill_file_fails_the_build(tmp_path, home, make, message):
    make(tmp_path)
    put(tmp_path / "s" / "sub" / "fine.md")
    with pytest.raises(ValueError) as e:
        build(tmp_path / "s")
    assert str(e.value) == message


@pytest.mark.skipif(os.geteuid() == 0, reason="root lists any directory")
def test_an_unlistable_directory_fails_the_build(tmp_path, home):
    locked = tmp_path / "s" / "locked"
    locked.mkdir(parents=True)
    locked.chmod(0)
    try:
        with pytest.raises(ValueError) as e:
            build(tmp_path / "s")
        assert str(e.value) == os_error(errno.EACCES)
    finally:
        locked.chmod(0o755)


def test_skills_directory_not_found(tmp_path, home):
    put(tmp_path / "file.md")
    cases = {
        str(tmp_path / "missing"): str(tmp_path / "missing"),
        str(tmp_path / "file.md"): str(tmp_path / "file.md"),
        "~/nowhere": f"{home}/nowhere",
    }
    for given, expanded in cases.items():
        with pytest.raises(ValueError) as e:
            n.build_skills_index([str(tmp_path), given], None)
        assert str(e.value) == f"skills directory not found: {expanded}"


def test_symbolic_links_to_directories_are_followed(tmp_path, home):
    root = tmp_path / "s"
    put(root / "real" / "x.md")
    os.symlink(root / "real", root / "alias")
    os.symlink(tmp_path / "outside", root / "dangling_dir")
    put(tmp_path / "ext" / "y.md")
    os.symlink(tmp_path / "ext", tmp_path / "linked_root")
    assert sorted(build(root)["documents"]) == ["alias__x", "real__x"]
    assert list(build(tmp_path / "linked_root")["documents"]) == ["y"]


def test_symbolic_link_cycles_end(tmp_path, home):
    root = tmp_path / "s"
    put(root / "a" / "x.md")
    os.symlink(root, root / "a" / "back")  # to an ancestor
    os.symlink(".", root / "a" / "self")  # to itself
    os.symlink(root / "b", root / "a" / "to_b")  # b links back to a: a -> b -> a
    (root / "b").mkdir()
    os.symlink(root / "a", root / "b" / "to_a")
    put(root / "b" / "y.md")
    # A directory is entered again only when it is not already on the walk's path.
    assert sorted(build(root)["documents"]) == ["a__to_b__y", "a__x", "b__to_a__x", "b__y"]


def test_non_utf8_names_are_replaced(tmp_path, home):
    root = tmp_path / "s"
    root.mkdir()
    put(Path(os.fsdecode(bytes(root) + b"/d\xfe/x\xff.md")), "# T\n")
    index = build(root)
    assert list(index["documents"]) == ["d\ufffd__x\ufffd"]
    doc = index["documents"]["d\ufffd__x\ufffd"]
    assert doc["path"] == f"{root}/d\ufffd/x\ufffd.md"
    assert doc["doc_name"] == "x\ufffd"
    assert parse_node_file(index["files"]["nodes/n2.md"])["doc_id"] == "d\ufffd__x\ufffd"


@pytest.mark.parametrize(
    "name, doc_id",
    [
        ("README.MD", "readme"),
        ("Git.skill.md", "git.skill"),
        ("ÄRGER.md", "ärger"),  # full Unicode lowercase, unlike the walk
        ("noext", "noext"),
        (".md", ".md"),
    ],
)
def test_build_page_index_for_file(tmp_path, home, name, doc_id):
    path = put(tmp_path / "d" / name, DEMO)
    index = n.build_page_index_for_file(str(path), None)
    assert list(index["documents"]) == [doc_id]
    doc = index["documents"][doc_id]
    assert doc["path"] == str(path)
    assert index["files"]["nodes/page_index.json"] == json_text(doc)
    assert n.build_page_index_for_file(str(path), {}) == index


def test_build_page_index_for_file_errors(tmp_path, home):
    put(home / "x.md")
    cases = [
        ("~/x.md", os_error(errno.ENOENT)),  # "~/" is not expanded here
        (str(tmp_path), os_error(errno.EISDIR)),
        (str(put(tmp_path / "bad.md", b"\x80")), "stream did not contain valid UTF-8"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as e:
            n.build_page_index_for_file(path, None)
        assert str(e.value) == message


NOT_REGULAR_PROBE = """
import socket
d = pathlib.Path(sys.argv[1])
skills = d / "s"
(skills / "sub").mkdir(parents=True)
(skills / "fine.md").write_text("# Fine\\n")
os.mkfifo(skills / "fifo.md")
os.symlink("/dev/zero", skills / "sub" / "zero.md")
os.chdir(skills)  # a short relative name: socket paths are limited in length
sock = socket.socket(socket.AF_UNIX)
sock.bind("sock.md")
out = {"walk": sorted(native.build_skills_index([str(skills)], None)["documents"])}
for path in (skills / "fifo.md", "/dev/zero", skills / "sub" / "zero.md", skills / "sock.md"):
    try:
        native.build_page_index_for_file(str(path), None)
        out[str(path)] = "read"
    except ValueError as e:
        out[str(path)] = str(e)
print(json.dumps(out))
"""


def test_files_that_are_not_regular_are_never_read(tmp_path, home):
    # In a child, so that a regression (an open that blocks on the FIFO, a read
    # of /dev/zero without end) ends in a time-out instead of a hung suite.
    out = run_child(NOT_REGULAR_PROBE, args=[tmp_path], timeout=60)
    skills = tmp_path / "s"
    assert out.pop("walk") == ["fine"]
    assert out == {
        str(skills / "fifo.md"): f"not a regular file: {skills / 'fifo.md'}",
        "/dev/zero": "not a regular file: /dev/zero",
        str(skills / "sub" / "zero.md"): f"not a regular file: {skills / 'sub' / 'zero.md'}",
        str(skills / "sock.md"): f"not a regular file: {skills / 'sock.md'}",
    }




def test_config_conversion_failure(tmp_path):
    with pytest.raises(ValueError) as e:
        n.build_skills_index([], {b"k": 1})
    assert str(e.value) == "unexpected type: 'bytes' object is not an instance of 'str'"
    with pytest.raises(ValueError):
        n.build_page_index_for_file(str(tmp_path / "x.md"), {"a": object()})


def test_lists_of_dirs_may_be_any_sequence(tmp_path, home):
    put(tmp_path / "s" / "x.md")
    expected = build(tmp_path / "s")
    assert n.build_skills_index((str(tmp_path / "s"),), None) == expected
    assert n.build_skills_index(ListLike([str(tmp_path / "s")]), None) == expected

