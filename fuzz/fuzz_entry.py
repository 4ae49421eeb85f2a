"""Catalog entry files read back from disk: nodes/page_index.json,
metadata.json and node files, as a damaged or hostile catalog could hold them.

The input is split at the line "@@" into the page index, the metadata and the
node files n0.md, n1.md, ...; they are written into a fresh entry directory,
which is then validated, loaded, retrieved from, repaired and re-read. Every
call must return or raise ValueError with a message.
"""

import itertools
import os
import shutil
import tempfile

from _harness import input_shape, main, result_shape

import velmora

ROOT = tempfile.mkdtemp(prefix="velmora-fuzz-entry-")
SERIAL = itertools.count()


def write_entry(entry, parts):
    nodes = os.path.join(entry, "nodes")
    os.makedirs(nodes)
    names = ["nodes/page_index.json", "metadata.json"] + [f"nodes/n{i}.md" for i in range(len(parts))]
    for name, part in zip(names, parts):
        with open(os.path.join(entry, name), "wb") as f:
            f.write(part)


def allowed(call, *args, **kw):
    try:
        return call(*args, **kw)
    except ValueError:
        return None


def test_one_input(data: bytes):
    # A new directory each time: loads are cached by directory and doc_id.
    entry = os.path.join(ROOT, str(next(SERIAL)))
    parts = data.split(b"\n@@\n")
    input_shape(parts[0].decode("utf-8", "replace"))
    write_entry(entry, parts)
    try:
        velmora.page_index_valid(entry, "")
        index = allowed(velmora.load_skills_index_from_dir, entry)
        result_shape(index)
        allowed(velmora.skills_index_from_decomposed_dir, entry)
        allowed(velmora.load_merged_skill_document_json, entry, "d")
        if index is None:
            return
        (doc_id,) = index["documents"]
        for key, text in index["files"].items():
            assert key.startswith("nodes/") and not key.endswith(".tmp"), key
            velmora.token_count_from_decomposed_frontmatter(text)
        for kw in ({"node_id_specs": ["0-40"]}, {"line_num_specs": ["1-200"]}):
            res = velmora.get_skill_line_content(index, doc_id, **kw)
            result_shape(res)
            assert isinstance(res, (list, dict)), res
            allowed(velmora.reconstruct_skill_markdown, index, doc_id, **kw)
            allowed(velmora.get_skill_content_retrieve_result, index, doc_id, **kw)
        allowed(velmora.repair_skill_nodes, entry, doc_id, None)
        allowed(velmora.load_skills_index_from_entry, entry, doc_id + "-again")
    finally:
        shutil.rmtree(entry, ignore_errors=True)


if __name__ == "__main__":
    try:
        main(test_one_input)
    finally:
        shutil.rmtree(ROOT, ignore_errors=True)
