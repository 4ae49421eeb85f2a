"""Module frame: registration order, text signatures, argument errors, value conversion."""

import ast
import collections.abc
import dataclasses
import enum
import math
import pathlib

import pytest

import velmora
from velmora import _native as n

# The module's public face, in registration order: every function and class
# with its text signature, and the methods of the classes ("Class.method").
# The stubs in _native.pyi are checked against the same table.
SIGNATURES = {
    "get_version": "()",
    "build_skills_index": "(skill_dirs, config)",
    "write_skills_index": "(index, output_dir)",
    "load_skills_index_from_dir": "(catalog_dir)",
    "load_skills_index_from_entry": "(entry_dir, doc_id)",
    "repair_skill_nodes": "(entry_dir, doc_id, config)",
    "build_page_index_only": "(skill_dirs, config)",
    "build_page_index_for_file": "(source_path, config)",
    "page_index_valid": "(entry_dir, content_sha256)",
    "load_merged_skill_document_json": "(entry_dir, doc_id)",
    "finalize_skill_document_json": "(entry_dir, doc_id, *, pipeline, index_params, source_path, content_sha256=None, built_at=None)",
    "update_skill_document_source_path": "(entry_dir, doc_id, source_path)",
    "skills_index_from_decomposed_dir": "(dir)",
    "md_to_tree": "(markdown_content, source_path, config)",
    "get_skill_document": "(documents, doc_id)",
    "get_skill_structure": "(documents, doc_id)",
    "get_skill_line_content_from_spec": "(index_or_docs, doc_id, line_num_spec)",
    "get_skill_line_content": "(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None)",
    "get_skill_content_retrieve_result": "(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, options=None)",
    "reconstruct_skill_markdown": "(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, options=None)",
    "write_reconstructed_skill": "(catalog_dir, index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, options=None)",
    "parse_skill_node_ids": "(spec)",
    "token_count_from_decomposed_frontmatter": "(content)",
    "parse_frontmatter_fields": "(content)",
    "frontmatter_field": "(content, key)",
    "ReconstructOptions": "(*, keep_all_headers=False)",
    "SkillsBuilder": "(memory_only=True, output_dir=None)",
    "SkillsBuilder.build_from_dirs": "($self, skill_dirs, config)",
    "SkillsBuilder.build_from_file": "($self, source_path, config)",
    "SkillsBuilder.write_catalog": "($self)",
    "SkillsBuilder.to_skills_index_json": "($self)",
    "SkillsBuilder.to_skills_dict": "($self)",
    "count_tokens": "(text)",
    "count_tokens_batch": "(texts)",
    "count_json_tokens": "(obj)",
    "configure_tokenizer_defaults": "(encoding=None, allowed_special=None)",
    "ensure_skills_registry": "(source_paths, catalog_root, pageindex_config, policy)",
    "configure_memory_cache": "(config)",
}
PUBLIC_ORDER = [name for name in SIGNATURES if "." not in name]
STUBS = pathlib.Path(n.__file__).parent.parent / "velmora-stubs" / "_native.pyi"


def resolve(name):
    obj = n
    for part in name.split("."):
        obj = getattr(obj, part)
    return obj


def test_registration_order_and_attributes():
    assert n.__all__ == PUBLIC_ORDER
    # The package re-exports the whole module; its own list is spelled out for type checkers.
    assert velmora.__all__ == n.__all__
    assert all(getattr(velmora, name) is getattr(n, name) for name in n.__all__)
    for name in n.__all__:
        assert getattr(n, name) is not None


@pytest.mark.parametrize("name", SIGNATURES)
def test_text_signatures(name):
    obj = resolve(name)
    assert obj.__text_signature__ == SIGNATURES[name]
    assert obj.__name__ == name.rsplit(".", 1)[-1]
    # help() has more to say than the signature: a docstring follows it.
    assert obj.__doc__ and not obj.__doc__.startswith(name.rsplit(".", 1)[-1] + "(")


def test_module_docstring():
    assert n.__doc__ and n.__doc__.splitlines()[0]


def stub_signature(fn, drop_first=False):
    """The text-signature form of a stub's parameters."""
    args = fn.args
    positional = args.posonlyargs + args.args
    if drop_first:
        positional = positional[1:]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    parts = ["$self"] if fn.name != "__new__" and drop_first else []
    for arg, default in zip(positional, defaults):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
    if args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
    return "(" + ", ".join(parts) + ")"


