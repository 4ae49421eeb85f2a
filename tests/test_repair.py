"""repair_skill_nodes: restores exactly the lost node files of an entry."""

import json
import os
import pathlib
import shutil

import pytest

from velmora import _native as native
from registry_support import cache_env, register, write_skill

pytestmark = pytest.mark.usefixtures("cache_env")

OLD = (1_000_000_000, 1_000_000_000)


def node_file(doc_id, node_id, line_num, body):
    tokens = max(1, native.count_tokens(body))
    return f"---\ndoc_id: {doc_id}\nnode_id: {node_id}\nline_num: {line_num}\ntoken_count: {tokens}\n---\n{body}"


def snapshot(nodes):
    return {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in sorted(pathlib.Path(nodes).iterdir())}


def age(nodes):
    for p in pathlib.Path(nodes).iterdir():
        os.utime(p, OLD)


@pytest.fixture
def entry(tmp_path):
    """A freshly registered entry: its index is in the hot cache."""
    res, = register([write_skill(tmp_path / "src" / "Repair-Me.md", sections=3)], tmp_path / "cat")
    age(res["nodes_dir"])
    return res


def test_complete_entry_is_left_untouched(entry):
    before = snapshot(entry["nodes_dir"])
    assert native.repair_skill_nodes(entry["entry_dir"], entry["doc_id"], None) is None
    assert snapshot(entry["nodes_dir"]) == before


def test_lost_files_come_back_byte_identical_from_the_cached_index(entry):
    nodes = pathlib.Path(entry["nodes_dir"])
    before = snapshot(nodes)
    lost = ["n0.md", "n1.md", "n3.md", "n7.md"]
    for name in lost:
        (nodes / name).unlink()
    assert not native.page_index_valid(entry["entry_dir"], entry["content_sha256"])
    native.repair_skill_nodes(entry["entry_dir"], entry["doc_id"], None)
    after = snapshot(nodes)
    assert sorted(after) == sorted(before)
    for name, (data, mtime) in before.items():
        assert after[name][0] == data, name
        if name not in lost:
            assert after[name][1] == mtime, name
    assert native.page_index_valid(entry["entry_dir"], entry["content_sha256"])


def test_cached_index_restores_a_deleted_directory(entry):
    before = {name: data for name, (data, _) in snapshot(entry["nodes_dir"]).items() if name != "page_index.json"}
    shutil.rmtree(entry["entry_dir"])
    native.repair_skill_nodes(entry["entry_dir"], entry["doc_id"], None)
    assert {name: data for name, (data, _) in snapshot(entry["nodes_dir"]).items()} == before
    # the directory cannot be created: the system error ends the repair
    shutil.rmtree(entry["entry_dir"])
    pathlib.Path(entry["entry_dir"]).write_text("")
    with pytest.raises(ValueError) as exc:
        native.repair_skill_nodes(entry["entry_dir"], entry["doc_id"], None)
    assert str(exc.value) == "Not a directory (os error 20)"


def test_without_a_cached_index_the_heading_line_stands_in(entry):
    nodes = pathlib.Path(entry["nodes_dir"])
    page_index = json.loads((nodes / "page_index.json").read_text())
    for name in ["n0.md", "n1.md", "n4.md"]:
        (nodes / name).unlink()
    # Another spelling of the directory is another cache key: loaded from disk.
    native.repair_skill_nodes(entry["entry_dir"] + "/", entry["doc_id"], None)
    nodes_by_id = {}

    def walk(items):
        for n in items:
            nodes_by_id[n["node_id"]] = n
            walk(n.get("nodes", []))

    walk(page_index["structure"])
    doc_id = entry["doc_id"]
    # frontmatter and preamble nodes have no title: the kind is not consulted
    assert (nodes / "n0.md").read_text() == node_file(doc_id, 0, 1, "# \n")
    assert (nodes / "n1.md").read_text() == node_file(doc_id, 1, nodes_by_id[1]["line_num"], "# \n")
    n4 = nodes_by_id[4]
    assert (nodes / "n4.md").read_text() == node_file(doc_id, 4, n4["line_num"], f"# {n4['title']}\n")
    assert native.page_index_valid(entry["entry_dir"], entry["content_sha256"])


