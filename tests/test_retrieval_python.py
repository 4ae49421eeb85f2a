"""Python faces of retrieval: argument forms, index conversion, options, writing."""

import collections
import enum
import pathlib

import numpy
import pytest

from velmora import _native as native
from retrieval_fixtures import document, index_from_markdown

NO_SPEC = "content query requires at least one --line_num or --node_id"


@pytest.fixture
def demo():
    return index_from_markdown()


def notes(exc):
    return getattr(exc, "__notes__", [])


# ---- index_or_docs and documents ----

def test_index_dict_skips_bad_documents_but_plain_map_refuses_them(demo):
    good = demo["documents"]["pdf"]
    index = {"documents": {"pdf": good, "b": 5, "c": {"id": 3}}}
    assert native.get_skill_line_content(index, "pdf", node_id_specs=["2"])[0]["node_id"] == 2
    assert native.get_skill_line_content(index, "b", node_id_specs=["2"]) == {"error": "Document b not found"}
    # The first bad entry in byte order is named, whatever the dict order.
    for fn in (native.get_skill_document, native.get_skill_line_content):
        with pytest.raises(ValueError, match="^invalid document b$"):
            fn({"pdf": good, "c": [], "b": 5}, "pdf")
    # Only "files" marks an index dict as well; odd values contribute nothing.
    assert native.get_skill_line_content({"files": {}}, "pdf", node_id_specs=["2"]) == {
        "error": "Document pdf not found"}
    assert native.get_skill_line_content({"documents": [good], "files": 3}, "pdf", node_id_specs=["2"]) == {
        "error": "Document pdf not found"}


def test_documents_argument_ignores_index_form(demo):
    # A dict with a "documents" key is just a map where "documents" is a doc_id.
    with pytest.raises(ValueError, match="^invalid document documents$"):
        native.get_skill_document(demo, "pdf")
    assert native.get_skill_structure({"documents": document("x", [])}, "documents") == []


@pytest.mark.parametrize("value", [[], "docs", 5, None, (1,)])
def test_not_an_object(value):
    for call in (lambda: native.get_skill_document(value, "x"),
                 lambda: native.get_skill_line_content(value, "x", node_id_specs=["1"]),
                 lambda: native.reconstruct_skill_markdown(value, "x", node_id_specs=["1"])):
        with pytest.raises(ValueError, match="^documents must be an object$"):
            call()


class Color(enum.IntEnum):
    RED = 7


def deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


# Values the converter refuses, anywhere in the dict, including parts the call
# never reads. md_to_tree's config goes through the full conversion, so its
# message is the reference.
@pytest.mark.parametrize("bad", [
    {"files": {"nodes/n2.md": "ok", "zz": object()}},
    {"files": {"a": b"bytes first", "b": object()}},
    {"documents": {}, "other": {"k": 2 ** 64}},
    {"documents": {}, "other": [-(2 ** 63) - 1]},
    {"documents": {}, "other": {1: "int key"}},
    {"documents": {}, "other": "\ud800"},
    {"documents": {}, "other": {"\udc00": 1}},
    {"documents": {}, "other": bytearray(b"x")},
    {"documents": {}, "other": deep(600)},
    {"documents": {}, "other": collections.OrderedDict([(1, 2)])},
    {"documents": {"pdf": {"id": "pdf", "structure": [{1, object()}]}}},
])
def test_unconvertible_values_raise_the_converter_error(demo, bad):
    with pytest.raises(ValueError) as ref:
        native.md_to_tree("", "x.md", bad)
    for call in (lambda: native.get_skill_line_content(bad, "pdf", node_id_specs=["2"]),
                 lambda: native.get_skill_content_retrieve_result(bad, "pdf", node_id_specs=["2"]),
                 lambda: native.get_skill_document(bad, "pdf")):
        with pytest.raises(ValueError) as got:
            call()
        assert str(got.value) == str(ref.value)


def test_other_convertible_types_read_like_plain_ones(demo):
    plain = native.get_skill_content_retrieve_result(demo, "pdf", node_id_specs=["3"])
    doc = demo["documents"]["pdf"]
    fancy = collections.OrderedDict(
        documents=collections.OrderedDict(pdf=dict(doc, line_count=Color.RED, structure=tuple(doc["structure"]))),
        files=dict(demo["files"]), extra={Color.RED, 1.5, float("nan")})
    assert native.get_skill_content_retrieve_result(fancy, "pdf", node_id_specs=["3"]) == plain
    assert native.get_skill_document(fancy["documents"], "pdf")["line_count"] == 7


def test_node_files_come_from_the_index(demo):
    # Node files are looked up by id; the key does not name the document.
    doc = demo["documents"]["pdf"]
    shared = {"documents": {"pdf": doc, "other": dict(doc, id="other")}, "files": demo["files"]}
    a = native.get_skill_line_content(shared, "pdf", node_id_specs=["3"])
    assert a == native.get_skill_line_content(shared, "other", node_id_specs=["3"])
    assert a[0]["content"] == "## Setup\nSetup body"
    assert native.get_skill_line_content({"pdf": doc}, "pdf", node_id_specs=["3"]) == [
        {"content": "", "line_num": 7, "node_id": 3}]


