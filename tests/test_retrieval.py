"""Spec strings, line content, reconstruction and the retrieve result."""

import os

import pytest
from hypothesis import given, strategies as st

from velmora import _native as native
from catalog_helpers import node_file
from retrieval_fixtures import DEMO_MD, document, index_from_markdown

NO_SPEC = "content query requires at least one --line_num or --node_id"
LINE_PREFIX = 'Invalid line_num format. Use "5-7", "3,8", or "12". Error: '
NODE_PREFIX = 'Invalid node_id format. Use "5-7", "3,8", or "12". Error: '


@pytest.fixture
def demo():
    return index_from_markdown()


def flat_doc(nodes, **kw):
    """A document whose structure is the given node list, for hand-made trees."""
    return {"documents": {"d": document("d", nodes, **kw)}, "files": {}}


# ---- spec grammar ----

@pytest.mark.parametrize("spec, ids", [
    ("", []),
    (" , ,, ", []),
    ("12", [12]), ("+12", [12]), ("0012", [12]), ("0", [0]),
    ("5-7", [5, 6, 7]), ("5 - 7", [5, 6, 7]), ("7-7", [7]),
    ("3,8", [3, 8]), ("8,3,8", [3, 8]), ("8,3,3-4", [3, 4, 8]),
    ("1,", [1]),
    ("\u00a05\u2003,\u30006 -\u20097", [5, 6, 7]),  # Unicode white space trims too
    ("4294967295", [4294967295]),
    ("4294967293-4294967295", [4294967293, 4294967294, 4294967295]),
    ("1-3,2-5,9,4", [1, 2, 3, 4, 5, 9]),
])
def test_node_id_spec_lists(spec, ids):
    assert native.parse_skill_node_ids(spec) == ids


# Node-id texts quote the trimmed number that failed (piece, start or end);
# only the order error quotes the whole trimmed piece.
@pytest.mark.parametrize("spec, message", [
    ("4-x", "invalid node_id 'x'"),
    ("9 - 2", "invalid node_id range '9 - 2': start must be <= end"),
    (" 9 - 2 ,1", "invalid node_id range '9 - 2': start must be <= end"),
    ("-5", "invalid node_id ''"),
    ("1-", "invalid node_id ''"),
    ("-", "invalid node_id ''"),
    ("+", "invalid node_id '+'"),
    (" abc ", "invalid node_id 'abc'"),
    ("1.5", "invalid node_id '1.5'"),
    ("4294967296", "invalid node_id '4294967296'"),
    ("1-2-3", "invalid node_id '2-3'"),
    ("a-b", "invalid node_id 'a'"),
    ("1, 2 -  y ", "invalid node_id 'y'"),
    ("3,x,y", "invalid node_id 'x'"),
])
def test_node_id_spec_errors(spec, message):
    with pytest.raises(ValueError) as e:
        native.parse_skill_node_ids(spec)
    assert str(e.value) == message


# Line-number texts quote the whole trimmed piece, except the single number.
@pytest.mark.parametrize("spec, message", [
    ("4-x", "invalid line_num range end in '4-x'"),
    ("-5", "invalid line_num range start in '-5'"),
    ("x-y", "invalid line_num range start in 'x-y'"),
    (" 1-2-3 ", "invalid line_num range end in '1-2-3'"),
    (" abc ", "invalid line_num 'abc'"),
    ("+", "invalid line_num '+'"),
    ("4294967296", "invalid line_num '4294967296'"),
    ("9 - 2", "invalid range '9 - 2': start must be <= end"),
])
def test_line_num_spec_errors(demo, spec, message):
    # Reconstruction passes the text through; line content prefixes it.
    with pytest.raises(ValueError) as e:
        native.reconstruct_skill_markdown(demo, "pdf", line_num_specs=["1", spec])
    assert str(e.value) == message
    assert native.get_skill_line_content(demo, "pdf", line_num_specs=[spec]) == {"error": LINE_PREFIX + message}
    assert native.get_skill_content_retrieve_result(demo, "pdf", line_num_specs=[spec]) == {"error": message}


