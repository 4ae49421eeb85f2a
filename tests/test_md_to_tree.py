"""md_to_tree: line rules, headings, fences, prefix nodes, nesting, numbering."""

import pytest
from hypothesis import given, strategies as st

from velmora import _native as n

from conftest import corpus_or_skip
import reference_pageindex as ref


def lines(*ls):
    return "\n".join(ls)


def tree(text, path="x.md", config=None):
    return n.md_to_tree(text, path, config)


def flat(structure):
    out = []
    for node in structure:
        out.append(node)
        out.extend(flat(node.get("nodes", [])))
    return out


def test_empty_text():
    assert tree("") == {"doc_name": "x", "line_count": 1, "structure": []}
    assert list(tree("")) == ["doc_name", "line_count", "structure"]


@pytest.mark.parametrize(
    "text, expected",
    [
        # (title, line, level-by-text) of every heading found
        (lines("# A", "```", "# B", "```", "## C"), [("A", 1), ("C", 5)]),
        (lines("```python", "# hidden", "```", "# shown"), [("shown", 4)]),
        (lines("```", "# hidden", "```not closing", "# seen"), [("seen", 4)]),
        (lines("```", "# hidden", "# still hidden"), []),
        (lines("  ##   Spaced title   "), [("Spaced title", 1)]),
        (lines("#Title", "#", "# ", "####### x", "#\tx"), []),
        (lines("## A ##"), [("A ##", 1)]),
        (lines("###### six", "####### seven"), [("six", 1)]),
        (lines("\u00a0# nbsp-led\u3000"), [("nbsp-led", 1)]),
        (lines("# a\u00a0title"), [("a\u00a0title", 1)]),
        (lines("    # indented counts"), [("indented counts", 1)]),
        (lines("~~~", "# tilde fences do not hide"), [("tilde fences do not hide", 2)]),
    ],
)
def test_headings_and_fences(text, expected):
    nodes = [x for x in flat(tree(text)["structure"]) if "title" in x]
    assert [(x["title"], x["line_num"]) for x in nodes] == expected


def test_section_texts_and_nesting():
    s = tree(lines("# A", "## B", "## C", "# D"))["structure"]
    assert [x["title"] for x in s] == ["A", "D"]
    a = s[0]
    assert (a["node_id"], a["text"]) == (2, "# A")
    assert [(c["title"], c["line_num"], c["node_id"], c["text"]) for c in a["nodes"]] == [
        ("B", 2, 3, "## B"),
        ("C", 3, 4, "## C"),
    ]
    assert (s[1]["node_id"], s[1]["line_num"]) == (5, 4)
    assert "nodes" not in s[1]


@pytest.mark.parametrize(
    "text, shape",
    [
        (lines("### Deep", "# Top"), [("Deep", []), ("Top", [])]),
        (lines("# A", "### C"), [("A", [("C", [])])]),
        (lines("# A", "### C", "## B", "# D"), [("A", [("C", []), ("B", [])]), ("D", [])]),
        (lines("## a", "## b", "# c", "###### d", "##### e"), [("a", []), ("b", []), ("c", [("d", []), ("e", [])])]),
    ],
)
def test_nesting_by_level(text, shape):
    def shape_of(nodes):
        return [(x["title"], shape_of(x.get("nodes", []))) for x in nodes]

    assert shape_of(tree(text)["structure"]) == shape


def test_text_spans_to_next_heading_of_any_level_and_keeps_fenced_lines():
    text = lines("# A", "", "para", "```", "# not a heading", "```", "", "## B", "tail", "")
    a = tree(text)["structure"][0]
    assert a["text"] == lines("# A", "", "para", "```", "# not a heading", "```")
    assert a["nodes"][0]["text"] == "## B\ntail"


def test_crlf_gives_the_same_tree():
    text = lines("---", "name: x", "---", "Intro", "", "# H", "body", "## S", "more")
    assert tree(text.replace("\n", "\r\n")) == tree(text)
    assert tree(text + "\r\n") == tree(text + "\n")


def test_lone_carriage_returns_stay_inside_lines():
    s = tree("# A\rB\n# C")["structure"]
    assert [x["title"] for x in s] == ["A\rB", "C"]