# ---- options ----

@pytest.mark.parametrize("options, keep", [
    (None, False),
    (native.ReconstructOptions(), False),
    (native.ReconstructOptions(keep_all_headers=True), True),
    (native.ReconstructOptions(keep_all_headers=numpy.bool_(True)), True),
    ({"keep_all_headers": True}, True),
    ({"keepAllHeaders": True}, True),
    ({"keep_all_headers": "yes"}, False),
    ({"keep_all_headers": 1}, False),
    ({"keep_all_headers": None, "keepAllHeaders": True}, False),
    ({"keep_all_headers": False, "keepAllHeaders": True}, False),
    ({"other": True}, False),
    ([True], False),
    ("keep_all_headers", False),
    (collections.OrderedDict(keep_all_headers=True), True),
])
def test_option_forms(demo, options, keep):
    expected = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4"],
                                                 options=native.ReconstructOptions(keep_all_headers=keep))
    assert native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4"], options=options) == expected
    result = native.get_skill_content_retrieve_result(demo, "pdf", node_id_specs=["4"], options=options)
    assert result["restored_markdown"] == expected["markdown"]


def test_unconvertible_options_raise(demo):
    with pytest.raises(ValueError, match="^unsupported type object$"):
        native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4"], options={"x": object()})
    # The index is converted first.
    with pytest.raises(ValueError, match="^documents must be an object$"):
        native.reconstruct_skill_markdown([], "pdf", node_id_specs=["4"], options={"x": object()})


def test_reconstruct_options_object(demo):
    cls = native.ReconstructOptions
    assert cls.__module__ == "velmora._native" and cls.__name__ == "ReconstructOptions"
    opts = cls()
    assert opts.keep_all_headers is False
    before = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4"], options=opts)
    opts.keep_all_headers = True
    assert opts.keep_all_headers is True
    after = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4"], options=opts)
    assert before["markdown"] != after["markdown"]
    opts.keep_all_headers = numpy.bool_(False)
    assert opts.keep_all_headers is False


@pytest.mark.parametrize("value, message", [
    (1, "'int' object is not an instance of 'bool'"),
    (None, "'None' is not an instance of 'bool'"),
    ("true", "'str' object is not an instance of 'bool'"),
    (numpy.int64(1), "'int64' object is not an instance of 'bool'"),
])
def test_reconstruct_options_refuses_non_bools(value, message):
    with pytest.raises(TypeError) as e:
        native.ReconstructOptions(keep_all_headers=value)
    assert str(e.value) == message and notes(e.value) == ["while processing 'keep_all_headers'"]
    opts = native.ReconstructOptions(keep_all_headers=True)
    with pytest.raises(TypeError) as e:
        opts.keep_all_headers = value
    assert str(e.value) == message and notes(e.value) == ["while processing 'keep_all_headers'"]
    assert opts.keep_all_headers is True


def test_reconstruct_options_arguments():
    with pytest.raises(TypeError, match=r"^ReconstructOptions.__new__\(\) takes 0 positional arguments but 1 was given$"):
        native.ReconstructOptions(True)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'keepAllHeaders'$"):
        native.ReconstructOptions(keepAllHeaders=True)
    with pytest.raises(TypeError):
        del native.ReconstructOptions().keep_all_headers


# ---- arguments ----

@pytest.mark.parametrize("call, message, param", [
    (lambda d: native.get_skill_line_content(d, "pdf", line_num_specs="12"),
     "a str cannot be taken as a list of str", "line_num_specs"),
    (lambda d: native.get_skill_line_content(d, "pdf", node_id_specs=["1", 2]),
     "'int' object is not an instance of 'str'", "node_id_specs"),
    (lambda d: native.reconstruct_skill_markdown(d, 5, node_id_specs=["1"]),
     "'int' object is not an instance of 'str'", "doc_id"),
    (lambda d: native.get_skill_line_content_from_spec(d, "pdf", None),
     "'None' is not an instance of 'str'", "line_num_spec"),
    (lambda d: native.write_reconstructed_skill(pathlib.Path("/tmp"), d, "pdf", node_id_specs=["1"]),
     "'PosixPath' object is not an instance of 'str'", "catalog_dir"),
    (lambda d: native.parse_skill_node_ids(3), "'int' object is not an instance of 'str'", "spec"),
    (lambda d: native.token_count_from_decomposed_frontmatter(b"---"),
     "'bytes' object is not an instance of 'str'", "content"),
])
def test_argument_types(demo, call, message, param):
    with pytest.raises(TypeError) as e:
        call(demo)
    assert str(e.value) == message
    assert notes(e.value) == [f"while processing '{param}'"]


