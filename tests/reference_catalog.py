"""A plain-Python skills-index builder following the catalog rules.

An independent oracle for differential tests: it walks skill directories,
derives doc_ids, builds each document's JSON form, its page-index text and
its node files. The page-index tree comes from reference_pageindex; two
inputs come from outside because a second implementation of them would not
be independent either: the frontmatter fields (``fields_of``, normally the
module's parse_frontmatter_fields) and token counts (``count_tokens``, or None
to leave the counts out, written as "?").
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Callable, Optional

import reference_pageindex as ref


class BuildError(Exception):
    pass


def json_text(value) -> str:
    return json.dumps(value, indent=2, ensure_ascii=False, sort_keys=True) + "\n"


def lossy(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


# ---- configuration ----


def parse_bool(value, default):
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return value.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")) in ("1", "yes", "true")
    return default


def config_flags(config) -> tuple[bool, bool]:
    """(if_add_node_id, if_add_node_text)."""
    if not isinstance(config, dict):
        return True, False
    ids = parse_bool(config["if_add_node_id"], True) if "if_add_node_id" in config else True
    text = parse_bool(config["if_add_node_text"], False) if "if_add_node_text" in config else False
    return ids, text


# ---- home paths ----


def home_dir() -> str:
    for name in ("HOME", "USERPROFILE"):
        if name in os.environ:
            return os.environ[name]
    raise BuildError("could not resolve home directory")


def expand_home_path(path: str) -> str:
    if not path.startswith("~/"):
        return path
    home = home_dir()
    while path.startswith("~/"):
        path = path[2:]
    if path.startswith("/"):
        return path
    if not home:
        return path
    return home + path if home.endswith("/") else home + "/" + path


def shorten_home_path(path: str) -> str:
    normalised = path.replace("\\", "/")
    home = home_dir().replace("\\", "/")
    if not normalised.startswith(home):
        return normalised
    return "~/" + normalised[len(home):].lstrip("/")


# ---- ids ----


def doc_id_from_rel_path(rel: str) -> str:
    s = rel.replace("\\", "/")
    if s.endswith(".md"):
        s = s[:-3]
    s = s.replace("/", "__")
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def has_md_extension(name: bytes) -> bool:
    dot = name.rfind(b".")
    return dot > 0 and name[dot + 1 :] == b"md"


def doc_id_for_file(source_path: str) -> str:
    stem = ref.file_stem(source_path) or "skill"
    return stem.lower()


# ---- documents and node files ----


def output_structure(nodes, include_text):
    out = []
    for node in nodes:
        node = dict(node)
        if not include_text:
            node.pop("text", None)
        if "nodes" in node:
            node["nodes"] = output_structure(node["nodes"], include_text)
        out.append(node)
    return out


def preorder(nodes):
    for node in nodes:
        yield node
        yield from preorder(node.get("nodes", []))


@dataclass
class Index:
    documents: dict = field(default_factory=dict)
    # key -> text, or (doc_id, node_id, line_num, body) still to be formatted
    files: dict = field(default_factory=dict)


def node_body(node) -> str:
    text = node.get("text", "")
    if node.get("kind") in ("frontmatter", "preamble"):
        return text
    return text if text else f"# {node.get('title', '')}\n"


def index_content(index: Index, source_path: str, doc_id: str, content: str, config, fields_of):
    doc_path = shorten_home_path(source_path)
    if doc_id in index.documents:
        return
    ids, with_text = config_flags(config)
    tree = ref.md_to_tree(content, doc_path, node_ids=ids)
    fm, _, preamble, _ = ref.skill_prefix(ref.split_lines(content))
    doc = {"doc_name": tree["doc_name"], "id": doc_id, "line_count": tree["line_count"], "path": doc_path}
    if fm is not None:
        doc["frontmatter"] = fm
        fields = fields_of(fm)
        if fields is not None:
            doc["frontmatter_fields"] = fields
    if preamble is not None:
        doc["preamble"] = preamble
    doc["structure"] = output_structure(tree["structure"], with_text)
    doc["type"] = "md"
    doc = dict(sorted(doc.items()))
    index.files["nodes/page_index.json"] = json_text(doc)
    for node in preorder(tree["structure"]):
        node_id = node.get("node_id", 0)
        index.files[f"nodes/n{node_id}.md"] = (doc_id, node_id, node["line_num"], node_body(node))
    index.documents[doc_id] = doc


def finish(index: Index, count_tokens: Optional[Callable[[str], int]]) -> dict:
    files = {}
    for key, value in index.files.items():
        if isinstance(value, tuple):
            doc_id, node_id, line_num, body = value
            count = max(count_tokens(body), 1) if count_tokens else "?"
            value = f"---\ndoc_id: {doc_id}\nnode_id: {node_id}\nline_num: {line_num}\ntoken_count: {count}\n---\n{body}"
        files[key] = value
    return {"documents": dict(sorted(index.documents.items())), "files": files}


def walk(directory: bytes, rel: bytes, config, index: Index, fields_of, active: set):
    """Depth-first in listing order; a directory already on the walk's path
    (reached again through a symbolic link) is not entered."""
    st = os.stat(directory)
    key = (st.st_dev, st.st_ino)
    if key in active:
        return
    active.add(key)
    try:
        for name in os.listdir(directory):
            path = directory + name if directory.endswith(b"/") else directory + b"/" + name
            child_rel = rel + b"/" + name if rel else name
            if os.path.isdir(path):
                walk(path, child_rel, config, index, fields_of, active)
                continue
            if not has_md_extension(name):
                continue
            doc_id = doc_id_from_rel_path(lossy(child_rel))
            if doc_id in index.documents:
                continue
            with open(path, "rb") as f:
                raw = f.read()
            try:
                content = raw.decode("utf-8")
            except UnicodeDecodeError:
                raise BuildError("stream did not contain valid UTF-8") from None
            index_content(index, lossy(path), doc_id, content, config, fields_of)
    finally:
        active.discard(key)


def build_skills_index(skill_dirs, config, fields_of, count_tokens=None) -> dict:
    index = Index()
    for entry in skill_dirs:
        expanded = expand_home_path(entry)
        if not os.path.isdir(expanded):
            raise BuildError(f"skills directory not found: {expanded}")
        walk(os.fsencode(expanded), b"", config, index, fields_of, set())
    return finish(index, count_tokens)


def build_page_index_for_file(source_path: str, config, fields_of, count_tokens=None) -> dict:
    with open(source_path, "rb") as f:
        content = f.read().decode("utf-8")
    index = Index()
    index_content(index, source_path, doc_id_for_file(source_path), content, config, fields_of)
    return finish(index, count_tokens)