def test_spec_error_precedence(demo):
    # Line specs are read before node specs; within a list the first bad spec wins.
    both = dict(line_num_specs=["2", "z"], node_id_specs=["q"])
    assert native.get_skill_line_content(demo, "pdf", **both) == {"error": LINE_PREFIX + "invalid line_num 'z'"}
    assert native.get_skill_line_content(demo, "pdf", node_id_specs=["1", "q", "r"]) == {
        "error": NODE_PREFIX + "invalid node_id 'q'"}
    with pytest.raises(ValueError, match="^invalid line_num 'z'$"):
        native.reconstruct_skill_markdown(demo, "pdf", **both)
    # An unknown document is reported before any spec problem.
    assert native.get_skill_line_content(demo, "nope", **both) == {"error": "Document nope not found"}


TOP = 4294967295
NUMBERS = st.one_of(st.integers(0, 70), st.integers(TOP - 70, TOP))


@st.composite
def spec_piece(draw):
    start = draw(NUMBERS)
    if draw(st.booleans()):
        return str(start), {start}
    end = min(TOP, start + draw(st.integers(0, 12)))
    return f" {start} -{end}", set(range(start, end + 1))


@given(st.lists(st.lists(spec_piece(), max_size=6), min_size=1, max_size=3))
def test_spec_union_matches_expansion(specs):
    texts = [",".join(text for text, _ in spec) for spec in specs]
    expected = set().union(*(numbers for spec in specs for _, numbers in spec))
    assert native.parse_skill_node_ids(",".join(texts)) == sorted(expected)
    # Membership answers from the merged intervals, for both kinds of spec.
    candidates = [*range(0, 90), *range(TOP - 90, TOP + 1)]
    index = flat_doc([{"node_id": n, "line_num": n} for n in candidates])
    for kw in ({"node_id_specs": texts}, {"line_num_specs": texts}):
        got = native.get_skill_line_content(index, "d", **kw)
        assert [e["node_id"] for e in got] == sorted(expected)


# ---- wide ranges ----

def test_wide_ranges_are_matched_without_expansion(demo):
    everything = ["0-4294967295"]
    entries = native.get_skill_line_content(demo, "pdf", node_id_specs=everything)
    assert [e["node_id"] for e in entries] == [0, 1, 2, 3, 4, 5]
    assert len(native.get_skill_line_content(demo, "pdf", line_num_specs=everything)) == 6
    rec = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4294967295", "0-4294967295"])
    assert rec["matched_node_ids"] == [0, 1, 2, 3, 4, 5]
    result = native.get_skill_content_retrieve_result(demo, "pdf", line_num_specs=["9-4294967295"])
    assert result["matched_node_ids"] == [4, 5]


@pytest.mark.parametrize("spec, message", [
    ("0-4294967295", "invalid node_id range '0-4294967295': more than 1000000 ids"),
    ("0-500000, 400000-1000000", "invalid node_id range '400000-1000000': more than 1000000 ids"),
    ("1000000, 0-999999", "invalid node_id range '0-999999': more than 1000000 ids"),
    # Grammar errors anywhere in the spec keep precedence over the bound.
    ("0-4294967295,x", "invalid node_id 'x'"),
    ("0-4294967295,9-1", "invalid node_id range '9-1': start must be <= end"),
])
def test_node_id_list_bound(spec, message):
    with pytest.raises(ValueError) as e:
        native.parse_skill_node_ids(spec)
    assert str(e.value) == message


def test_node_id_list_at_the_bound():
    ids = native.parse_skill_node_ids("0-999999,999999,5")  # overlaps count once
    assert len(ids) == 1000000 and ids[0] == 0 and ids[-1] == 999999


# ---- line content ----

def test_line_and_node_selection(demo):
    usage = native.get_skill_line_content(demo, "pdf", line_num_specs=["9"])
    assert usage == [{"content": "## Usage\nUsage body", "line_num": 9, "node_id": 4, "token_count": 4}]
    assert native.get_skill_line_content(demo, "pdf", node_id_specs=["4"]) == usage
    assert native.get_skill_line_content(demo, "pdf", line_num_specs=["9"], node_id_specs=["4"]) == usage
    assert native.get_skill_line_content_from_spec(demo, "pdf", "9") == usage
    # A line inside a section selects nothing: only start lines count.
    assert native.get_skill_line_content(demo, "pdf", line_num_specs=["10"]) == []
    both = native.get_skill_line_content(demo, "pdf", line_num_specs=["11"], node_id_specs=["3"])
    assert [(e["line_num"], e["node_id"]) for e in both] == [(7, 3), (11, 5)]