def test_argument_types_are_checked_before_the_index(demo):
    # doc_id is taken before index_or_docs is converted.
    with pytest.raises(TypeError):
        native.get_skill_line_content([], 5, node_id_specs=["1"])
    with pytest.raises(TypeError):
        native.reconstruct_skill_markdown({"x": object()}, "pdf", node_id_specs="1")


@pytest.mark.parametrize("call, message", [
    (lambda: native.get_skill_line_content({}, "a", ["1"]),
     "get_skill_line_content() takes 2 positional arguments but 3 were given"),
    (lambda: native.reconstruct_skill_markdown({}),
     "reconstruct_skill_markdown() missing 1 required positional argument: 'doc_id'"),
    (lambda: native.write_reconstructed_skill(),
     "write_reconstructed_skill() missing 3 required positional arguments: 'catalog_dir', 'index_or_docs', and 'doc_id'"),
    (lambda: native.get_skill_content_retrieve_result({}, "a", keep_all_headers=True),
     "get_skill_content_retrieve_result() got an unexpected keyword argument 'keep_all_headers'"),
    (lambda: native.get_skill_document({}, "a", documents={}),
     "get_skill_document() got multiple values for argument 'documents'"),
])
def test_argument_matching(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_none_means_absent(demo):
    assert native.get_skill_line_content(demo, "pdf", line_num_specs=None, node_id_specs=None) == {"error": NO_SPEC}
    assert (native.get_skill_line_content(demo, "pdf", line_num_specs=("9",), node_id_specs=None)
            == native.get_skill_line_content_from_spec(demo, "pdf", "9"))


def test_messages_keep_embedded_nul(demo):
    with pytest.raises(ValueError) as e:
        native.reconstruct_skill_markdown(demo, "a\0b", node_id_specs=["1"])
    assert str(e.value) == "Document a\0b not found"
    assert native.get_skill_line_content(demo, "a\0b", node_id_specs=["1"]) == {"error": "Document a\0b not found"}


# ---- writing ----

def test_write_reconstructed_skill(demo, tmp_path):
    catalog = tmp_path / "cat"
    path = native.write_reconstructed_skill(str(catalog), demo, "pdf", node_id_specs=["4"])
    assert path == f"{catalog}/skills/retrieve/pdf/SKILL.md"
    expected = native.reconstruct_skill_markdown(demo, "pdf", node_id_specs=["4"])["markdown"]
    assert pathlib.Path(path).read_text(encoding="utf-8") == expected
    # A later reconstruction replaces the file.
    native.write_reconstructed_skill(str(catalog) + "/", demo, "pdf", node_id_specs=["3"])
    assert pathlib.Path(path).read_text(encoding="utf-8").endswith("## Setup\nSetup body")
    with pytest.raises(ValueError, match="^Document nope not found$"):
        native.write_reconstructed_skill(str(catalog), demo, "nope", node_id_specs=["4"])


def test_write_reports_os_errors(demo, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(ValueError, match=r"^Not a directory \(os error 20\)$"):
        native.write_reconstructed_skill(str(blocker), demo, "pdf", node_id_specs=["4"])
    with pytest.raises(ValueError, match="^file name contained an unexpected NUL byte$"):
        native.write_reconstructed_skill(f"{tmp_path}/cat\0/x", demo, "pdf", node_id_specs=["4"])
    assert not (tmp_path / "cat").exists()
    target = tmp_path / "cat" / "skills" / "retrieve" / "pdf" / "SKILL.md"
    target.mkdir(parents=True)
    with pytest.raises(ValueError, match=r"^Is a directory \(os error 21\)$"):
        native.write_reconstructed_skill(str(tmp_path / "cat"), demo, "pdf", node_id_specs=["4"])


@pytest.mark.parametrize("path, doc_name, rel", [
    ("", "../../escape", "../../escape.md"),
    ("", "a/../../b", "a/../../b.md"),
    ("", "/abs", "/abs.md"),
    ("/home/u/dir\\..\\..\\SKILL.md", "SKILL", "u/dir\\..\\..\\SKILL.md"),
    ("/home/u/pdf/SKI\0LL.md", "x", "pdf/SKI\0LL.md"),
    ("", "nul\0name", "nul\0name.md"),
])
def test_unsafe_output_paths_are_refused(tmp_path, path, doc_name, rel):
    index = {"documents": {"d": document("d", [{"node_id": 2, "line_num": 1, "text": "# A"}],
                                         path=path, doc_name=doc_name)}}
    assert native.reconstruct_skill_markdown(index, "d", node_id_specs=["2"])["output_rel_path"] == rel
    catalog = tmp_path / "cat"
    with pytest.raises(ValueError) as e:
        native.write_reconstructed_skill(str(catalog), index, "d", node_id_specs=["2"])
    assert str(e.value) == f"unsafe output path: {rel}"
    assert not catalog.exists()
