import os
from pathlib import Path

import pytest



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
