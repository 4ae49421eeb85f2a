"""Cache settings as a fresh process sees them: variables read at first use,
hot-cache capacities fixed when the caches are first used."""

import json

import pytest

from velmora import _native as native
from registry_support import run_child

pytestmark = pytest.mark.usefixtures("home")

# Registers k sources one by one (each registration stores its index and its
# merged document), then changes every page index on disk and asks each cache,
# newest entry first, whether it still serves the old copy. Probing newest
# first keeps the answers exact: a probe that misses inserts and evicts only
# entries already probed.
CAPACITY_PROBE = """
settings, k, touch_first = json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
root = pathlib.Path(sys.argv[1])
if settings is not None:
    native.configure_memory_cache(settings)
refs = []
for i in range(k):
    src = root / "src" / f"s{i}.md"
    src.parent.mkdir(parents=True, exist_ok=True)
    src.write_text(f"# S{i}\\nbody {i}\\n")
    refs.append((str(src), native.ensure_skills_registry([str(src)], str(root / "cat"), None, None)[0]))
    if touch_first and i == 1:
        native.load_skills_index_from_entry(refs[0][1]["entry_dir"], refs[0][1]["doc_id"])
if settings is not None:
    native.configure_memory_cache({"lru_skills_index": 1000, "lru_merged_documents": 1000})
for _, r in refs:
    page_index = pathlib.Path(r["nodes_dir"]) / "page_index.json"
    page_index.write_text(page_index.read_text().replace(f'"doc_name": "{r["doc_id"]}"', '"doc_name": "changed"'))
order = [0] + list(range(k - 1, 0, -1)) if touch_first else list(range(k - 1, -1, -1))
index_cached, document_cached = [None] * k, [None] * k
for i in order:
    src, r = refs[i]
    index = native.load_skills_index_from_entry(r["entry_dir"], r["doc_id"])
    index_cached[i] = index["documents"][r["doc_id"]]["doc_name"] != "changed"
for i in order:
    src, r = refs[i]
    again, = native.ensure_skills_registry([src], str(root / "cat"), None, None)
    assert again["cache_status"] == "hit"
    document_cached[i] = again["document"]["doc_name"] != "changed"
print(json.dumps([index_cached, document_cached]))
"""


def run_probe(env=None, args=()):
    # The probe edits page indexes on disk after registering: with the
    # background writer on, a queued write could put the old text back after
    # the edit. Writes are synchronous here; capacities are the subject.
    return run_child(CAPACITY_PROBE, env={"QNT_CACHE_ASYNC_DISK": "0", **(env or {})}, args=args)


def cached(k, capacity):
    return [i >= k - capacity for i in range(k)]


@pytest.mark.parametrize("env, settings, skills_index, merged_documents", [
    ({"QNT_CACHE_LRU_SKILLS_INDEX": " +2\t", "QNT_CACHE_LRU_MERGED_DOCUMENTS": "3"}, None, 2, 3),
    ({"QNT_CACHE_LRU_SKILLS_INDEX": "0", "QNT_CACHE_LRU_MERGED_DOCUMENTS": "0"}, None, 1, 1),
    ({"QNT_CACHE_LRU_SKILLS_INDEX": "3k", "QNT_CACHE_LRU_MERGED_DOCUMENTS": "-2"}, None, 64, 128),
    # configure_memory_cache before first use sizes the caches; the nested key wins
    ({"QNT_CACHE_LRU_SKILLS_INDEX": "9"}, {"lru_skills_index": 10, "lru": {"skills_index": 2}}, 2, 128),
    ({}, {"lru_merged_documents": 4, "lru_skills_index": 3.0}, 64, 4),
], ids=["from-variables", "zero-holds-one", "bad-values", "configured-nested", "configured-flat"])
def test_capacities_fixed_at_first_use(tmp_path, env, settings, skills_index, merged_documents):
    index_cached, document_cached = run_probe(env, args=[tmp_path, json.dumps(settings), 6, 0])
    assert index_cached == cached(6, skills_index)
    assert document_cached == cached(6, merged_documents)


def test_default_capacities_hold_64_indexes_and_128_documents(tmp_path):
    index_cached, document_cached = run_probe(args=[tmp_path, "null", 130, 0])
    assert index_cached == cached(130, 64)
    assert document_cached == cached(130, 128)


def test_least_recently_used_index_is_evicted(tmp_path):
    # a, b registered; a loaded again; c registered: b goes, a and c stay
    index_cached, _ = run_probe({"QNT_CACHE_LRU_SKILLS_INDEX": "2"},
                                args=[tmp_path, "null", 3, 1])
    assert index_cached == [True, False, True]


def test_variables_are_read_at_first_use(tmp_path):
    lazy, stub = run_child("""
        src = pathlib.Path(sys.argv[1]) / "f.md"
        src.write_text("# A\\n")
        res, = native.ensure_skills_registry([str(src)], sys.argv[1] + "/cat", None, None)
        os.environ["QNT_CACHE_LAZY_REGISTRY"] = "no"   # read once: no effect now
        again, = native.ensure_skills_registry([str(src)], sys.argv[1] + "/cat", None, None)
        print(json.dumps([res["lazy_pending"], again["lazy_pending"]]))
    """, env={"QNT_CACHE_LAZY_REGISTRY": "\u00a0yes "}, args=[tmp_path])
    assert lazy and stub


def test_configure_memory_cache_signature_and_errors():
    with pytest.raises(TypeError):
        native.configure_memory_cache()
    with pytest.raises(ValueError) as exc:
        native.configure_memory_cache({"lru": {"skills_index": object()}})
    assert str(exc.value) == "unsupported type object"
    assert exc.value.__notes__ == ["while processing 'config'"]
