"""ensure_skills_registry in one process: hit, miss, memory fallback, lazy
stubs, source forms, policies and errors."""

import json
import os
import pathlib
import time

import pytest

from velmora import _native as native
from registry_support import (RESULT_KEYS, cache_env, configure, register, run_child, sha256_hex, skill_text,
                              tree_files, leftovers, write_skill)

pytestmark = pytest.mark.usefixtures("cache_env")


def entries_of(root):
    d = pathlib.Path(root) / "entries"
    return sorted(p.name for p in d.iterdir()) if d.is_dir() else []


def page_index(entry_dir):
    return json.loads((pathlib.Path(entry_dir) / "nodes" / "page_index.json").read_text())


def mtimes(root):
    return {p: p.stat().st_mtime_ns for p in pathlib.Path(root).rglob("*")}


# ---- hit and miss ----

def test_miss_then_hit_reuses_the_entry_named_by_content_hash(home, tmp_path):
    src = write_skill(home / "skills" / "Alpha.md")
    root = tmp_path / "cat"
    sha = sha256_hex(src.read_bytes())

    first, = register([src], root)
    assert list(first) == RESULT_KEYS
    entry = root / "entries" / sha
    assert first == {
        "entry_dir": str(entry), "doc_id": "alpha", "content_sha256": sha, "disk_backed": True,
        "cache_status": "miss", "source_path": str(src), "nodes_dir": str(entry / "nodes"),
        "document": page_index(entry), "lazy_pending": False,
    }
    assert first["document"]["path"] == "~/skills/Alpha.md"
    assert json.loads((entry / "metadata.json").read_text()) == {"source_path": "~/skills/Alpha.md"}
    assert native.page_index_valid(str(entry), sha)
    before = mtimes(root)

    second, = register([src], root)
    assert second == dict(first, cache_status="hit")
    assert mtimes(root) == before  # a valid entry is loaded, not rebuilt
    assert leftovers(root) == []


def test_changed_byte_gives_a_new_entry_and_keeps_the_old(tmp_path):
    src = write_skill(tmp_path / "s.md", "# A\nbody\n")
    root = tmp_path / "cat"
    old, = register([src], root)
    src.write_text("# A\nbodY\n")
    new, = register([src], root)
    assert new["cache_status"] == "miss" and new["entry_dir"] != old["entry_dir"]
    assert entries_of(root) == sorted([old["content_sha256"], new["content_sha256"]])
    assert native.page_index_valid(old["entry_dir"], old["content_sha256"])


def test_hit_serves_the_cached_document_even_after_the_page_index_changed(tmp_path):
    src = write_skill(tmp_path / "s.md")
    root = tmp_path / "cat"
    first, = register([src], root)
    pi = pathlib.Path(first["nodes_dir"]) / "page_index.json"
    pi.write_text(pi.read_text().replace('"doc_name": "s"', '"doc_name": "changed"'))
    again, = register([src], root)
    assert again["cache_status"] == "hit" and again["document"]["doc_name"] == "s"
    # another spelling of the root is another cache key: read from disk
    other, = register([src], str(root) + "/.")
    assert other["cache_status"] == "hit" and other["document"]["doc_name"] == "changed"


def test_incomplete_entry_is_rebuilt(tmp_path):
    src = write_skill(tmp_path / "s.md")
    root = tmp_path / "cat"
    first, = register([src], root)
    nodes = pathlib.Path(first["nodes_dir"])
    (nodes / "n3.md").unlink()
    assert not native.page_index_valid(first["entry_dir"], first["content_sha256"])
    again, = register([src], root)
    assert again["cache_status"] == "miss"
    assert (nodes / "n3.md").is_file() and native.page_index_valid(first["entry_dir"], first["content_sha256"])