@pytest.mark.parametrize(
    "text, frontmatter, preamble",
    [
        (lines("", "", "---", "a: 1", "---", "# H"), (3, lines("---", "a: 1", "---")), None),
        (lines("---", "a: 1", "# H"), None, None),
        (lines("Intro text", "", "# H"), None, (1, "Intro text")),
        (lines("---", "name: x", "# comment", "---", "body"), (1, lines("---", "name: x", "# comment", "---")), (5, "body")),
        (lines("---", "---", "x"), (1, lines("---", "", "---")), (3, "x")),
        (lines(" --- ", "k: v", "  ---", "", "```", "code", "```", "after"), (1, lines("---", "k: v", "---")), (6, lines("```", "code", "```", "after"))),
        # fence lines never give the preamble its line number
        (lines("```", "", "```"), None, (1, lines("```", "", "```"))),
        (lines("```", "```", "", "  x  ", "# H"), None, (4, lines("```", "```", "", "  x"))),
        (lines("# H", "text"), None, None),
    ],
)
def test_prefix_nodes(text, frontmatter, preamble):
    s = tree(text)["structure"]
    fm = [x for x in s if x.get("kind") == "frontmatter"]
    pre = [x for x in s if x.get("kind") == "preamble"]
    assert [(x["line_num"], x["text"]) for x in fm] == ([frontmatter] if frontmatter else [])
    assert [(x["line_num"], x["text"]) for x in pre] == ([preamble] if preamble else [])
    for x in fm + pre:
        assert x["node_id"] == (0 if x["kind"] == "frontmatter" else 1)
        assert set(x) == {"kind", "line_num", "node_id", "text"}


def test_frontmatter_lines_can_be_headings():
    s = tree(lines("---", "name: x", "# comment", "---", "body"))["structure"]
    assert [(x.get("kind"), x.get("title"), x["line_num"]) for x in s] == [
        ("frontmatter", None, 1),
        ("preamble", None, 5),
        (None, "comment", 3),
    ]


def test_full_example_with_prefix():
    s = tree(lines("---", "name: x", "---", "Intro", "# H"))["structure"]
    assert s == [
        {"kind": "frontmatter", "line_num": 1, "node_id": 0, "text": "---\nname: x\n---"},
        {"kind": "preamble", "line_num": 4, "node_id": 1, "text": "Intro"},
        {"line_num": 5, "node_id": 2, "text": "# H", "title": "H"},
    ]
    assert [list(x) for x in s] == [sorted(x) for x in s]


def test_preamble_without_heading_is_the_only_node():
    assert tree("just text\n\nmore")["structure"] == [
        {"kind": "preamble", "line_num": 1, "node_id": 1, "text": "just text\n\nmore"}
    ]


@pytest.mark.parametrize(
    "config, ids, flags",
    [
        (None, True, "defaults"),
        ({}, True, "defaults"),
        ([], True, "defaults"),
        ("x", True, "defaults"),
        (5, True, "defaults"),
        ({"if_add_node_id": False}, False, None),
        ({"if_add_node_id": "No"}, False, None),
        ({"if_add_node_id": "TRUE"}, True, None),
        ({"if_add_node_id": " true"}, False, None),
        ({"if_add_node_id": ""}, False, None),
        ({"if_add_node_id": None}, True, None),
        ({"if_add_node_id": 0}, True, None),
        ({"If_Add_Node_Id": False}, True, None),
    ],
)
def test_config_node_ids(config, ids, flags):
    s = tree(lines("---", "a: 1", "---", "pre", "# A", "## B"), config=config)["structure"]
    assert [x.get("node_id") for x in flat(s)] == ([0, 1, 2, 3] if ids else [0, 1, None, None])


def test_config_does_not_drop_texts_from_md_to_tree():
    s = tree("# A", config={"if_add_node_text": False})["structure"]
    assert s[0]["text"] == "# A"


@pytest.mark.parametrize(
    "path, name",
    [
        ("dir/skill.md", "skill"),
        ("a.tar.gz", "a.tar"),
        (".hidden", ".hidden"),
        ("dir/", "dir"),
        ("a/b.md/", "b"),
        ("", ""),
        ("/", ""),
        ("a/..", ""),
        ("a/.", "a"),
        (".", ""),
        ("name.", "name"),
        ("...", ".."),
        ("C:\\x\\y.md", "C:\\x\\y"),
    ],
)
def test_doc_name_is_the_file_stem(path, name):
    assert tree("", path)["doc_name"] == name


