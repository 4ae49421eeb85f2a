"""SkillsBuilder: holding one index, writing it as a catalog, guarding its use."""

import collections.abc
import os

import pytest

from velmora import _native as n

from catalog_helpers import put


@pytest.fixture
def skills(tmp_path, home):
    put(tmp_path / "skills" / "a" / "x.md", "---\nname: x\n---\n# X\n## Y\n")
    put(tmp_path / "skills" / "b.md", "# B\n")
    return tmp_path / "skills"


def tree_of(root):
    return {str(p.relative_to(root)): p.read_text() for p in sorted(root.rglob("*")) if p.is_file()}


def test_builder_without_index():
    b = n.SkillsBuilder()
    for call, message in [
        (b.write_catalog, "call build_from_dirs before write_catalog"),
        (b.to_skills_dict, "index not built"),
        (b.to_skills_index_json, "index not built"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message


def test_build_and_views(skills):
    b = n.SkillsBuilder()
    index = b.build_from_dirs([str(skills)], None)
    assert index == n.build_skills_index([str(skills)], None)
    assert b.to_skills_dict() == index["documents"]
    assert b.to_skills_index_json() == {"documents": index["documents"]}
    assert b.write_catalog() == index
    single = b.build_from_file(str(skills / "b.md"), {"if_add_node_text": True})
    assert single == n.build_page_index_for_file(str(skills / "b.md"), {"if_add_node_text": True})
    assert list(b.to_skills_dict()) == ["b"]


def test_memory_only_writes_nothing(skills, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for b in (n.SkillsBuilder(), n.SkillsBuilder(True, str(tmp_path / "out"))):
        b.build_from_dirs([str(skills)], None)
        assert b.write_catalog()["files"]
    assert sorted(os.listdir(tmp_path)) == ["home", "skills"]


def test_write_catalog_to_a_directory(skills, tmp_path, monkeypatch):
    out = tmp_path / "out"
    b = n.SkillsBuilder(memory_only=False, output_dir=str(out))
    index = b.build_from_dirs([str(skills)], None)
    assert b.write_catalog() == index
    assert tree_of(out) == index["files"]
    # Without an output directory the catalog goes to .catalog in the working directory.
    monkeypatch.chdir(tmp_path)
    b = n.SkillsBuilder(False)
    b.build_from_dirs([str(skills)], None)
    b.write_catalog()
    assert tree_of(tmp_path / ".catalog") == index["files"]


def test_write_catalog_error(skills, tmp_path):
    blocker = put(tmp_path / "blocker", "x")
    b = n.SkillsBuilder(memory_only=False, output_dir=str(blocker))
    b.build_from_dirs([str(skills)], None)
    with pytest.raises(ValueError) as e:
        b.write_catalog()
    assert str(e.value) == "File exists (os error 17)"
    assert b.to_skills_dict()  # still built


def test_a_failed_build_keeps_the_old_index(skills, tmp_path):
    out = tmp_path / "out"
    b = n.SkillsBuilder(memory_only=False, output_dir=str(out))
    index = b.build_from_dirs([str(skills)], None)
    put(tmp_path / "broken" / "bad.md", b"\xff")
    for call, message in [
        (lambda: b.build_from_dirs([str(tmp_path / "missing")], None), f"skills directory not found: {tmp_path}/missing"),
        (lambda: b.build_from_dirs([str(skills), str(tmp_path / "broken")], None), "stream did not contain valid UTF-8"),
        (lambda: b.build_from_file(str(tmp_path / "missing.md"), None), "No such file or directory (os error 2)"),
        (lambda: b.build_from_dirs([str(skills)], {"k": object()}), "unsupported type object"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
        assert b.to_skills_dict() == index["documents"]
    b.write_catalog()
    assert tree_of(out) == index["files"]


def test_a_failed_first_build_leaves_no_index(tmp_path):
    b = n.SkillsBuilder()
    with pytest.raises(ValueError):
        b.build_from_dirs([str(tmp_path / "missing")], None)
    with pytest.raises(ValueError) as e:
        b.to_skills_dict()
    assert str(e.value) == "index not built"


def test_constructor_accepts(tmp_path):
    n.SkillsBuilder(output_dir=None)
    n.SkillsBuilder(False, None)
    with pytest.raises(TypeError):
        n.SkillsBuilder(True, None, 1)
    with pytest.raises(TypeError):
        n.SkillsBuilder(bogus=1)


def test_numpy_bool(skills, tmp_path):
    np = pytest.importorskip("numpy")
    out = tmp_path / "out"
    b = n.SkillsBuilder(memory_only=np.bool_(False), output_dir=str(out))
    b.build_from_dirs([str(skills)], None)
    b.write_catalog()
    assert out.is_dir()
    b = n.SkillsBuilder(np.bool_(True), str(tmp_path / "never"))
    b.build_from_dirs([str(skills)], None)
    b.write_catalog()
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize(
    "call",
    [lambda b: b.build_from_dirs("skills", None), lambda b: b.build_from_file(None, None)],
)
def test_argument_error_leaves_the_builder_free(call):
    # The argument errors themselves: test_argument_errors.py.
    b = n.SkillsBuilder()
    with pytest.raises(TypeError):
        call(b)
    b.build_from_dirs([], None)


class CallingBack(collections.abc.Sequence):
    """A list of skill directories whose reading calls back into a builder."""

    def __init__(self, builder, callback):
        self.builder, self.callback = builder, callback

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        self.callback(self.builder)
        return "unused"


@pytest.mark.parametrize(
    "callback, message",
    [
        (lambda b: b.to_skills_dict(), "Already mutably borrowed"),
        (lambda b: b.to_skills_index_json(), "Already mutably borrowed"),
        (lambda b: b.build_from_dirs([], None), "Already borrowed"),
        (lambda b: b.build_from_file("x.md", None), "Already borrowed"),
        (lambda b: b.write_catalog(), "Already borrowed"),
    ],
)
def test_reentrant_use_is_refused(skills, callback, message):
    b = n.SkillsBuilder()
    index = b.build_from_dirs([str(skills)], None)
    with pytest.raises(RuntimeError) as e:
        b.build_from_dirs(CallingBack(b, callback), None)
    assert str(e.value) == message
    # The outer call failed without touching the index, and the builder is free again.
    assert b.to_skills_dict() == index["documents"]
    assert b.build_from_dirs([], None) == {"documents": {}, "files": {}}


def test_callback_into_another_builder_is_fine(skills):
    other = n.SkillsBuilder()
    other.build_from_dirs([str(skills)], None)
    b = n.SkillsBuilder()
    seen = []

    class Dirs(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i >= 1:
                raise IndexError(i)
            seen.append(other.to_skills_dict())
            return str(skills)

    assert b.build_from_dirs(Dirs(), None) == other.build_from_dirs([str(skills)], None)
    assert seen