@pytest.mark.parametrize("lazy_mode", [False, True], ids=["eager", "lazy"])
@pytest.mark.parametrize("others", [0, 400], ids=["listed", "too-many-to-list"])
def test_entries_on_disk_before_the_call_are_found(tmp_path, others, lazy_mode):
    # The call lists entries/ once, unless it holds far more directories than
    # the call has sources. Either way a valid entry is served (in lazy mode
    # too, where no build would find it), a missing one built once and an
    # incomplete one rebuilt.
    root = tmp_path / "cat"
    done, broken, new = (write_skill(tmp_path / f"{name}.md") for name in ("done", "broken", "new"))
    first = register([done, broken], root)
    (pathlib.Path(first[1]["nodes_dir"]) / "n3.md").unlink()
    for i in range(others):
        (root / "entries" / f"{i:064x}").mkdir()
    configure(lazy_registry=lazy_mode)
    try:
        res = register([done, broken, new, done, new], root)
    finally:
        configure()
    if lazy_mode:
        assert [r["cache_status"] for r in res] == ["hit"] + ["memory_fallback"] * 2 + ["hit", "memory_fallback"]
    else:
        assert [r["cache_status"] for r in res] == ["hit", "miss", "miss", "hit", "hit"]
        assert all(native.page_index_valid(r["entry_dir"], r["content_sha256"]) for r in res)


# ---- several sources in one call ----

def test_identical_content_in_one_call_is_built_once(tmp_path):
    text = skill_text("same")
    a = write_skill(tmp_path / "A.md", text)
    b = write_skill(tmp_path / "sub" / "B.md", text)
    inline = {"path": "virtual/C.md", "content": text}
    res = register([a, b, inline], tmp_path / "cat")
    assert [r["cache_status"] for r in res] == ["miss", "hit", "hit"]
    assert [r["doc_id"] for r in res] == ["a", "b", "c"]
    assert len({r["entry_dir"] for r in res}) == 1
    assert entries_of(tmp_path / "cat") == [sha256_hex(text)]
    # the entry keeps what the first source wrote
    assert res[1]["document"] == res[0]["document"] == page_index(res[0]["entry_dir"])


def test_many_sources_give_the_results_of_one_by_one_calls(tmp_path):
    # More sources than one look-ahead window, with duplicates inside a window
    # and across windows, skipped paths, inline contents, given hashes and a
    # lock-free memory build all mixed.
    srcs = []
    for i in range(75):
        if i % 10 == 3:
            srcs.append(str(tmp_path / f"missing{i}.md"))
        elif i % 10 == 5:
            srcs.append({"path": f"inline/In{i}.md", "content": skill_text(f"dup{i % 4}")})
        elif i % 10 == 7:
            srcs.append({"path": str(write_skill(tmp_path / "src" / f"h{i}.md")), "content_sha256": f"given{i % 20}"})
        else:
            text = skill_text(f"dup{i % 4}") if i % 3 == 0 else skill_text(f"s{i}", sections=i % 5)
            srcs.append(str(write_skill(tmp_path / "src" / f"S{i}.md", text)))

    batch = register(srcs, tmp_path / "one-call")
    single = [r for s in srcs for r in register([s], tmp_path / "one-by-one")]
    assert len(batch) == len(single) == 75 - 8

    def comparable(r, root):
        r = dict(r)
        r["entry_dir"] = os.path.relpath(r["entry_dir"], root)
        r["nodes_dir"] = os.path.relpath(r["nodes_dir"], root)
        return r

    assert [comparable(r, tmp_path / "one-call") for r in batch] == \
           [comparable(r, tmp_path / "one-by-one") for r in single]
    statuses = [r["cache_status"] for r in batch]
    assert statuses.count("miss") == len(set(r["entry_dir"] for r in batch))
    assert tree_files(tmp_path / "one-call") == tree_files(tmp_path / "one-by-one")


# ---- source forms ----

