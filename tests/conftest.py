import os
import tomllib
from pathlib import Path

import pytest
from hypothesis import settings

# Property tests judge results, never speed: a loaded machine must not fail them.
settings.register_profile("velmora", deadline=None)
settings.load_profile("velmora")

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


def _corpus_dir() -> Path:
    """VELMORA_CORPUS, else shared/corpus/skills-sample beside the checkout."""
    if "VELMORA_CORPUS" in os.environ:
        return Path(os.environ["VELMORA_CORPUS"])
    beside = Path(__file__).resolve().parents[2] / "shared" / "corpus" / "skills-sample"
    return beside if beside.is_dir() else Path("/work/shared/corpus/skills-sample")


CORPUS = _corpus_dir()
# A corpus named in the environment must be there: its tests fail rather
# than skip, so a mistyped path cannot pass as a green run.
CORPUS_REQUIRED = "VELMORA_CORPUS" in os.environ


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


def corpus_or_skip(limit=None):
    """The corpus files; without them the test skips, or fails when
    VELMORA_CORPUS asked for a corpus."""
    files = corpus_files(limit)
    if not files:
        if CORPUS_REQUIRED:
            pytest.fail(f"VELMORA_CORPUS={CORPUS} holds no Markdown files")
        pytest.skip(f"corpus not found at {CORPUS}")
    return files
