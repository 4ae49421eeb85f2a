"""build_skills_index and build_page_index_for_file against the plain-Python
reference builder, on the sample corpus and on a tree of awkward cases."""

import os
import re
from pathlib import Path

import pytest

from velmora import _native as n

from catalog_helpers import put, token_counter
from conftest import CORPUS, corpus_or_skip
import reference_catalog as ref

TOKEN_LINE = re.compile(r"^token_count: \S+$", re.M)


def expected_of(build, *args):
    return build(*args, fields_of=n.parse_frontmatter_fields, count_tokens=token_counter())


def comparable(index):
    """Without a token counter the counts are left out of the comparison."""
    if token_counter():
        return index
    files = {k: TOKEN_LINE.sub("token_count: ?", v) if k.endswith(".md") else v for k, v in index["files"].items()}
    return {"documents": index["documents"], "files": files}


def assert_same(got, want):
    got = comparable(got)
    assert list(got) == ["documents", "files"]
    assert sorted(got["documents"]) == sorted(want["documents"])
    for doc_id, doc in want["documents"].items():
        assert got["documents"][doc_id] == doc, doc_id
        assert list(got["documents"][doc_id]) == list(doc), doc_id
    assert sorted(got["files"]) == sorted(want["files"])
    for key, text in want["files"].items():
        assert got["files"][key] == text, key


@pytest.fixture
def corpus():
    return corpus_or_skip()


def test_whole_corpus(corpus, monkeypatch):
    # Every document, the doc_id collisions and the last writer of every file
    # key; with the corpus under the home directory, every path is shortened.
    monkeypatch.setenv("HOME", str(CORPUS.parent))
    dirs = [f"~/{CORPUS.name}"]
    got = n.build_skills_index(dirs, None)
    assert all(doc["path"].startswith("~/") for doc in got["documents"].values())
    assert_same(got, expected_of(ref.build_skills_index, dirs, None))


@pytest.mark.parametrize("config", [{"if_add_node_text": True}, {"if_add_node_id": "no", "if_add_node_text": "YES"}])
def test_corpus_subtree_with_other_switches(corpus, home, config):
    sub = CORPUS / "tests"
    if not sub.is_dir():
        pytest.skip("no tests/ subtree in the corpus")
    got = n.build_skills_index([str(sub)], config)
    assert_same(got, expected_of(ref.build_skills_index, [str(sub)], config))


def test_single_files_of_the_corpus(corpus, home):
    files = corpus
    sample = files[:: max(1, len(files) // 300)]
    for path in sample:
        got = n.build_page_index_for_file(str(path), None)
        assert_same(got, expected_of(ref.build_page_index_for_file, str(path), None))


def test_awkward_tree(tmp_path, monkeypatch):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    root = home / "skills"
    put(root / "a" / "b.md", "# From a/b\n")
    put(root / "a__b.md", "---\ntitle: clash\n---\n")
    put(root / "A" / "B.md", "# From A/B\n")
    put(root / ".hidden" / "x.md", "no headings at all\n\nstill preamble\n")
    put(root / "notes.md" / "inner.md", "---\nk: [1, 2]\nbad: : :\n---\n# T\n")
    put(root / "deep" / "er" / "est" / "Skill.md", "# A\n## B\n### C\n# D\n```\n# not\n```\n")
    put(root / "crlf.md", "---\r\nname: crlf\r\n---\r\nIntro\r\n# H\r\ntext\r\n")
    put(root / "empty.md", "")
    put(root / "fm-only.md", "---\nname: only\n---")
    put(root / "unclosed.md", "---\nname: x\n# H\n")
    put(root / "ignored.MD", "# no\n")
    put(Path(os.fsdecode(bytes(root) + b"/odd\xff.md")), "# odd\n")
    os.symlink(root / "deep", root / "alias")
    os.symlink(root, root / "deep" / "loop")
    put(tmp_path / "second" / "a" / "b.md", "# Second\n")
    put(tmp_path / "second" / "new.md", "# New\n")
    dirs = ["~/skills", str(tmp_path / "second") + "/"]
    for config in (None, {"if_add_node_text": True}, {"if_add_node_id": False}):
        assert_same(n.build_skills_index(dirs, config), expected_of(ref.build_skills_index, dirs, config))
