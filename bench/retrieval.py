"""Per-call cost of line content, reconstruction and the retrieve result.

Two index dicts: (a) one document, the largest Markdown file of the corpus;
(b) every document and node file of the corpus. Each call selects a few nodes
of the largest document. The reference column is the same call on the same
data wrapped in an OrderedDict, which forces the full conversion of the dict.

    PYTHONPATH=python python bench/retrieval.py [corpus_dir]
"""

import collections
import json
import os
import pathlib
import sys
import time

from velmora import _native as native

CORPUS = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/work/shared/corpus/skills-sample")
TARGET_MS = {"a": 1.0, "b": 20.0}


def doc_id_from_rel_path(rel):
    rel = rel.replace("\\", "/")
    if rel.endswith(".md"):
        rel = rel[:-3]
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in rel.replace("/", "__"))


def walk(nodes):
    for node in nodes:
        yield node
        yield from walk(node.get("nodes", []))


def without_text(nodes):
    out = []
    for node in nodes:
        node = {k: v for k, v in node.items() if k != "text"}
        if "nodes" in node:
            node["nodes"] = without_text(node["nodes"])
        out.append(node)
    return out


def count(text):
    if hasattr(native, "count_tokens"):
        return max(1, native.count_tokens(text))
    return max(1, len(text.split()))


def add_document(index, path, rel):
    """The shape the catalog builder produces: document JSON forms plus node files."""
    doc_id = doc_id_from_rel_path(rel)
    if doc_id in index["documents"]:
        return
    text = path.read_text(encoding="utf-8", errors="replace")
    tree = native.md_to_tree(text, str(path), None)
    prefix = {n["kind"]: n["text"] for n in tree["structure"] if "kind" in n}
    doc = {"doc_name": tree["doc_name"], "id": doc_id, "line_count": tree["line_count"], "path": str(path),
           "structure": without_text(tree["structure"]), "type": "md"}
    if "frontmatter" in prefix:
        doc["frontmatter"] = prefix["frontmatter"]
        fields = native.parse_frontmatter_fields(text)
        if fields is not None:
            doc["frontmatter_fields"] = fields
    if "preamble" in prefix:
        doc["preamble"] = prefix["preamble"]
    index["documents"][doc_id] = doc
    index["files"]["nodes/page_index.json"] = json.dumps(doc, sort_keys=True, indent=2) + "\n"
    for node in walk(tree["structure"]):
        body = node["text"] if node.get("kind") or node["text"] else f"# {node['title']}\n"
        index["files"][f"nodes/n{node['node_id']}.md"] = (
            f"---\ndoc_id: {doc_id}\nnode_id: {node['node_id']}\nline_num: {node['line_num']}\n"
            f"token_count: {count(body)}\n---\n{body}")


def build(paths):
    if hasattr(native, "build_skills_index") and len(paths) > 1:
        return native.build_skills_index([str(CORPUS)], None), "build_skills_index"
    index = {"documents": {}, "files": {}}
    for path in paths:
        add_document(index, path, str(path.relative_to(CORPUS)))
    return index, "md_to_tree + node files"


def per_call_ms(fn, min_time=0.5):
    fn()
    n, elapsed = 0, 0.0
    start = time.perf_counter()
    while elapsed < min_time:
        fn()
        n += 1
        elapsed = time.perf_counter() - start
    return elapsed / n * 1000


def main():
    paths = sorted(p for p in CORPUS.rglob("*.md") if p.is_file())
    largest = max(paths, key=lambda p: p.stat().st_size)
    one, how_one = build([largest])
    doc_id = next(iter(one["documents"]))
    every, how_all = build(paths)
    big = every["documents"][doc_id]
    ids = [n["node_id"] for n in walk(big["structure"]) if isinstance(n.get("node_id"), int)]
    lines = [n["line_num"] for n in walk(big["structure"])]
    mid = len(ids) // 2
    node_specs = [f"{ids[mid]}", f"{ids[mid + 3]}-{ids[mid + 4]}"]
    line_specs = [str(lines[-1])]

    print(f"corpus: {CORPUS} ({len(paths)} Markdown files, {sum(p.stat().st_size for p in paths) / 1e6:.1f} MB)")
    print(f"(a) {largest.relative_to(CORPUS)} ({largest.stat().st_size / 1e3:.0f} kB, {len(ids)} nodes), {how_one}")
    print(f"(b) {len(every['documents'])} documents, {len(every['files'])} files, {how_all}")
    print(f"selection: node_id_specs={node_specs} line_num_specs={line_specs}")
    print()
    calls = {
        "get_skill_line_content": lambda ix: native.get_skill_line_content(
            ix, doc_id, line_num_specs=line_specs, node_id_specs=node_specs),
        "reconstruct_skill_markdown": lambda ix: native.reconstruct_skill_markdown(
            ix, doc_id, line_num_specs=line_specs, node_id_specs=node_specs),
        "get_skill_content_retrieve_result": lambda ix: native.get_skill_content_retrieve_result(
            ix, doc_id, line_num_specs=line_specs, node_id_specs=node_specs),
    }
    print(f"{'call':36} {'index':5} {'ms/call':>9} {'target':>7} {'of target':>9} {'full conv.':>11} {'speed-up':>9}")
    ok = True
    for case, index in (("a", one), ("b", every)):
        wrapped = collections.OrderedDict(index)
        for name, call in calls.items():
            assert call(index) == call(wrapped)
            ms = per_call_ms(lambda: call(index))
            ref = per_call_ms(lambda: call(wrapped), min_time=0.3)
            ok &= ms < TARGET_MS[case]
            print(f"{name:36} {case:5} {ms:9.3f} {TARGET_MS[case]:7.1f} {ms / TARGET_MS[case]:9.1%} "
                  f"{ref:11.3f} {ref / ms:8.1f}x")
    print()
    print("all under target" if ok else "TARGET MISSED")
    print(f"command: PYTHONPATH=python {os.path.basename(sys.executable)} bench/retrieval.py {CORPUS}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