@pytest.mark.parametrize("make, expected", [
    (lambda f: str(f), []),                                    # a str is not a list of sources
    (lambda f: [], []),
    (lambda f: [str(f), 7, None], ["f"]),
    (lambda f: [str(f), str(f.parent / "none.md"), str(f.parent)], ["f"]),  # missing file, directory
    (lambda f: [{"path": str(f), "content": 5, "content_sha256": None, "x": 1}, 3, [str(f)], str(f)], ["f", "f"]),
    (lambda f: {"path": str(f)}, []),
])
def test_source_forms(tmp_path, make, expected):
    f = write_skill(tmp_path / "f.md")
    res = native.ensure_skills_registry(make(f), str(tmp_path / "cat"), None, None)
    assert [r["doc_id"] for r in res] == expected
    if expected:
        assert res[0]["content_sha256"] == sha256_hex(f.read_bytes())


@pytest.mark.parametrize("path, doc_id", [
    ("a/B.C.md", "b.c"), ("ÄB/ÖL.MD", "öl"), (".hidden", ".hidden"), ("dir/", "dir"),
    ("", "skill"), ("x/..", "skill"), ("/", "skill"),
])
def test_doc_id_comes_from_the_file_stem(tmp_path, path, doc_id):
    res, = register([{"path": path, "content": "# A\n"}], tmp_path / "cat")
    assert res["doc_id"] == doc_id and res["document"]["id"] == doc_id


def test_symlink_to_a_file_is_followed(tmp_path):
    f = write_skill(tmp_path / "real.md")
    (tmp_path / "Link.md").symlink_to(f)
    (tmp_path / "dangling.md").symlink_to(tmp_path / "gone.md")
    res = register([tmp_path / "Link.md", tmp_path / "dangling.md"], tmp_path / "cat")
    assert [(r["doc_id"], r["content_sha256"]) for r in res] == [("link", sha256_hex(f.read_bytes()))]


def test_inline_content_needs_no_file_and_shares_the_entry_of_equal_bytes(tmp_path):
    text = "---\nname: x\n---\n# Größe\nÄ\n"
    res = register([{"path": "nowhere/Skill-Ü.md", "content": text}], tmp_path / "cat")
    assert res[0]["cache_status"] == "miss" and res[0]["doc_id"] == "skill-ü"
    assert res[0]["content_sha256"] == sha256_hex(text)
    f = write_skill(tmp_path / "f.md", text)
    assert register([f], tmp_path / "cat")[0]["entry_dir"] == res[0]["entry_dir"]


def test_given_hash_is_used_as_is(tmp_path):
    f = write_skill(tmp_path / "f.md")
    root = tmp_path / "cat"
    res = register([{"path": str(f), "content_sha256": "not-the-hash"}], root)
    assert res[0]["entry_dir"] == str(root / "entries" / "not-the-hash")
    assert res[0]["content_sha256"] == "not-the-hash" and res[0]["cache_status"] == "miss"
    f.write_text("# something else entirely\n")
    assert register([{"path": str(f), "content_sha256": "not-the-hash"}], root)[0]["cache_status"] == "hit"
    # an empty given hash counts as absent
    res = register([{"path": str(f), "content_sha256": ""}], root)
    assert res[0]["content_sha256"] == sha256_hex(f.read_bytes())


@pytest.mark.parametrize("bad", ["..", ".", "a/b", "/abs", "../../escape", "x\0y"])
@pytest.mark.parametrize("policy", [None, "memory"])
def test_given_hash_must_be_one_plain_file_name(tmp_path, bad, policy):
    f = write_skill(tmp_path / "f.md")
    root = tmp_path / "deep" / "cat"
    with pytest.raises(RuntimeError) as exc:
        register([{"path": str(f), "content_sha256": bad}], root, policy=policy)
    assert str(exc.value) == f"invalid content_sha256 (not a plain file name): {bad}"
    assert not root.exists() and not (tmp_path / "escape").exists()


# ---- arguments ----