def test_empty_spec_lists(demo):
    assert native.get_skill_line_content(demo, "pdf") == {"error": NO_SPEC}
    assert native.get_skill_line_content(demo, "pdf", line_num_specs=[], node_id_specs=[]) == {"error": NO_SPEC}
    # A list holding an empty spec is a request that selects nothing.
    assert native.get_skill_line_content(demo, "pdf", line_num_specs=[""]) == []
    assert native.get_skill_line_content_from_spec(demo, "pdf", " , ") == []
    # Reconstruction counts merged numbers, so empty specs are no request.
    for kw in ({}, {"line_num_specs": [""], "node_id_specs": [","]}):
        with pytest.raises(ValueError, match=f"^{NO_SPEC}$"):
            native.reconstruct_skill_markdown(demo, "pdf", **kw)
        assert native.get_skill_content_retrieve_result(demo, "pdf", **kw) == {"error": NO_SPEC}


def test_order_dedup_and_id_reading():
    nodes = [
        {"node_id": 7, "line_num": 30, "title": "late"},
        {"node_id": "0003", "line_num": 10, "title": "string id", "nodes": [
            {"node_id": 3, "line_num": 5, "title": "same id, later in tree"},
        ]},
        {"node_id": 8, "line_num": 30, "title": "tie"},
        {"node_id": 3.0, "line_num": 12.0, "title": "float id and line read as 0"},
    ]
    index = flat_doc(nodes)
    got = native.get_skill_line_content(index, "d", line_num_specs=["30", "5"], node_id_specs=["3,0"])
    # Sorted by line, ties in tree order; node 3 once (first in tree order);
    # the float node reads as id 0 / line 0.
    assert [(e["line_num"], e["node_id"]) for e in got] == [(0, 0), (10, 3), (30, 7), (30, 8)]


def test_content_sources_and_token_counts():
    nodes = [
        {"node_id": 2, "line_num": 1, "text": "inline text"},
        {"node_id": 3, "line_num": 2, "text": ""},
        {"node_id": 4, "line_num": 3},
        {"node_id": 5, "line_num": 4},
        {"node_id": 6, "line_num": 5},
    ]
    index = flat_doc(nodes)
    index["files"] = {
        "nodes/n2.md": node_file("d", 2, 1, "file body of 2", token_count=42),
        "nodes/n3.md": "---\ndoc_id: d\ntoken_count: 42\n---\n\n   \n  body of 3\n\n",
        "nodes/n4.md": "---\ntoken_count: many\n---\nbody of 4",
        "nodes/n5.md": "---\nno closing fence\nbody",
        "nodes/n6.md": 17,  # not a str: skipped
    }
    got = native.get_skill_line_content(index, "d", node_id_specs=["2-6"])
    assert got == [
        {"content": "inline text", "line_num": 1, "node_id": 2, "token_count": 42},
        {"content": "body of 3\n\n", "line_num": 2, "node_id": 3, "token_count": 42},
        {"content": "body of 4", "line_num": 3, "node_id": 4},
        {"content": "---\nno closing fence\nbody", "line_num": 4, "node_id": 5},
        {"content": "", "line_num": 5, "node_id": 6},
    ]


@pytest.mark.parametrize("content, count", [
    (node_file("git", 3, 10, "# Git\n", token_count=7), 7),
    ("---\ntoken_count: +7\n---\n", 7),
    ("---\r\ntoken_count: 9\r\n---\r\nbody", 9),
    ("---\ntoken_count:\t18446744073709551615 \n---\n", 18446744073709551615),
    ("---\ntoken_count: 18446744073709551616\n---\n", None),
    ("---\ntoken_count: seven\n---\n", None),
    ("---\ntoken_count:\n---\n", None),
    ("---\ntoken_count: -3\n---\n", None),
    ("---\n token_count: 5\n---\n", None),
    ("---\ntoken_count: x\ntoken_count: 5\n---\n", None),  # the first line decides
    ("---\nname: a\n---\ntoken_count: 5\n", None),  # after the closing fence
    ("---\ntoken_count: 5\n", None),  # no closing fence
    ("# Plain\n\ntoken_count: 5\n", None),
    ("", None),
])
def test_token_count_from_node_file(content, count):
    assert native.token_count_from_decomposed_frontmatter(content) == count


# ---- documents ----

