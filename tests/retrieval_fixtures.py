"""Index dicts for the retrieval tests, in the shape the catalog builder produces."""

from velmora import _native as native
from catalog_helpers import node_file

# Frontmatter (0), preamble (1), Guide (2) with Setup (3) and Usage (4), Extra (5).
DEMO_MD = """---
name: demo
---
Intro line
# Guide
Guide body
## Setup
Setup body
## Usage
Usage body
# Extra
Extra body
"""

DEMO_PATH = "/home/u/skills/pdf/SKILL.md"


def _walk(nodes):
    for node in nodes:
        yield node
        yield from _walk(node.get("nodes", []))


def _strip_text(nodes):
    out = []
    for node in nodes:
        node = {k: v for k, v in node.items() if k != "text"}
        if "nodes" in node:
            node["nodes"] = _strip_text(node["nodes"])
        out.append(node)
    return out


def document(doc_id, structure, *, path="", doc_name="doc", frontmatter=None, preamble=None, line_count=1):
    doc = {"id": doc_id, "type": "md", "path": path, "doc_name": doc_name, "structure": structure,
           "line_count": line_count}
    if frontmatter is not None:
        doc["frontmatter"] = frontmatter
    if preamble is not None:
        doc["preamble"] = preamble
    return doc


def index_from_markdown(markdown=DEMO_MD, *, path=DEMO_PATH, doc_id="pdf", keep_text=False):
    """One document plus its node files; token_count is the body's length in words (at least 1)."""
    tree = native.md_to_tree(markdown, path, None)
    structure = tree["structure"]
    prefix = {n.get("kind"): n["text"] for n in structure if "kind" in n}
    doc = document(doc_id, structure if keep_text else _strip_text(structure), path=path,
                   doc_name=tree["doc_name"], frontmatter=prefix.get("frontmatter"),
                   preamble=prefix.get("preamble"), line_count=tree["line_count"])
    files = {"nodes/page_index.json": "{}"}
    for node in _walk(structure):
        body = node["text"]
        files[f"nodes/n{node['node_id']}.md"] = node_file(
            doc_id, node["node_id"], node["line_num"], body, token_count=max(1, len(body.split())))
    return {"documents": {doc_id: doc}, "files": files}


def token_counts(index):
    return {int(k[len("nodes/n"):-3]): native.token_count_from_decomposed_frontmatter(v)
            for k, v in index["files"].items() if k.endswith(".md")}
