import os
import tomllib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
with open(REPO / "pyproject.toml", "rb") as f:
    BUILD_DIR = REPO / tomllib.load(f)["tool"]["scikit-build"]["build-dir"]

# The test probe (velmora._tokprobe) is built into the build tree, not
# installed: scripts/test.sh names its folder; a plain pytest run finds the
# default build tree. Set before velmora is imported; subprocesses inherit it.
os.environ.setdefault("VELMORA_TEST_MODULES", str(BUILD_DIR / "test-modules"))


def pytest_report_header(config):
    modules = Path(os.environ["VELMORA_TEST_MODULES"])
    if not any(modules.glob("_tokprobe*")):
        return f"test probe: none in {modules} (bash scripts/test.sh builds it)"
    return f"test probe: {modules}"


CORPUS = Path(os.environ.get("VELMORA_CORPUS", Path(__file__).resolve().parents[2] / "shared" / "corpus" / "skills-sample"))


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private home directory for tests that record or expand home paths."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.setenv("USERPROFILE", str(h))
    return h


def corpus_files(limit=None):
    if not CORPUS.is_dir():
        return []
    files = sorted(p for p in CORPUS.rglob("*.md") if p.is_file())
    return files[:limit] if limit else files