def test_document_summary_and_structure(demo):
    docs = demo["documents"]
    assert native.get_skill_document(docs, "pdf") == {
        "doc_id": "pdf", "doc_name": "SKILL", "frontmatter_fields": None, "line_count": 12,
        "status": "completed", "type": "md"}
    docs_with_fields = {"x": {"id": "other", "frontmatter_fields": [{"name": "demo"}]}}
    summary = native.get_skill_document(docs_with_fields, "x")
    assert summary["doc_id"] == "x" and summary["frontmatter_fields"] == [{"name": "demo"}]
    assert summary["line_count"] == 0 and summary["doc_name"] == ""
    assert native.get_skill_document(docs, "nope") == {"error": "Document nope not found"}

    with_text = index_from_markdown(keep_text=True)["documents"]
    structure = native.get_skill_structure(with_text, "pdf")
    assert "text" in repr(with_text) and "'text'" not in repr(structure)
    assert structure[2] == {"line_num": 5, "node_id": 2, "title": "Guide", "nodes": [
        {"line_num": 7, "node_id": 3, "title": "Setup"}, {"line_num": 9, "node_id": 4, "title": "Usage"}]}
    assert native.get_skill_structure(with_text, "nope") == {"error": "Document nope not found"}


# ---- reconstruction ----

FRONTMATTER = "---\nname: demo\n---"
SELECTED = FRONTMATTER + "\n\n# Guide\nGuide body\n\n## Usage\nUsage body"
OUTLINE = "---\n\nIntro line\n\n# Guide\nGuide body\n\n## Setup\n\n## Usage\nUsage body\n\n# Extra"


@pytest.mark.parametrize("keep_text", [False, True], ids=["node files", "node text"])
def test_reconstruction_example(keep_text):
    index = index_from_markdown(keep_text=keep_text)
    rec = native.reconstruct_skill_markdown(index, "pdf", node_id_specs=["4"])
    assert rec == {"markdown": SELECTED, "matched_node_ids": [4], "node_ids": [2, 4],
                   "output_rel_path": "pdf/SKILL.md"}
    assert list(rec) == ["markdown", "matched_node_ids", "node_ids", "output_rel_path"]
    outline = native.reconstruct_skill_markdown(index, "pdf", node_id_specs=["4"], options={"keep_all_headers": True})
    assert outline == dict(rec, markdown=OUTLINE)
    # A line spec on the start line of node 3 behaves like node spec 3.
    assert (native.reconstruct_skill_markdown(index, "pdf", line_num_specs=["7"])
            == native.reconstruct_skill_markdown(index, "pdf", node_id_specs=["3"]))


def test_reconstruction_without_matches(demo):
    rec = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["99"], line_num_specs=["100-200"])
    assert rec["matched_node_ids"] == [] and rec["node_ids"] == []
    # The structure has a preamble node, so the preamble appears only when rendered.
    assert rec["markdown"] == FRONTMATTER
    no_preamble_node = index_from_markdown()
    doc = no_preamble_node["documents"]["pdf"]
    doc["structure"] = [n for n in doc["structure"] if n.get("kind") != "preamble"]
    rec = native.reconstruct_skill_markdown(no_preamble_node, "pdf", node_id_specs=["99"])
    assert rec["markdown"] == FRONTMATTER + "\n\nIntro line"


def test_reconstruction_selecting_prefix_nodes(demo):
    rec = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["0,1"])
    # The frontmatter node is rendered in place of the document's block.
    assert rec["markdown"] == FRONTMATTER + "\n\nIntro line"
    assert rec["node_ids"] == [0, 1]


def test_outline_title_fallback():
    nodes = [
        {"node_id": 2, "line_num": 1, "title": "Top", "text": "# Top\nbody", "nodes": [
            {"node_id": 3, "line_num": 3, "title": "Usage"},  # no body anywhere
            {"node_id": 4, "line_num": 4, "title": "Blank", "text": "  \r\nsecond line"},
            {"node_id": 5, "line_num": 6},  # no body, no title: nothing
            {"node_id": 6, "line_num": 7, "title": "Picked", "text": "### Picked\r\nmore"},
        ]},
    ]
    index = flat_doc(nodes, frontmatter="", preamble="")
    rec = native.reconstruct_skill_markdown(index, "d", node_id_specs=["6"], options={"keep_all_headers": True})
    # Empty frontmatter and preamble parts still take their places.
    assert rec["markdown"] == "\n\n\n\n# Top\nbody\n\n# Usage\n\n# Blank\n\n### Picked\r\nmore"
    plain = native.reconstruct_skill_markdown(index, "d", node_id_specs=["6"])
    assert plain["markdown"] == "\n\n\n\n# Top\nbody\n\n### Picked\r\nmore"


