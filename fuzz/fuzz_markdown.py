"""Markdown with YAML frontmatter: md_to_tree, parse_frontmatter_fields and
frontmatter_field on arbitrary text.

The first byte picks the page-index switches; the rest is the document,
decoded as UTF-8 with replacement so that byte-level mutations stay valid
text.
"""

from _harness import input_shape, main, result_shape, walk_nodes

import velmora

U32 = 1 << 32


def test_one_input(data: bytes):
    if not data:
        return
    flags, text = data[0], data[1:].decode("utf-8", "replace")
    config = {"if_add_node_id": not flags & 1, "if_add_node_text": bool(flags & 2)}
    input_shape(text)
    tree = velmora.md_to_tree(text, "fuzz/skill.md", config)
    result_shape(tree)
    line_count = tree["line_count"]
    assert tree["doc_name"] == "skill"
    ids = []
    for node in walk_nodes(tree["structure"]):
        assert 1 <= node["line_num"] <= max(line_count, 1), (node["line_num"], line_count)
        if config["if_add_node_id"]:
            ids.append(node["node_id"])
        if config["if_add_node_text"]:
            assert isinstance(node.get("text", ""), str)
    if config["if_add_node_id"]:
        assert ids == sorted(ids) and len(set(ids)) == len(ids) and all(0 <= i < U32 for i in ids), ids

    fields = velmora.parse_frontmatter_fields(text)
    result_shape(fields)
    assert fields is None or (isinstance(fields, list) and all(isinstance(f, dict) for f in fields))
    velmora.frontmatter_field(text, "name")
    velmora.token_count_from_decomposed_frontmatter(text)


if __name__ == "__main__":
    main(test_one_input)
