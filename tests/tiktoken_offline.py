"""Load tiktoken's encodings from the rank files in data/encodings, offline.

tiktoken looks for a downloaded rank file in TIKTOKEN_CACHE_DIR under the SHA-1
of its download URL; we place our own copies there so it never goes to the
network. Tests that need tiktoken call ``get_encoding`` and skip without it.
"""

from __future__ import annotations

import functools
import os
import shutil
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
ENCODINGS_DIR = REPO / "data" / "encodings"

CACHE_NAMES = {
    "r50k_base": "0ea1e91bbb3a60f729a8dc8f777fd2fc07cd8df4",
    "p50k_base": "ec7223a39ce59f226a68acc30dc1af2788490e15",
    "cl100k_base": "9b5ad71b2ce5302211f9c61530b329a4922fc6a4",
    "o200k_base": "fb374d419588a4632f3f557e76b4b70aebbca790",
}
ENCODINGS = tuple(CACHE_NAMES)


@functools.cache
def _cache_dir() -> str:
    directory = tempfile.mkdtemp(prefix="velmora-tiktoken-")
    for name, digest in CACHE_NAMES.items():
        shutil.copyfile(ENCODINGS_DIR / f"{name}.tiktoken", Path(directory) / digest)
    return directory


@functools.cache
def get_encoding(name: str):
    """tiktoken's Encoding for ``name``, loaded from our rank files.

    Raises ImportError when tiktoken is not installed.
    """
    import tiktoken

    os.environ["TIKTOKEN_CACHE_DIR"] = _cache_dir()
    return tiktoken.get_encoding(name)


def encoding_or_skip(name: str):
    """For pytest: the tiktoken Encoding, or skip the test without tiktoken."""
    import pytest

    try:
        return get_encoding(name)
    except ImportError:
        pytest.skip("tiktoken is not installed")