@pytest.mark.parametrize(
    "text, count",
    [("", 1), ("a", 1), ("a\n", 1), ("a\n\nb", 3), ("1\n2\n3\n4\n5\n", 5), ("1\n2\n3\n4\n5", 5), ("\n", 1), ("\n\n", 2)],
)
def test_line_count(text, count):
    assert tree(text)["line_count"] == count


def test_arguments():
    assert tree("# A", "dir/skill.md", {}) == tree("# A", "dir/skill.md", []) == tree("# A", "dir/skill.md", None)
    assert n.md_to_tree(markdown_content="# A", source_path="s.md", config=None)["doc_name"] == "s"
    with pytest.raises(ValueError) as e:
        n.md_to_tree("a", "x.md", {b"k": 1})
    assert str(e.value) == "unexpected type: 'bytes' object is not an instance of 'str'"
    with pytest.raises(UnicodeEncodeError):
        n.md_to_tree("\ud800", "x.md", None)


class Str(str):
    pass


def test_str_subclasses_are_accepted():
    assert tree(Str("# A"), Str("p.md"))["structure"][0]["title"] == "A"


def all_strings(value):
    if isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from all_strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from all_strings(v)
    elif isinstance(value, str):
        yield value


# Characters one to four bytes long in UTF-8, placed before, inside and after
# headings, so that a text cut at a wrong offset shows.
@pytest.mark.parametrize(
    "text",
    [
        lines("\u00e9# not", "# A \u00e9", "body \u00fc", "## \U0001d11e B", "\u00df", "# C"),
        lines("\u20ac\u20ac\u20ac", "", "# \u65e5\u672c", "\u8a9e", "## x", "\U0001f600\U0001f600 end \U0001f600"),
        lines("---", "name: \u00e4", "---", "Pr\u00e4ambel", "# H \u2713", "t\u00ebxt", "### deep \U0001d54f", "# next"),
        lines("# A", "x\u00a0", "## B\u3000", "\u3000", "# C\u0085"),
        lines("# A \u00e9", "b").replace("\n", "\r\n") + "\r\n# \u00fc\r\nlast",
        lines("# \u00e4", "", "", "# \u00f6", "# \U0001f600"),
        "# \u00e9",
        "\u00ff" * 300 + "\n# H\n" + "\U0001f600" * 5,
        lines("# \U0001f600", "\U0001f600" * 3000, "## \u65e5", "\u00e9" * 5000),
        lines("```", "# \u00e9", "```", "# \u00fc", "\ud7ff"),
    ],
)
@pytest.mark.parametrize("subclass", [False, True])
def test_non_ascii_texts_match_reference(text, subclass):
    got = tree(Str(text) if subclass else text)
    assert got == ref.md_to_tree(text, "x.md")
    assert all(type(s) is str for s in all_strings(got))


@given(st.lists(st.sampled_from(["# ", "## ", "\u00e9", "\u20ac", "\U0001f600", "a", " ", "\u00a0", "\n", "\r\n", "```", "---\n"]), max_size=40))
def test_texts_match_reference_for_mixed_characters(pieces):
    text = "".join(pieces)
    assert tree(text) == ref.md_to_tree(text, "x.md")


@pytest.mark.parametrize(
    "text",
    [
        "\x00# a\x00\n# b\x00",
        "x" * 10_000_000,
        "# h\n" * 100_000,
        "```\n" + "# h\n" * 1000,
        "#" * 1_000_000 + " x",
        "\r\n" * 100_000,
        "\ufeff# bom\n",
        "---\n" + "a: [" * 50_000 + "\n---\n# x",
    ],
    ids=["nul", "10MB-line", "100k-headings", "unclosed-fence", "long-hash-run", "crlf-only", "bom", "deep-yaml"],
)
def test_hostile_texts_end_in_a_result(text):
    r = tree(text)
    assert r == ref.md_to_tree(text, "x.md")


def test_matches_reference_on_corpus():
    files = corpus_or_skip()
    for p in files:
        text = p.read_text(encoding="utf-8")
        for ids in (True, False):
            got = tree(text, str(p), None if ids else {"if_add_node_id": False})
            assert got == ref.md_to_tree(text, str(p), ids), p
            assert list(got) == ["doc_name", "line_count", "structure"]
