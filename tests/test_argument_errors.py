"""Argument conversion errors of every function and class, in one table:
the call, the exception it raises, its exact message, and the parameter the
"while processing '<param>'" note names (None: no note). Rows that show an
order (which argument is converted first) say so in their id."""

import pathlib

import numpy
import pytest

from registry_support import cache_env  # noqa: F401  (fixture)
from velmora import _native as n

# An index with nothing in it: the argument under test is converted first.
EMPTY = {"documents": {}, "files": {}}

NOT_STR = "'int' object is not an instance of 'str'"
NONE_NOT_STR = "'None' is not an instance of 'str'"
BYTES_NOT_STR = "'bytes' object is not an instance of 'str'"
STR_AS_LIST = "a str cannot be taken as a list of str"


def finalize(**kw):
    args = {"pipeline": "", "index_params": None, "source_path": "/src/x.md", **kw}
    return n.finalize_skill_document_json("unused", "x", **args)


def builder():
    return n.SkillsBuilder()


CASES = [
    # building
    ("build_skills_index-str", lambda: n.build_skills_index("skills", None), TypeError, STR_AS_LIST, "skill_dirs"),
    ("build_skills_index-item", lambda: n.build_skills_index(["a", 1], None), TypeError, NOT_STR, "skill_dirs"),
    ("build_skills_index-None", lambda: n.build_skills_index(None, None), TypeError,
     "'None' is not an instance of 'Sequence'", "skill_dirs"),
    # bytes are a sequence of ints
    ("build_page_index_only-bytes", lambda: n.build_page_index_only(b"x", None), TypeError, NOT_STR, "skill_dirs"),
    ("build_page_index_for_file-int", lambda: n.build_page_index_for_file(1, None), TypeError, NOT_STR,
     "source_path"),
    ("build_page_index_for_file-None", lambda: n.build_page_index_for_file(None, None), TypeError, NONE_NOT_STR,
     "source_path"),
    ("md_to_tree-content", lambda: n.md_to_tree(1, "x.md", None), TypeError, NOT_STR, "markdown_content"),
    ("md_to_tree-path", lambda: n.md_to_tree("a", None, None), TypeError, NONE_NOT_STR, "source_path"),
    ("parse_frontmatter_fields", lambda: n.parse_frontmatter_fields(None), TypeError, NONE_NOT_STR, "content"),
    ("frontmatter_field-key", lambda: n.frontmatter_field("x", 1), TypeError, NOT_STR, "key"),
    # the builder class
    ("SkillsBuilder-memory_only-None", lambda: n.SkillsBuilder(memory_only=None), TypeError,
     "'None' is not an instance of 'bool'", "memory_only"),
    ("SkillsBuilder-memory_only-int", lambda: n.SkillsBuilder(memory_only=1), TypeError,
     "'int' object is not an instance of 'bool'", "memory_only"),
    ("SkillsBuilder-memory_only-str", lambda: n.SkillsBuilder(memory_only="yes"), TypeError,
     "'str' object is not an instance of 'bool'", "memory_only"),
    ("SkillsBuilder-memory_only-numpy-int", lambda: n.SkillsBuilder(numpy.int64(0)), TypeError,
     "'int64' object is not an instance of 'bool'", "memory_only"),
    ("SkillsBuilder-output_dir-int", lambda: n.SkillsBuilder(output_dir=5), TypeError, NOT_STR, "output_dir"),
    ("SkillsBuilder-output_dir-bytes", lambda: n.SkillsBuilder(output_dir=b"d"), TypeError, BYTES_NOT_STR,
     "output_dir"),
    ("build_from_dirs-str", lambda: builder().build_from_dirs("skills", None), TypeError, STR_AS_LIST, "skill_dirs"),
    ("build_from_dirs-item", lambda: builder().build_from_dirs([1], None), TypeError, NOT_STR, "skill_dirs"),
    ("build_from_file-None", lambda: builder().build_from_file(None, None), TypeError, NONE_NOT_STR, "source_path"),
    # catalog files
    ("load_skills_index_from_entry-doc_id", lambda: n.load_skills_index_from_entry("x", None), TypeError,
     NONE_NOT_STR, "doc_id"),
    ("load_skills_index_from_entry-entry_dir", lambda: n.load_skills_index_from_entry(b"x", "d"), TypeError,
     BYTES_NOT_STR, "entry_dir"),
    ("load_skills_index_from_dir-path", lambda: n.load_skills_index_from_dir(pathlib.Path("x")), TypeError,
     "'PosixPath' object is not an instance of 'str'", "catalog_dir"),
    ("skills_index_from_decomposed_dir", lambda: n.skills_index_from_decomposed_dir(1), TypeError, NOT_STR, "dir"),
    ("write_skills_index-output_dir-before-index", lambda: n.write_skills_index({"files": object()}, 5), TypeError,
     NOT_STR, "output_dir"),
    ("page_index_valid-content_sha256", lambda: n.page_index_valid("x", 5), TypeError, NOT_STR, "content_sha256"),
    ("page_index_valid-entry_dir", lambda: n.page_index_valid(None, ""), TypeError, NONE_NOT_STR, "entry_dir"),
    ("load_merged_skill_document_json-doc_id", lambda: n.load_merged_skill_document_json("x", 1), TypeError,
     NOT_STR, "doc_id"),
    ("finalize-content_sha256", lambda: finalize(index_params={}, content_sha256=1), TypeError, NOT_STR,
     "content_sha256"),
    ("finalize-built_at", lambda: finalize(built_at=b"x"), TypeError, BYTES_NOT_STR, "built_at"),
    ("finalize-index_params-converted-last", lambda: finalize(index_params=object(), source_path=None), TypeError,
     NONE_NOT_STR, "source_path"),
    ("repair_skill_nodes-entry_dir", lambda: n.repair_skill_nodes(5, "x", None), TypeError, NOT_STR, "entry_dir"),
    # the registry
    ("ensure_skills_registry-catalog_root", lambda: n.ensure_skills_registry([], None, None, None), TypeError,
     NONE_NOT_STR, "catalog_root"),
    ("ensure_skills_registry-policy", lambda: n.ensure_skills_registry([], "r", None, 3), TypeError, NOT_STR,
     "policy"),
    ("ensure_skills_registry-source-object", lambda: n.ensure_skills_registry([object()], "r", None, None),
     ValueError, "unsupported type object", "source_paths"),
    ("ensure_skills_registry-source-without-path",
     lambda: n.ensure_skills_registry([{"content": "x"}], "r", None, None), RuntimeError,
     "skill source object missing path", None),
    ("ensure_skills_registry-source-path-not-str", lambda: n.ensure_skills_registry([{"path": 5}], "r", None, None),
     RuntimeError, "skill source object missing path", None),
    ("ensure_skills_registry-sources-before-config",
     lambda: n.ensure_skills_registry([{"content": "x"}], "r", {1: 2}, None), RuntimeError,
     "skill source object missing path", None),
    ("ensure_skills_registry-policy-before-sources",
     lambda: n.ensure_skills_registry([{"content": "x"}], "r", None, 3), TypeError, NOT_STR, "policy"),
    # retrieval
    ("get_skill_line_content-line_num_specs-str",
     lambda: n.get_skill_line_content(EMPTY, "pdf", line_num_specs="12"), TypeError, STR_AS_LIST, "line_num_specs"),
    ("get_skill_line_content-node_id_specs-item",
     lambda: n.get_skill_line_content(EMPTY, "pdf", node_id_specs=["1", 2]), TypeError, NOT_STR, "node_id_specs"),
    ("get_skill_line_content-doc_id-before-index", lambda: n.get_skill_line_content([], 5, node_id_specs=["1"]),
     TypeError, NOT_STR, "doc_id"),
    ("reconstruct_skill_markdown-doc_id", lambda: n.reconstruct_skill_markdown(EMPTY, 5, node_id_specs=["1"]),
     TypeError, NOT_STR, "doc_id"),
    ("reconstruct_skill_markdown-specs-before-index",
     lambda: n.reconstruct_skill_markdown({"x": object()}, "pdf", node_id_specs="1"), TypeError, STR_AS_LIST,
     "node_id_specs"),
    ("get_skill_line_content_from_spec-None", lambda: n.get_skill_line_content_from_spec(EMPTY, "pdf", None),
     TypeError, NONE_NOT_STR, "line_num_spec"),
    ("write_reconstructed_skill-path",
     lambda: n.write_reconstructed_skill(pathlib.Path("/tmp"), EMPTY, "pdf", node_id_specs=["1"]), TypeError,
     "'PosixPath' object is not an instance of 'str'", "catalog_dir"),
    ("parse_skill_node_ids", lambda: n.parse_skill_node_ids(3), TypeError, NOT_STR, "spec"),
    ("token_count_from_decomposed_frontmatter", lambda: n.token_count_from_decomposed_frontmatter(b"---"),
     TypeError, BYTES_NOT_STR, "content"),
    # tokens
    ("count_tokens-None", lambda: n.count_tokens(None), TypeError, NONE_NOT_STR, "text"),
    ("count_tokens-bytes", lambda: n.count_tokens(b"x"), TypeError, BYTES_NOT_STR, "text"),
    ("count_tokens_batch-str", lambda: n.count_tokens_batch("abc"), TypeError, STR_AS_LIST, "texts"),
    ("count_tokens_batch-item", lambda: n.count_tokens_batch(["a", 1]), TypeError, NOT_STR, "texts"),
    ("count_tokens_batch-int", lambda: n.count_tokens_batch(5), TypeError,
     "'int' object is not an instance of 'Sequence'", "texts"),
    ("configure_tokenizer_defaults-encoding", lambda: n.configure_tokenizer_defaults(encoding=1), TypeError,
     NOT_STR, "encoding"),
    ("configure_tokenizer_defaults-allowed_special",
     lambda: n.configure_tokenizer_defaults(allowed_special=b"none"), TypeError, BYTES_NOT_STR, "allowed_special"),
]


@pytest.mark.usefixtures("cache_env")
@pytest.mark.parametrize("call, exception, message, note", [pytest.param(*row[1:], id=row[0]) for row in CASES])
def test_argument_errors(tmp_path, monkeypatch, call, exception, message, note):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)  # relative paths of a row would land here
    with pytest.raises(exception) as info:
        call()
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", []) == ([f"while processing '{note}'"] if note else [])
    assert not any(cwd.iterdir())  # refused before anything was written