def test_result_dicts_are_new_objects(tmp_path):
    f = write_skill(tmp_path / "f.md")
    first, = register([f], tmp_path / "cat")
    first["document"]["structure"].clear()
    first["document"]["doc_name"] = "mutated"
    again, = register([f], tmp_path / "cat")
    assert again["document"]["doc_name"] == "f" and again["document"]["structure"]


@pytest.mark.parametrize("config, has_text", [(None, False), ({}, False), ({"if_add_node_text": True}, True)])
def test_pageindex_config_reaches_the_builder(tmp_path, config, has_text):
    f = write_skill(tmp_path / "f.md")
    doc = register([f], tmp_path / "cat", config=config)[0]["document"]
    headings = [n for n in doc["structure"] if "title" in n]
    assert all(("text" in n) == has_text for n in headings)



def test_policy_is_required():
    with pytest.raises(TypeError):
        native.ensure_skills_registry([], "r", None)


# ---- memory fallback ----

def assert_memory_entry(res, root, src):
    built = native.build_page_index_for_file(str(src), None)
    sha = sha256_hex(src.read_bytes())
    assert res == {
        "entry_dir": str(root / "entries" / sha), "doc_id": src.stem.lower(), "content_sha256": sha,
        "disk_backed": False, "cache_status": "memory_fallback", "source_path": str(src), "nodes_dir": None,
        "document": built["documents"][src.stem.lower()], "lazy_pending": False,
    }


@pytest.mark.parametrize("value", ["", "0", "1", "no"])
def test_force_memory_variable_with_any_value(tmp_path, cache_env, value):
    cache_env.setenv("VELM_CACHE_FORCE_MEMORY", value)
    src = write_skill(tmp_path / "F.md")
    root = tmp_path / "cat"
    for _ in range(2):  # no disk: never a hit
        res, = register([src], root)
        assert_memory_entry(res, root, src)
    assert not root.exists()


@pytest.mark.parametrize("policy", ["memory", "MEMORY", " Force_Memory\u00a0", "force_memory"])
def test_memory_policy(tmp_path, policy):
    src = write_skill(tmp_path / "F.md")
    root = tmp_path / "cat"
    root.mkdir()
    res, = register([src], root, policy=policy)
    assert_memory_entry(res, root, src)
    assert list(root.iterdir()) == []


def test_memory_policy_ignores_a_valid_entry(tmp_path):
    src = write_skill(tmp_path / "F.md")
    register([src], tmp_path / "cat")
    res, = register([src], tmp_path / "cat", policy="memory")
    assert res["cache_status"] == "memory_fallback" and not res["disk_backed"]


def test_root_below_a_regular_file_falls_back_to_memory(tmp_path):
    (tmp_path / "blocker").write_text("")
    src = write_skill(tmp_path / "F.md")
    root = tmp_path / "blocker" / "cat"
    res, = register([src], root)
    assert_memory_entry(res, root, src)


def test_root_that_is_a_regular_file_falls_back_to_memory(tmp_path):
    (tmp_path / "cat").write_text("x")
    res, = register([write_skill(tmp_path / "F.md")], tmp_path / "cat")
    assert res["cache_status"] == "memory_fallback"
    assert (tmp_path / "cat").read_text() == "x"


@pytest.mark.parametrize("age", [60, 0], ids=["old", "young"])
def test_leftover_write_probe_is_removed_once_old(tmp_path, age):
    # A probe lives for microseconds: one a few seconds old was left by a
    # killed process. A young one is waited out until it is that old.
    root = tmp_path / "cat"
    root.mkdir()
    probe = root / ".velm_write_probe"
    probe.write_text("")
    os.utime(probe, (time.time() - age, time.time() - age))
    res, = register([write_skill(tmp_path / "F.md")], root)
    assert res["cache_status"] == "miss" and res["disk_backed"]
    assert sorted(p.name for p in root.iterdir()) == ["entries"]


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop root")
def test_read_only_root_falls_back_to_memory(tmp_path):
    root = tmp_path / "cat"
    root.mkdir()
    root.chmod(0o555)
    try:
        res, = register([write_skill(tmp_path / "F.md")], root)
    finally:
        root.chmod(0o755)
    assert res["cache_status"] == "memory_fallback" and list(root.iterdir()) == []