@pytest.mark.parametrize("path, doc_name, rel", [
    ("/home/u/skills/pdf/SKILL.md", "SKILL", "pdf/SKILL.md"),
    ("~/skills/pdf/SKILL.md", "SKILL", "pdf/SKILL.md"),
    ("SKILL.md", "SKILL", "SKILL.md"),
    ("/SKILL.md", "SKILL", "SKILL.md"),
    ("./SKILL.md", "SKILL", "SKILL.md"),
    ("../SKILL.md", "SKILL", "SKILL.md"),
    ("/x/pdf/", "pdf", "x/pdf"),
    ("a/./b//c.md", "c", "b/c.md"),
    ("", "notes", "notes.md"),
    ("/", "notes", "notes.md"),
    ("skills/..", "notes", "skills/notes.md"),
])
def test_output_rel_path(path, doc_name, rel):
    index = flat_doc([{"node_id": 2, "line_num": 1, "text": "# A"}], path=path, doc_name=doc_name)
    rec = native.reconstruct_skill_markdown(index, "d", node_id_specs=["2"])
    assert rec["output_rel_path"] == rel
    result = native.get_skill_content_retrieve_result(index, "d", node_id_specs=["2"])
    assert result["restored_path"] == "skills/retrieve/" + rel


# ---- frontmatter and preamble fallbacks ----

def heading_only_doc(path, **kw):
    nodes = [{"node_id": 2, "line_num": 5, "title": "Guide", "text": "# Guide\nGuide body"}]
    return flat_doc(nodes, path=str(path), **kw)


def test_prefix_read_from_source_file(tmp_path):
    source = tmp_path / "pdf" / "SKILL.md"
    source.parent.mkdir()
    source.write_text(DEMO_MD, encoding="utf-8")
    rec = native.reconstruct_skill_markdown(heading_only_doc(source), "d", node_id_specs=["2"])
    assert rec["markdown"] == FRONTMATTER + "\n\nIntro line\n\n# Guide\nGuide body"
    # Fields of the document win over the file, each on its own.
    rec = native.reconstruct_skill_markdown(heading_only_doc(source, preamble="Own preamble"), "d",
                                            node_id_specs=["2"])
    assert rec["markdown"] == FRONTMATTER + "\n\nOwn preamble\n\n# Guide\nGuide body"


def test_unreadable_source_contributes_nothing(tmp_path, monkeypatch):
    bad_utf8 = tmp_path / "latin1.md"
    bad_utf8.write_bytes(b"---\nname: caf\xe9\n---\nIntro\n# Guide\n")
    fifo = tmp_path / "fifo.md"
    os.mkfifo(fifo)  # must neither block nor be read
    # The stored path is read as it is: "~/" is not expanded.
    home = tmp_path / "home"
    (home / "skills").mkdir(parents=True)
    (home / "skills" / "SKILL.md").write_text(DEMO_MD, encoding="utf-8")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    for path in (tmp_path / "missing.md", tmp_path, bad_utf8, fifo, "~/skills/SKILL.md", "", "a\0b"):
        rec = native.reconstruct_skill_markdown(heading_only_doc(path), "d", node_id_specs=["2"])
        assert rec["markdown"] == "# Guide\nGuide body", path
    rec = native.reconstruct_skill_markdown(heading_only_doc("home/skills/SKILL.md"), "d", node_id_specs=["2"])
    assert rec["markdown"].startswith(FRONTMATTER)  # relative to the working directory


# ---- retrieve result ----