def stub_table():
    """(__all__, {name: text signature}) as the stubs declare them."""
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    declared_all, signatures = None, {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            declared_all = ast.literal_eval(node.value)
        elif isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            signatures[node.name] = stub_signature(node)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__new__":
                    signatures[node.name] = stub_signature(item, drop_first=True)
                elif isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                    signatures[f"{node.name}.{item.name}"] = stub_signature(item, drop_first=True)
    return declared_all, signatures


def test_stubs_match_the_module():
    declared_all, signatures = stub_table()
    assert declared_all == n.__all__
    assert signatures == SIGNATURES


def test_get_version():
    assert n.get_version() == "1.0.7"
    with pytest.raises(TypeError, match=r"^get_version\(\) takes 0 positional arguments but 1 was given$"):
        n.get_version(1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: n.md_to_tree("a", "b"), "md_to_tree() missing 1 required positional argument: 'config'"),
        (lambda: n.md_to_tree(), "md_to_tree() missing 3 required positional arguments: 'markdown_content', 'source_path', and 'config'"),
        (lambda: n.md_to_tree("a"), "md_to_tree() missing 2 required positional arguments: 'source_path' and 'config'"),
        (lambda: n.md_to_tree("a", "b", None, None), "md_to_tree() takes 3 positional arguments but 4 were given"),
        (lambda: n.md_to_tree("a", "b", None, bogus=1), "md_to_tree() got an unexpected keyword argument 'bogus'"),
        (lambda: n.md_to_tree("a", "b", markdown_content="c"), "md_to_tree() got multiple values for argument 'markdown_content'"),
        (lambda: n.frontmatter_field(content="x"), "frontmatter_field() missing 1 required positional argument: 'key'"),
        # messages quoting input keep its NUL characters
        (lambda: n.md_to_tree("a", "b", None, **{"x\0y": 1}), "md_to_tree() got an unexpected keyword argument 'x\0y'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


class Color(enum.IntEnum):
    RED = 1


@dataclasses.dataclass
class Point:
    x: int
    y: list


@dataclasses.dataclass
class Late:
    name: str = dataclasses.field(init=False)


class BadKeys(collections.abc.Mapping):
    def __getitem__(self, k):
        raise KeyError(k)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def keys(self):
        raise RuntimeError("no keys")


class NulKeys(BadKeys):
    def keys(self):
        raise RuntimeError("no\0keys")


def deep_list(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def conversion_error(obj):
    """py_to_value's message, observed through a structured parameter."""
    with pytest.raises(ValueError) as e:
        n.md_to_tree("", "x.md", obj)
    return str(e.value)


@pytest.mark.parametrize(
    "obj, message",
    [
        (2**64, "JSON number out of range"),
        (-(2**63) - 1, "JSON number out of range"),
        (2**128 - 1, "JSON number out of range"),
        (-(2**127), "JSON number out of range"),
        (b"x", "invalid type: byte array, expected any valid JSON value"),
        (bytearray(b"x"), "unexpected type: 'bytearray' object is not an instance of 'bytes'"),
        (object(), "unsupported type object"),
        ({1: 2}, "unexpected type: 'int' object is not an instance of 'str'"),
        ({"a": [1, {"b": object()}]}, "unsupported type object"),
        (Late(), "KeyError: 'name'"),
        (BadKeys(), "RuntimeError: no keys"),
        (NulKeys(), "RuntimeError: no\0keys"),
        ({"k": "\ud800"}, None),
    ],
)
def test_py_to_value_errors(obj, message):
    text = conversion_error(obj)
    if message is None:
        assert text.startswith("UnicodeEncodeError: ")
    else:
        assert text == message


@pytest.mark.parametrize("obj", [2**128, -(2**127) - 1])
def test_huge_ints_report_the_host_overflow(obj):
    assert conversion_error(obj).startswith("OverflowError: ")


def test_bottomless_values_fail_cleanly():
    cyclic = []
    cyclic.append(cyclic)
    assert conversion_error(cyclic) == "recursion limit exceeded"
    assert conversion_error(deep_list(1_000_000)) == "recursion limit exceeded"
    d = {}
    d["self"] = d
    assert conversion_error(d) == "recursion limit exceeded"


@pytest.mark.parametrize(
    "obj",
    [
        None, True, 0, 2**64 - 1, -(2**63), 1.5, math.nan, math.inf, "s", (1, 2), [1, [2]], {3, 4}, frozenset(),
        range(3), Color.RED, Point(1, [2]), {"b": 1, "a": [True, None, 1.5]}, collections.OrderedDict(a=1),
    ],
)
def test_py_to_value_accepts(obj):
    n.md_to_tree("", "x.md", obj)


def round_trip(value):
    """py_to_value then value_to_py, through a document field that is passed back as it is."""
    docs = {"d": {"id": "d", "frontmatter_fields": [{"k": value}]}}
    return n.get_skill_document(docs, "d")["frontmatter_fields"][0]["k"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None), (True, True), (0, 0), (2**64 - 1, 2**64 - 1), (-(2**63), -(2**63)), (1.5, 1.5),
        (math.nan, None), (-math.inf, None), ("é\x00", "é\x00"), ((1, 2), [1, 2]), (range(3), [0, 1, 2]),
        (Color.RED, 1), (Point(1, (2,)), {"x": 1, "y": [2]}), ({"b": 1, "a": [True, None, 1.5]}, {"a": [True, None, 1.5], "b": 1}),
        (collections.OrderedDict(z=1, a=2), {"a": 2, "z": 1}), ([[[]]], [[[]]]), ({}, {}),
    ],
)
def test_values_round_trip(value, expected):
    got = round_trip(value)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(got, dict):
        assert list(got) == sorted(got)


def test_sets_round_trip_as_lists():
    assert sorted(round_trip({3, 4})) == [3, 4]
    assert round_trip(frozenset()) == []


# ---- the garbage collector while results are built ----

GC_CALLS = {
    "md_to_tree": lambda tmp: n.md_to_tree("# A\n## B\ntext\n", "a.md", None),
    "value_to_py": lambda tmp: n.parse_frontmatter_fields("---\na: [1, {b: 2}]\n---\n"),
    "registry": lambda tmp: n.ensure_skills_registry(
        [{"path": "a.md", "content": "# A\nbody\n"}], str(tmp / "cat"), None, None),
    "failing call": lambda tmp: n.md_to_tree("# A\n", "a.md", {b"key": 1}),
}


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize("call", GC_CALLS, ids=list(GC_CALLS))
def test_gc_state_is_restored_after_a_call(tmp_path, call, enabled):
    import gc
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        try:
            GC_CALLS[call](tmp_path)
        except ValueError:
            assert call == "failing call"
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()