def test_missing_root_and_its_parent_are_created(tmp_path):
    root = tmp_path / "a" / "b" / "cat"
    res, = register([write_skill(tmp_path / "F.md")], root)
    assert res["cache_status"] == "miss" and (root / "entries").is_dir()


def test_tilde_root_is_expanded(home, tmp_path):
    res, = register([write_skill(tmp_path / "F.md")], "~/x/cat")
    assert res["entry_dir"].startswith(str(home / "x" / "cat" / "entries") + "/")
    assert res["cache_status"] == "miss"


def test_relative_one_component_root_uses_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    src = write_skill(tmp_path / "F.md")
    res, = native.ensure_skills_registry(["F.md"], "cat", None, None)
    assert res["cache_status"] == "miss" and res["source_path"] == "F.md"
    assert res["entry_dir"] == os.path.join("cat", "entries", sha256_hex(src.read_bytes()))
    assert (tmp_path / res["entry_dir"] / "nodes" / "page_index.json").is_file()


# ---- lazy mode ----

@pytest.fixture
def lazy():
    configure(lazy_registry=True)
    yield
    configure()


@pytest.mark.parametrize("text, frontmatter, fields", [
    ("---\ntitle: A\n---\n# H\n", "title: A", [{"title": "A"}]),
    ("---title: x\nname: y\n---\nbody\n", "title: x\nname: y", [{"title": "x"}, {"name": "y"}]),
    ("# H\n---\n", None, None),
    ("---\ntitle: A\n# never closed\n", None, None),
    ("---\n  \n---\n", "", None),
])
def test_lazy_stub(tmp_path, lazy, text, frontmatter, fields):
    src = write_skill(tmp_path / "Lazy.md", text)
    root = tmp_path / "cat"
    res, = register([src], root)
    assert res == {
        "entry_dir": str(root / "entries" / sha256_hex(text)), "doc_id": "lazy",
        "content_sha256": sha256_hex(text), "disk_backed": False, "cache_status": "memory_fallback",
        "source_path": str(src), "nodes_dir": None,
        "document": {"doc_name": "lazy", "frontmatter": frontmatter, "frontmatter_fields": fields, "id": "lazy",
                     "line_count": 0, "path": str(src), "structure": [], "type": "md"},
        "lazy_pending": True,
    }
    assert entries_of(root) == []


def test_lazy_mode_builds_inline_content_and_serves_valid_entries(tmp_path, lazy):
    src = write_skill(tmp_path / "f.md")
    root = tmp_path / "cat"
    inline, = register([{"path": "v/g.md", "content": skill_text("g")}], root)
    assert inline["cache_status"] == "miss" and not inline["lazy_pending"]
    configure()
    built, = register([src], root)
    configure(lazy_registry=True)
    assert register([src], root)[0] == dict(built, cache_status="hit")


@pytest.mark.parametrize("policy", ["disk", " FORCE_DISK "])
def test_lazy_entries_are_materialized_under_the_disk_policy(tmp_path, lazy, policy):
    src = write_skill(tmp_path / "f.md")
    root = tmp_path / "cat"
    res, = register([src], root, policy=policy)
    stub, = register([src], tmp_path / "other")
    assert res == dict(stub, entry_dir=res["entry_dir"], lazy_pending=False)
    assert native.page_index_valid(res["entry_dir"], res["content_sha256"])
    assert json.loads((pathlib.Path(res["entry_dir"]) / "metadata.json").read_text()) == {"source_path": str(src)}
    configure()
    again, = register([src], root)
    assert again["cache_status"] == "hit" and again["disk_backed"]