def test_retrieve_result_example(demo):
    result = native.get_skill_content_retrieve_result(demo, "pdf", node_id_specs=["4"])
    assert list(result) == ["doc_id", "matched_node_ids", "node_ids", "nodes", "restored_markdown", "restored_path"]
    assert result == {
        "doc_id": "pdf", "matched_node_ids": [4], "node_ids": [2, 4],
        "nodes": [{"content": "# Guide\nGuide body", "line_num": 5, "node_id": 2},
                  {"content": "## Usage\nUsage body", "line_num": 9, "node_id": 4}],
        "restored_markdown": SELECTED, "restored_path": "skills/retrieve/pdf/SKILL.md"}
    outline = native.get_skill_content_retrieve_result(demo, "pdf", node_id_specs=["4"],
                                                       options=native.ReconstructOptions(keep_all_headers=True))
    assert outline == dict(result, restored_markdown=OUTLINE)
    assert native.get_skill_content_retrieve_result(demo, "nope", node_id_specs=["x"]) == {
        "error": "Document nope not found"}
    assert native.get_skill_content_retrieve_result(demo, "pdf", node_id_specs=["x"]) == {
        "error": "invalid node_id 'x'"}


def test_retrieve_result_lists_empty_bodies():
    index = flat_doc([{"node_id": 2, "line_num": 1, "title": "T", "nodes": [{"node_id": 3, "line_num": 2}]}])
    result = native.get_skill_content_retrieve_result(index, "d", node_id_specs=["3"])
    assert result["nodes"] == [{"content": "", "line_num": 1, "node_id": 2}, {"content": "", "line_num": 2, "node_id": 3}]
    assert result["restored_markdown"] == ""


# ---- repeated and cyclic ids ----

@pytest.mark.parametrize("nodes, spec, kept", [
    # No ids at all: every node reads as 0 and is its own parent.
    ([{"line_num": 1, "title": "A", "nodes": [{"line_num": 2, "title": "B", "nodes": [{"line_num": 3}]}]}],
     "0", [0]),
    # Child repeats its parent's id.
    ([{"node_id": 2, "line_num": 1, "nodes": [{"node_id": 2, "line_num": 2}]}], "2", [2]),
    # 2 -> 3 -> 2: the parent map holds a cycle.
    ([{"node_id": 2, "line_num": 1, "nodes": [{"node_id": 3, "line_num": 2, "nodes": [{"node_id": 2, "line_num": 3}]}]}],
     "2", [2, 3]),
    # Parent id 1 stops the walk and is not kept.
    ([{"node_id": 1, "line_num": 1, "nodes": [{"node_id": 6, "line_num": 2, "nodes": [{"node_id": 7, "line_num": 3}]}]}],
     "7", [6, 7]),
])
def test_ancestor_walk_ends(nodes, spec, kept):
    index = flat_doc(nodes)
    assert native.reconstruct_skill_markdown(index, "d", node_id_specs=[spec])["node_ids"] == kept
    assert native.get_skill_content_retrieve_result(index, "d", node_id_specs=[spec])["node_ids"] == kept


# ---- arbitrary structures ----

SCALARS = st.one_of(st.none(), st.booleans(), st.integers(-3, 2 ** 40), st.floats(allow_nan=False),
                    st.sampled_from(["", "x", "# T\nbody", " 2 ", "frontmatter", "preamble"]))
NODE_KEYS = st.sampled_from(["node_id", "line_num", "nodes", "text", "title", "kind"])
TREES = st.recursive(SCALARS, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                      st.dictionaries(NODE_KEYS, inner, max_size=6)),
                     max_leaves=30)


@given(TREES, st.lists(st.sampled_from(["0-9", "2", "", "1,3", "0-4294967295"]), max_size=2), st.booleans())
def test_any_structure_is_handled(structure, specs, keep_all_headers):
    index = {"documents": {"d": {"id": "d", "structure": structure}},
             "files": {f"nodes/n{i}.md": f"---\ntoken_count: {i}\n---\nfile {i}" for i in range(4)}}
    options = {"keep_all_headers": keep_all_headers}
    assert isinstance(native.get_skill_structure(index["documents"], "d"), (list, dict, str, int, float, bool, type(None)))
    assert isinstance(native.get_skill_line_content(index, "d", node_id_specs=specs, line_num_specs=specs), (list, dict))
    result = native.get_skill_content_retrieve_result(index, "d", node_id_specs=specs, options=options)
    try:
        rec = native.reconstruct_skill_markdown(index, "d", node_id_specs=specs, options=options)
    except ValueError as e:
        assert str(e) == NO_SPEC and result == {"error": NO_SPEC}
    else:
        assert result["restored_markdown"] == rec["markdown"]
        assert set(rec["matched_node_ids"]) <= set(rec["node_ids"])
