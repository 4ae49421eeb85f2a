"""Shared helpers for the registry, cache and repair tests."""

import hashlib
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import velmora
from velmora import _native as native

# The directory holding the imported `velmora` package: subprocesses must load
# the same build as the tests (an in-tree build or an installed package).
PACKAGE_PARENT = str(pathlib.Path(velmora.__file__).resolve().parent.parent)

CACHE_VARS = (
    "QNT_CACHE_LAZY_REGISTRY",
    "QNT_CACHE_ASYNC_DISK",
    "QNT_CACHE_LRU_CHUNK_BODIES",
    "QNT_CACHE_LRU_MERGED_DOCUMENTS",
    "QNT_CACHE_LRU_SKILLS_INDEX",
    "QNT_CACHE_LRU_FULLTEXT_INDEXES",
    "QNT_CACHE_LRU_TOOL_CATALOGS",
    "VELM_CACHE_FORCE_MEMORY",
)

RESULT_KEYS = [
    "entry_dir", "doc_id", "content_sha256", "disk_backed", "cache_status",
    "source_path", "nodes_dir", "document", "lazy_pending",
]


def configure(**settings):
    """configure_memory_cache with synchronous disk writes unless asked
    otherwise: the catalog is then settled when a registry call returns, and
    no background write lands while a test inspects or times the files."""
    settings.setdefault("async_disk_writes", False)
    native.configure_memory_cache(settings)


@pytest.fixture
def cache_env(home, monkeypatch):
    """A private home, no cache variables from the caller's environment and
    synchronous disk writes; the defaults are restored afterwards."""
    for name in CACHE_VARS:
        monkeypatch.delenv(name, raising=False)
    configure()
    yield monkeypatch
    for name in CACHE_VARS:
        monkeypatch.delenv(name, raising=False)
    native.configure_memory_cache(None)


def skill_text(name, sections=3, body_lines=2, frontmatter=True):
    parts = []
    if frontmatter:
        parts.append(f"---\nname: {name}\ndescription: the {name} skill\n---\n")
    parts.append(f"Preamble of {name}.\n")
    for s in range(sections):
        parts.append(f"\n# {name} section {s}\n")
        parts.extend(f"Line {k} of section {s} in {name}.\n" for k in range(body_lines))
        parts.append(f"\n## {name} detail {s}\nDetail text {s}.\n")
    return "".join(parts)


def write_skill(path, text=None, **kw):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if text is None:
        text = skill_text(path.stem, **kw)
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def sha256_hex(data):
    return hashlib.sha256(data.encode() if isinstance(data, str) else data).hexdigest()


def register(sources, root, config=None, policy=None):
    srcs = [str(s) if isinstance(s, pathlib.Path) else s for s in sources]
    return native.ensure_skills_registry(srcs, str(root), config, policy)


def tree_files(root):
    """Relative path -> bytes of every regular file below root."""
    root = pathlib.Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def leftovers(root):
    """Temporary files and lock files left below root."""
    root = pathlib.Path(root)
    return sorted(str(p.relative_to(root)) for p in root.rglob(".*")
                  if p.is_file() and (p.name.endswith(".tmp") or p.name == ".build.lock"))


def child_env(extra=None, drop=CACHE_VARS):
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_PARENT] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    env.update(extra or {})
    return env


CHILD_PRELUDE = """
import json, os, pathlib, sys
from velmora import _native as native

def writer_threads():
    names = []
    for comm in pathlib.Path("/proc/self/task").glob("*/comm"):
        try:
            names.append(comm.read_text().strip())
        except OSError:
            pass
    return names.count("velm-cache-disk")
"""


def start_child(code, env=None, args=()):
    """Starts code in a fresh interpreter (cache settings are read once per
    process); sys.argv[1:] are the given args."""
    return subprocess.Popen([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code), *map(str, args)],
                            env=child_env(env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def child_result(proc, timeout=120):
    """The JSON value a child prints on its last line."""
    out, err = proc.communicate(timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{out}\n{err}")
    lines = out.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def run_child(code, env=None, args=(), timeout=120):
    return child_result(start_child(code, env, args), timeout)