@pytest.mark.parametrize("policy", ["memory", None, "mem", "", "disks"])
def test_lazy_entries_stay_pending_under_other_policies(tmp_path, lazy, policy):
    res, = register([write_skill(tmp_path / "f.md")], tmp_path / "cat", policy=policy)
    assert res["lazy_pending"] and entries_of(tmp_path / "cat") == []


def test_lazy_materialization_ends_at_a_cached_document(tmp_path, lazy):
    # A memory build cached the document under the entry directory: the
    # entry counts as materialized and nothing is written.
    src = write_skill(tmp_path / "f.md")
    configure()
    register([src], tmp_path / "cat", policy="memory")
    configure(lazy_registry=True)
    res, = register([src], tmp_path / "cat", policy="disk")
    assert res["lazy_pending"] is False and res["document"]["structure"] == []
    assert entries_of(tmp_path / "cat") == []


def test_lazy_materialization_without_disk_keeps_the_stub(tmp_path, lazy, cache_env):
    cache_env.setenv("VELM_CACHE_FORCE_MEMORY", "")
    res, = register([write_skill(tmp_path / "f.md")], tmp_path / "cat", policy="disk")
    assert res["lazy_pending"] is False and res["document"]["structure"] == []
    assert not (tmp_path / "cat").exists()


def test_configure_lazy_then_empty_config_resets(tmp_path):
    src = write_skill(tmp_path / "f.md")
    native.configure_memory_cache({"lazy_registry": True})
    assert register([src], tmp_path / "a")[0]["lazy_pending"]
    native.configure_memory_cache({})
    assert not register([src], tmp_path / "b")[0]["lazy_pending"]


@pytest.mark.parametrize("config", [{"lazy_registry": 1}, {"lazy_registry": "true"}, [True], None, 5])
def test_configure_ignores_non_bool_lazy_flags(tmp_path, config):
    assert native.configure_memory_cache(config) is None
    assert not register([write_skill(tmp_path / "f.md")], tmp_path / "a")[0]["lazy_pending"]


@pytest.mark.parametrize("value, lazy_on", [
    ("true", True), ("yes", True), ("1", True), (" \u3000yes\n", True),
    ("TRUE", False), ("Yes", False), ("", False), ("0", False), ("on", False),
])
def test_lazy_variable_is_read_again_by_configure(tmp_path, cache_env, value, lazy_on):
    cache_env.setenv("QNT_CACHE_LAZY_REGISTRY", value)
    configure()
    assert register([write_skill(tmp_path / "f.md")], tmp_path / "a")[0]["lazy_pending"] is lazy_on
    # a flag given by the call wins over the variable
    configure(lazy_registry=not lazy_on)
    assert register([write_skill(tmp_path / "g.md")], tmp_path / "a")[0]["lazy_pending"] is not lazy_on


# ---- errors ----

def test_read_error_while_hashing(tmp_path):
    if not os.path.exists("/proc/self/mem"):
        pytest.skip("needs /proc/self/mem, a regular file that cannot be read from offset 0")
    good = write_skill(tmp_path / "good.md")
    with pytest.raises(RuntimeError, match=r"^Input/output error \(os error 5\)$"):
        register([good, "/proc/self/mem"], tmp_path / "cat")
    # the source before the failing one has been processed
    assert register([good], tmp_path / "cat")[0]["cache_status"] == "hit"


def test_read_error_of_a_lazy_stub(tmp_path, lazy):
    if not os.path.exists("/proc/self/mem"):
        pytest.skip("needs /proc/self/mem")
    with pytest.raises(RuntimeError, match=r"^Input/output error \(os error 5\)$"):
        register([{"path": "/proc/self/mem", "content_sha256": "given"}], tmp_path / "cat")