def test_node_text_in_the_stored_structure_is_the_body(tmp_path):
    res, = register([write_skill(tmp_path / "T.md")], tmp_path / "cat", config={"if_add_node_text": True})
    nodes = pathlib.Path(res["nodes_dir"])
    node3 = res["document"]["structure"][2]["nodes"][0]
    assert node3["node_id"] == 3 and node3["text"]
    (nodes / "n3.md").unlink()
    native.repair_skill_nodes(res["entry_dir"] + "/.", res["doc_id"], None)
    assert (nodes / "n3.md").read_text() == node_file("t", 3, node3["line_num"], node3["text"])


def write_entry(entry_dir, structure, files=()):
    nodes = pathlib.Path(entry_dir) / "nodes"
    nodes.mkdir(parents=True)
    doc = {"doc_name": "d", "id": "d", "line_count": 9, "path": "d.md", "structure": structure, "type": "md"}
    (nodes / "page_index.json").write_text(json.dumps(doc))
    for name, text in files:
        (nodes / name).write_text(text)
    return nodes


def test_unreadable_ids_and_fields(tmp_path):
    nodes = write_entry(tmp_path / "e", [
        {"node_id": "abc", "title": "First", "line_num": 4},
        {"node_id": -1, "title": "Second", "line_num": 5},  # n0.md exists by now: skipped
        {"node_id": " 6 ", "title": 5, "line_num": "7", "nodes": [
            {"node_id": 8, "title": "Deep", "line_num": -3, "text": ""},
            {"title": "No id", "line_num": 2.5},
        ]},
    ])
    native.repair_skill_nodes(str(tmp_path / "e"), "given-id", None)
    assert sorted(p.name for p in nodes.iterdir()) == ["n0.md", "n6.md", "n8.md", "page_index.json"]
    assert (nodes / "n0.md").read_text() == node_file("given-id", 0, 4, "# First\n")
    assert (nodes / "n6.md").read_text() == node_file("given-id", 6, 0, "# \n")
    assert (nodes / "n8.md").read_text() == node_file("given-id", 8, 0, "# Deep\n")


def test_bodies_come_from_the_node_files_of_the_loaded_index(tmp_path):
    # The loaded (cached) index still holds both files: a non-empty body is
    # reused under a fresh header, an empty one falls back to the heading line.
    entry = str(tmp_path / "e")
    nodes = write_entry(entry, [
        {"node_id": 2, "title": "A", "line_num": 1, "text": "stored text\n"},
        {"node_id": 3, "title": "B", "line_num": 2},
    ], files=[("n2.md", "---\nnode_id: 2\n---\nkept body\n"), ("n3.md", "---\nnode_id: 3\n---\n")])
    native.load_skills_index_from_entry(entry, "d")
    (nodes / "n2.md").unlink()
    (nodes / "n3.md").unlink()
    native.repair_skill_nodes(entry, "d", None)
    assert (nodes / "n2.md").read_text() == node_file("d", 2, 1, "kept body\n")
    assert (nodes / "n3.md").read_text() == node_file("d", 3, 2, "# B\n")


def test_config_has_no_influence(entry, tmp_path):
    copies = []
    for name, config in [("a", None), ("b", {"if_add_node_text": True, "if_add_node_id": False})]:
        target = tmp_path / name / os.path.basename(entry["entry_dir"])
        shutil.copytree(entry["entry_dir"], target)
        for lost in ["n0.md", "n2.md", "n5.md"]:
            (target / "nodes" / lost).unlink()
        native.repair_skill_nodes(str(target), entry["doc_id"], config)
        copies.append({p.name: p.read_bytes() for p in (target / "nodes").iterdir()})
    assert copies[0] == copies[1]


def test_errors(tmp_path, entry):
    missing = tmp_path / "nowhere"
    with pytest.raises(ValueError) as exc:
        native.repair_skill_nodes(str(missing), "x", None)
    assert str(exc.value) == f"page_index.json not readable at {missing}/nodes: No such file or directory (os error 2)"

    nodes = pathlib.Path(entry["nodes_dir"])
    (nodes / "n3.md").unlink()
    (nodes / "n3.md").mkdir()
    with pytest.raises(ValueError) as exc:
        native.repair_skill_nodes(entry["entry_dir"], entry["doc_id"], None)
    assert str(exc.value) == "Is a directory (os error 21)"

    with pytest.raises(TypeError) as exc:
        native.repair_skill_nodes(5, "x", None)
    assert exc.value.__notes__ == ["while processing 'entry_dir'"]
    with pytest.raises(ValueError, match="unsupported type object"):
        native.repair_skill_nodes(entry["entry_dir"], entry["doc_id"], {"x": object()})
