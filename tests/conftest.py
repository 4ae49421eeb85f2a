import os
from pathlib import Path

import pytest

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