@pytest.mark.parametrize("policy", [None, "memory"])
def test_build_error_of_a_file_that_is_not_utf8(tmp_path, policy):
    bad = write_skill(tmp_path / "bad.md", b"# A\n\xff\xfe\n")
    with pytest.raises(RuntimeError) as exc:
        register([bad], tmp_path / "cat", policy=policy)
    assert str(exc.value) == "stream did not contain valid UTF-8"
    assert leftovers(tmp_path) == []


def test_entry_directory_that_cannot_be_created(tmp_path):
    root = tmp_path / "cat"
    root.mkdir()
    (root / "entries").write_text("")
    with pytest.raises(RuntimeError) as exc:
        register([write_skill(tmp_path / "f.md")], root)
    assert str(exc.value) == "Not a directory (os error 20)"


def test_write_error_releases_the_lock(tmp_path):
    src = write_skill(tmp_path / "f.md")
    entry = tmp_path / "cat" / "entries" / sha256_hex(src.read_bytes())
    entry.mkdir(parents=True)
    (entry / "nodes").write_text("")
    with pytest.raises(RuntimeError) as exc:
        register([src], tmp_path / "cat")
    assert str(exc.value) == "File exists (os error 17)"
    assert sorted(p.name for p in entry.iterdir()) == ["nodes"]


@pytest.mark.parametrize("bad", [0, 5, 40, 69])
def test_write_error_amid_many_sources_ends_the_call_with_every_lock_released(tmp_path, bad):
    # Entries after the failing one may be locked and written meanwhile by
    # the worker threads; the call still reports the first error in source
    # order, the sources before it are done, and no lock or temporary stays.
    srcs = [write_skill(tmp_path / "src" / f"s{i}.md", skill_text(f"s{i}", sections=i % 4)) for i in range(70)]
    entries = tmp_path / "cat" / "entries"
    blocked = entries / sha256_hex(srcs[bad].read_bytes())
    blocked.mkdir(parents=True)
    (blocked / "nodes").write_text("")
    with pytest.raises(RuntimeError) as exc:
        register(srcs, tmp_path / "cat")
    assert str(exc.value) == "File exists (os error 17)"
    assert not list(entries.rglob(".build.lock*")) and not list(entries.rglob("*.tmp"))
    (blocked / "nodes").unlink()
    again = register(srcs, tmp_path / "cat")
    assert [r["cache_status"] for r in again[:bad]] == ["hit"] * bad
    assert again[bad]["cache_status"] == "miss"


def huge_sparse_file(path):
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("under AddressSanitizer a failed allocation ends the process instead of raising bad_alloc")
    try:
        if pathlib.Path("/proc/sys/vm/overcommit_memory").read_text().strip() == "1":
            pytest.skip("memory is overcommitted without limit: reading a huge file would not fail")
        with open(path, "wb") as f:
            f.truncate(1 << 40)
    except OSError:
        pytest.skip("needs overcommit settings and sparse files")
    return str(path)


def test_no_memory_for_a_source_raises_instead_of_ending_the_process(tmp_path):
    huge = huge_sparse_file(tmp_path / "huge.md")
    good, other = write_skill(tmp_path / "good.md"), write_skill(tmp_path / "other.md")
    # In a child: a fault of a look-ahead thread would abort the process.
    outcome = run_child("""
        good, other, huge, root = sys.argv[1:]
        outcome = []
        for sources in ([good, huge, other], [good, {"path": huge, "content_sha256": "given"}, other]):
            try:
                native.ensure_skills_registry(sources, root, None, None)
                outcome.append("returned")
            except MemoryError:
                outcome.append("MemoryError")
        print(json.dumps(outcome))
    """, args=[good, other, huge, tmp_path / "cat"])
    assert outcome == ["MemoryError", "MemoryError"]
    # the source before the huge one was processed, the one after it was not
    assert entries_of(tmp_path / "cat") == sorted([sha256_hex(good.read_bytes()), "given"])
    assert native.page_index_valid(str(tmp_path / "cat" / "entries" / sha256_hex(good.read_bytes())), "")
    assert leftovers(tmp_path / "cat") == []
